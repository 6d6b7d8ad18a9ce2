"""Mounts: every mounted file system, as /proc/mounts lists them (the native
MountPoint probe asks findmnt of one path)."""

from __future__ import annotations

import re
from typing import NamedTuple

from ..probe import F, HostFace, Operation, Probe, expect, parsed, probe_method

# The kernel writes blank, tab, newline and backslash in a field as \ooo.
_ESCAPE = re.compile(r"\\([0-7]{3})")


class MountEntry(NamedTuple):
    path: str
    device: str
    filesystem: str
    options: list[str]


def unescape(field: str) -> str:
    return _ESCAPE.sub(lambda match: chr(int(match.group(1), 8)), field)


def parse_mounts(output: str) -> list[MountEntry]:
    """/proc/mounts lines, "DEVICE PATH TYPE OPTIONS 0 0":

        /dev/vda1 / ext4 rw,relatime 0 0
        /dev/vdb1 /srv/my\\040data ext4 rw 0 0

    in mount order; the `rootfs` placeholder some kernels list first is
    left out."""
    mounts = []
    for line in output.splitlines():
        words = line.split()
        if not words:
            continue
        if len(words) < 4:
            raise ValueError(f"a mount line with fewer than four fields: {line!r}")
        if words[0] != "rootfs":
            mounts.append(MountEntry(unescape(words[1]), unescape(words[0]), words[2], words[3].split(",")))
    return mounts


class Mounts(Probe[F]):
    """The file systems mounted on the host (in the mount namespace its
    commands run in)."""

    def __init__(self, host: HostFace[F]) -> None:
        super().__init__(host)

    @probe_method
    def entries(self) -> Operation[list[MountEntry]]:
        """Every mount, in mount order (`cat /proc/mounts`)."""
        words = ("cat", "/proc/mounts")
        result = yield from expect(words, message="could not read /proc/mounts")
        return parsed(words, result, parse_mounts)
