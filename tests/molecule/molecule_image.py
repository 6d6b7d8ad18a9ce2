"""The Molecule scenario's image: Debian's minbase with python3 (what
Ansible's modules run with), made by mmdebstrap from the mirror apt already
uses, imported into podman without any registry and cached by a tag naming
its recipe. `python tests/molecule/molecule_image.py` makes it if needed and
prints the tag, for running the scenarios by hand (docs/molecule.md)."""

import hashlib
import re
import subprocess
import sys
from pathlib import Path

REPOSITORY = "localhost/quorvane-molecule"
SUITE = "bookworm"
PACKAGES = ("python3",)
DEFAULT_MIRROR = "http://deb.debian.org/debian"


def debian_mirror() -> str:
    """The Debian mirror of apt's own sources (deb822 or one-line form)."""
    sources = sorted(Path("/etc/apt/sources.list.d").glob("*.sources"))
    sources += [Path("/etc/apt/sources.list"), *sorted(Path("/etc/apt/sources.list.d").glob("*.list"))]
    for path in sources:
        text = path.read_text() if path.is_file() else ""
        for uri in re.findall(r"^URIs:\s*(\S+)|^deb\s+(?:\[[^]]*\]\s+)?(\S+)", text, re.M):
            address = (uri[0] or uri[1]).rstrip("/")
            if address.endswith("/debian"):
                return address
    return DEFAULT_MIRROR


def image_tag(mirror: str) -> str:
    recipe = "\n".join([SUITE, "minbase", mirror, *sorted(PACKAGES)])
    return f"{REPOSITORY}:{SUITE}-{hashlib.sha256(recipe.encode()).hexdigest()[:16]}"


def ensure_image() -> str:
    """The image's tag, building it unless it exists already."""
    mirror = debian_mirror()
    tag = image_tag(mirror)
    if subprocess.run(["podman", "image", "exists", tag]).returncode == 0:
        return tag
    build = subprocess.Popen(
        ["mmdebstrap", "--quiet", "--variant=minbase", f"--include={','.join(PACKAGES)}", SUITE, "-",
         mirror],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    imported = subprocess.run(["podman", "import", "-q", "-", tag], stdin=build.stdout,
                              capture_output=True, text=True, timeout=900)
    build.stdout.close()
    errors = build.stderr.read().decode(errors="replace")
    if build.wait(timeout=900) != 0 or imported.returncode != 0:
        subprocess.run(["podman", "rmi", "-f", tag], capture_output=True)
        raise RuntimeError(f"cannot make the Molecule image from {mirror}: "
                           f"{(errors + imported.stderr).strip()[-1500:]}")
    return tag


if __name__ == "__main__":
    print(ensure_image())
    sys.exit(0)
