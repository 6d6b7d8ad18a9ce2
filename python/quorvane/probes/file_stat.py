"""FileStat: a file's modification time and inode, as `stat` prints them
(the native File probe answers the rest of its metadata)."""

from __future__ import annotations

import datetime
from typing import NamedTuple

from ..probe import F, HostFace, Operation, Probe, checked_name, expect, parsed, probe_method


class StatFields(NamedTuple):
    mtime: int  # seconds since the epoch
    inode: int


def parse_stat(output: str) -> StatFields:
    """`stat -L -c '%Y %i' PATH`: "1702523400 131075"."""
    words = output.split()
    if len(words) != 2 or not all(word.isdigit() for word in words):
        raise ValueError(f"stat printed no modification time and inode: {output.strip()!r}")
    return StatFields(int(words[0]), int(words[1]))


class FileStat(Probe[F]):
    """The file at `path`, its symbolic links followed."""

    def __init__(self, host: HostFace[F], path: str) -> None:
        super().__init__(host)
        self.path = checked_name(path, "path")

    def _stat(self) -> Operation[StatFields]:
        words = ("stat", "-L", "-c", "%Y %i", self.path)
        result = yield from expect(words, message=f"stat failed for {self.path!r}")
        return parsed(words, result, parse_stat)

    @probe_method
    def mtime(self) -> Operation[datetime.datetime]:
        """The last modification, as a naive datetime in this process's
        local time (as `datetime.fromtimestamp` gives it); OSError when the
        file does not exist."""
        return datetime.datetime.fromtimestamp((yield from self._stat()).mtime)

    @probe_method
    def inode(self) -> Operation[int]:
        """The inode number; OSError when the file does not exist."""
        return (yield from self._stat()).inode
