"""host.file(path): quorvane's File probe."""

from __future__ import annotations

from typing import Any

from quorvane.probes import FileStat

from .base import Module, checked


class File(Module):
    def __init__(self, path: str) -> None:
        self.path = path
        self._probe = self.probes().file(path)

    exists = property(lambda self: self._probe.exists())
    is_file = property(lambda self: self._probe.is_file())
    is_directory = property(lambda self: self._probe.is_directory())
    is_executable = property(lambda self: self._probe.is_executable())
    is_pipe = property(lambda self: self._probe.is_pipe())
    is_socket = property(lambda self: self._probe.is_socket())
    is_symlink = property(lambda self: self._probe.is_symlink())
    linked_to = property(lambda self: self._probe.linked_to())
    user = property(lambda self: self._probe.user())
    uid = property(lambda self: self._probe.uid())
    group = property(lambda self: self._probe.group())
    gid = property(lambda self: self._probe.gid())
    mode = property(lambda self: self._probe.mode())
    size = property(lambda self: self._probe.size())
    md5sum = property(lambda self: self._probe.md5sum())
    sha256sum = property(lambda self: self._probe.sha256sum())
    content_string = property(lambda self: self._probe.content())
    # Bytes as the engine reads them: UTF-8 text encoded again.
    content = property(lambda self: self._probe.content().encode())
    mtime = checked(lambda self: FileStat(self.probes(), self.path).mtime())
    inode = checked(lambda self: FileStat(self.probes(), self.path).inode())

    def contains(self, pattern: str) -> bool:
        # testinfra answers False for an unreadable file (grep -s).
        return bool(self.run_test("grep -qs -- %s %s", pattern, self.path).rc == 0)

    def listdir(self) -> list[str]:
        return list(self._probe.listdir())

    def __repr__(self) -> str:
        return f"<file {self.path}>"

    def __eq__(self, other: Any) -> bool:
        if isinstance(other, File):
            return self.path == other.path
        if isinstance(other, str):
            return self.path == other
        return False

    __hash__ = None  # type: ignore[assignment]
