"""host.mount_point(path): quorvane's MountPoint probe; `exists` means the
path is itself a mount point. get_mountpoints from its Mounts probe."""

from __future__ import annotations

from typing import Any

from quorvane.probes import Mounts

from .base import Module, asserted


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
        entries = asserted(lambda: Mounts(cls.probes()).entries())
        return [cls(entry.path, entry._asdict()) for entry in entries]

    def __repr__(self) -> str:
        return f"<MountPoint(path={self.path})>"
