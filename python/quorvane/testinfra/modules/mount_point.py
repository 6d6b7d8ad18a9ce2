"""host.mount_point(path): quorvane's MountPoint probe; `exists` means the
path is itself a mount point."""

from __future__ import annotations

from typing import Any

from .base import Module


def parse_mounts(text: str) -> list[dict[str, Any]]:
    """/proc/mounts entries (the `rootfs` placeholder left out)."""
    mounts = []
    for line in text.splitlines():
        words = line.split()
        if len(words) >= 4 and words[0] != "rootfs":
            mounts.append({"path": words[1], "device": words[0], "filesystem": words[2], "options": words[3].split(",")})
    return mounts


class MountPoint(Module):
    def __init__(self, path: str, _attrs: dict[str, Any] | None = None) -> None:
        self.path = path
        self._attrs = _attrs

    @property
    def _probe(self) -> Any:
        return self.probes().mountpoint(self.path)

    exists = property(lambda self: bool(self._attrs) or self._probe.exists())
    filesystem = property(lambda self: self._attrs["filesystem"] if self._attrs else self._probe.filesystem())
    device = property(lambda self: self._attrs["device"] if self._attrs else self._probe.device())
    options = property(lambda self: self._attrs["options"] if self._attrs else list(self._probe.options()))

    @classmethod
    def get_mountpoints(cls) -> list[MountPoint]:
        return [cls(attrs["path"], attrs) for attrs in parse_mounts(cls.check_output("cat /proc/mounts"))]

    def __repr__(self) -> str:
        return f"<MountPoint(path={self.path})>"
