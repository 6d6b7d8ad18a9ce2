"""Accounts that take privileges, for the tests of `become` against real
sudo, su and doas: made-up passwd, shadow, group, sudoers and doas.conf
files, mounted where the test server or container reads them. This machine's
own files are never touched."""

import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

PASSWORD = "right-pw-7c1"
# The one who may do anything without a password, the one who must give it,
# and the one who may do nothing.
NOPASS, WITHPASS, NORIGHTS = "qv-nopass", "qv-withpass", "qv-norights"
USERS = (NOPASS, WITHPASS, NORIGHTS)

# No lecture and no remembered authentication: each command proves itself.
SUDOERS = (
    "Defaults lecture=never, timestamp_timeout=0\n"
    "root ALL=(ALL:ALL) ALL\n"
    f"{NOPASS} ALL=(ALL:ALL) NOPASSWD: ALL\n"
    f"{WITHPASS} ALL=(ALL:ALL) ALL\n"
)
DOAS_CONF = f"permit nopass root\npermit nopass {NOPASS} as root\npermit {WITHPASS} as root\n"


def missing_tools() -> str | None:
    """Why the real methods cannot be used here, or None."""
    missing = [tool for tool in ("sudo", "doas", "su", "openssl") if shutil.which(tool) is None]
    if missing:
        return f"not installed: {', '.join(missing)} (scripts/setup.sh installs them)"
    return None


def password_hash(password: str) -> str:
    done = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, text=True,
                          capture_output=True, check=True)
    return done.stdout.strip()


def write(path: Path, text: str, mode: int) -> Path:
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as out:
        out.write(text)
    os.chmod(path, mode)
    return path


@dataclass
class Accounts:
    """The made-up files, in `root`."""

    sudoers: Path
    doas_conf: Path
    hashes: dict[str, str]

    @classmethod
    def make(cls, root: Path) -> "Accounts":
        root.mkdir(parents=True, exist_ok=True)
        hashed = password_hash(PASSWORD)
        return cls(write(root / "sudoers", SUDOERS, 0o440), write(root / "doas.conf", DOAS_CONF, 0o400),
                   {NOPASS: hashed, WITHPASS: hashed, NORIGHTS: hashed})
