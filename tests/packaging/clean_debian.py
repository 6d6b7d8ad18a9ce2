"""Clean Debian systems for trying the wheels: a minbase root file system
made by mmdebstrap from the mirror apt already uses, with a Python from that
release's own packages and the everyday tools the probes run (no compiler,
no -dev package), imported into podman without any registry and cached by a
tag naming its contents."""

import hashlib
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

from containers import RUN_LIMITS, podman
from debian_mirror import debian_mirror


@dataclass(frozen=True)
class DebianSystem:
    name: str  # for test ids and messages
    suite: str
    python: str  # the interpreter the release ships ("": none used)
    packages: tuple[str, ...]

    def tag(self, mirror: str) -> str:
        contents = "\n".join([self.suite, "minbase", mirror, *sorted(self.packages)])
        digest = hashlib.sha256(contents.encode()).hexdigest()[:16]
        return f"localhost/quorvane-clean-debian:{self.suite}-{digest}"


# procps (ps) and iproute2 (ss) are on any server the probes look at;
# minbase lacks them.
SYSTEMS = [
    DebianSystem("debian-13", "trixie", "python3.13", ("python3.13-venv", "procps", "iproute2")),
    DebianSystem("debian-12", "bookworm", "python3.11", ("python3.11-venv", "procps", "iproute2")),
]
# The oldest glibc the mirror still has (2.31; Debian 10's 2.28 is archived):
# older than 2.34, where the pthread functions still live in libpthread. Its
# Python (3.9) is too old to import the module, so only its loader is asked.
OLD_GLIBC = DebianSystem("debian-11", "bullseye", "", ())


def image_unbuildable() -> str | None:
    """Why no clean Debian image can be made here, or None."""
    if shutil.which("mmdebstrap") is None:
        return "mmdebstrap is not installed (scripts/setup.sh installs it)"
    return None


def ensure_image(system: DebianSystem) -> str:
    """The system's image tag, building it unless it exists already."""
    mirror = debian_mirror()
    tag = system.tag(mirror)
    if podman("image", "exists", tag, check=False).returncode == 0:
        return tag
    include = [f"--include={','.join(system.packages)}"] if system.packages else []
    build = subprocess.Popen(
        ["mmdebstrap", "--quiet", "--variant=minbase", *include, system.suite, "-", mirror],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    imported = subprocess.run(["podman", "import", "-q", "-", tag], stdin=build.stdout,
                              capture_output=True, text=True, timeout=600)
    build.stdout.close()
    errors = build.stderr.read().decode(errors="replace")
    if build.wait(timeout=600) != 0 or imported.returncode != 0:
        podman("rmi", "-f", tag, check=False)
        raise RuntimeError(f"cannot make the {system.name} ({system.suite}) image from {mirror}: "
                           f"{(errors + imported.stderr).strip()[-1500:]}")
    return tag


def run_in(tag: str, script: str, *mounts: tuple[Path, str],
           timeout: float = 300) -> subprocess.CompletedProcess:
    """Runs a shell script in a throwaway container of the image, with each
    host directory mounted read-only where named, and no network."""
    volumes = [f"--volume={source}:{target}:ro" for source, target in mounts]
    return podman("run", "--rm", "--pull=never", "--network=none", *RUN_LIMITS, *volumes, tag,
                  "sh", "-ec", script, check=False, timeout=timeout)
