"""The Molecule scenario's image: Debian's minbase with python3 (what
Ansible's modules run with), made by mmdebstrap from the mirror apt already
uses, imported into podman without any registry and cached by a tag naming
its recipe. `python tests/molecule/molecule_image.py` makes it if needed and
prints the tag, for running the scenarios by hand (docs/molecule.md)."""

import hashlib
import subprocess
import sys
from pathlib import Path

# Run as a script too (docs/molecule.md): the tests' shared helpers live one up.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from debian_mirror import debian_mirror  # noqa: E402

REPOSITORY = "localhost/quorvane-molecule"
SUITE = "bookworm"
PACKAGES = ("python3",)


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
