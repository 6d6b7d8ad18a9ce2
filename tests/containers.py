"""Real podman containers for the suite: a small image made from this
machine's Debian packages (busybox-static for the base system, and the
dynamically linked tools the probes need copied with their libraries; dash
is /bin/sh, as busybox-static's own shell runs its applets before anything
on PATH),
imported without any registry and cached by a tag naming its contents.
Containers get names unique to the run and are removed at the end.

Tests that need podman skip, with the reason, where it cannot run."""

import hashlib
import io
import os
import shutil
import subprocess
import tarfile
import uuid
from pathlib import Path

import pytest

BUSYBOX = "/bin/busybox"
# Tools the probes run that busybox lacks or whose options it does not take.
DEBIAN_TOOLS = ["/usr/bin/dash", "/usr/bin/ps", "/usr/bin/ss", "/usr/bin/getent", "/usr/bin/printenv",
                "/usr/bin/findmnt"]
PASSWD = (
    "root:x:0:0:root:/root:/bin/sh\n"
    "app:x:1000:1000:App User:/home/app:/bin/sh\n"
    "www:x:1001:1001::/var/www:/bin/false\n"
)
GROUP = "root:x:0:\napp:x:1000:\nwww:x:1001:\nextra:x:2000:app,www\nshared:x:2001:app\n"
FILES = {
    "etc/passwd": (PASSWD, 0o644),
    "etc/group": (GROUP, 0o644),
    "etc/os-release": ('ID=quorvane-test\nNAME="quorvane test image"\n', 0o644),
    "srv/data.txt": ("line one\nline two\n", 0o640),
    "srv/tool.sh": ("#!/bin/sh\necho tool \"$@\"\n", 0o755),
    "srv/not-executable": ("#!/bin/sh\necho never\n", 0o644),
    "var/www/index.html": ("served from the container\n", 0o644),
}
# Limits root here may set (podman's defaults raise hard limits it cannot).
RUN_LIMITS = ["--ulimit", "nofile=20000:20000", "--ulimit", "nproc=32768:32768"]
# The container's first process: a web server in the background, then sleep.
START = ["sh", "-c", "httpd -p 8080 -h /var/www; exec sleep infinity"]


def _libraries(binary: str) -> list[str]:
    done = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True)
    paths = []
    for line in done.stdout.splitlines():
        words = line.split()
        for word in words:
            if word.startswith("/"):
                paths.append(word)
    return paths


def _root_fs_members() -> dict[str, tuple[bytes, int] | str]:
    """Path in the image -> (content, mode), or the target of a link."""
    members: dict[str, tuple[bytes, int] | str] = {}
    members["bin/busybox"] = (Path(BUSYBOX).read_bytes(), 0o755)
    listed = subprocess.run([BUSYBOX, "--list"], capture_output=True, text=True, check=True)
    provided = {Path(tool).name for tool in DEBIAN_TOOLS} | {"sh"}
    for applet in listed.stdout.split():
        if applet != "busybox" and applet not in provided:
            members[f"bin/{applet}"] = "busybox"
    for tool in DEBIAN_TOOLS:
        members[tool.lstrip("/")] = (Path(tool).read_bytes(), 0o755)
        members[f"bin/{Path(tool).name}"] = tool  # found in /bin too, as on Debian
        for library in _libraries(tool):
            members[library.lstrip("/")] = (Path(library).read_bytes(), 0o755)
    members["bin/sh"] = "dash"
    for path, (text, mode) in FILES.items():
        members[path] = (text.encode(), mode)
    return members


def _image_tar(members) -> bytes:
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as tar:
        directories = {"tmp": 0o1777, "root": 0o700, "home/app": 0o755, "proc": 0o555,
                       "sys": 0o555, "dev": 0o755, "run": 0o755}
        for path in members:
            for parent in list(Path(path).parents)[:-1]:
                directories.setdefault(str(parent), 0o755)
        for directory, mode in sorted(directories.items()):
            info = tarfile.TarInfo(directory)
            info.type, info.mode = tarfile.DIRTYPE, mode
            if directory == "home/app":
                info.uid = info.gid = 1000
            tar.addfile(info)
        for path, member in sorted(members.items()):
            info = tarfile.TarInfo(path)
            if isinstance(member, str):
                info.type, info.linkname, info.mode = tarfile.SYMTYPE, member, 0o777
                tar.addfile(info)
            else:
                content, info.mode = member
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
    return buffer.getvalue()


def podman(*args: str, check: bool = True, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run(["podman", *args], capture_output=True, text=True, check=check,
                          timeout=timeout)


def ensure_image() -> str:
    """The image's tag, importing it unless one with the same contents exists."""
    members = _root_fs_members()
    digest = hashlib.sha256()
    for path, member in sorted(members.items()):
        digest.update(path.encode() + b"\0")
        digest.update(member.encode() if isinstance(member, str) else member[0])
        digest.update(b"\0" if isinstance(member, str) else oct(member[1]).encode())
    tag = f"localhost/quorvane-test:{digest.hexdigest()[:16]}"
    if podman("image", "exists", tag, check=False).returncode != 0:
        subprocess.run(["podman", "import", "-q", "-", tag], input=_image_tar(members),
                       capture_output=True, check=True, timeout=120)
    return tag


class Container:
    """One running test container and the connection strings that reach it."""

    def __init__(self, image: str, *run_options: str, command=START):
        self.name = f"qv-{uuid.uuid4().hex[:12]}"
        podman("run", "-d", "--pull=never", "--network=none", *RUN_LIMITS, *run_options,
               "--name", self.name, image, *command)

    def string(self, user: str | None = None, exec: str | None = None,
               engine: str = "podman") -> str:
        text = f"{engine}://{user + '@' if user else ''}{self.name}"
        return f"{text}?exec={exec}" if exec else text

    def stop(self) -> None:
        podman("stop", "-t", "0", self.name)

    def remove(self) -> None:
        podman("rm", "-f", "-t", "0", self.name, check=False)


def podman_unusable() -> str | None:
    """Why podman cannot run the suite's containers here, or None."""
    if shutil.which("podman") is None:
        return "podman is not installed (scripts/setup.sh installs it)"
    if not Path(BUSYBOX).exists():
        return "busybox-static is not installed (scripts/setup.sh installs it)"
    try:
        image = ensure_image()
        probe = podman("run", "--rm", "--pull=never", "--network=none", *RUN_LIMITS, image,
                       "true", check=False)
    except (subprocess.SubprocessError, OSError) as error:
        return f"podman cannot import the test image: {error}"
    if probe.returncode != 0:
        return f"podman cannot run a container: {probe.stderr.strip()[-300:]}"
    return None


@pytest.fixture(scope="session")
def podman_image():
    reason = podman_unusable()
    if reason:
        pytest.skip(reason)
    return ensure_image()


@pytest.fixture(scope="session")
def container(podman_image):
    """A running container shared by the session's tests (read-only use)."""
    running = Container(podman_image)
    yield running
    running.remove()


@pytest.fixture
def make_container(podman_image):
    """Starts containers of the test's own, removed when it ends."""
    made: list[Container] = []

    def make(*run_options: str, command=START) -> Container:
        made.append(Container(podman_image, *run_options, command=command))
        return made[-1]

    yield make
    for each in made:
        each.remove()
