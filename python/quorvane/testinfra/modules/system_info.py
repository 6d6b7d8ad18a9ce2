"""host.system_info: quorvane's OsRelease probe (/etc/os-release, uname)."""

from __future__ import annotations

from functools import cached_property

from quorvane.probes import OsRelease

from .base import InstanceModule


class SystemInfo(InstanceModule):
    @cached_property
    def _probe(self) -> OsRelease:  # type: ignore[type-arg]
        return OsRelease(self.probes())

    type = property(lambda self: self._probe.uname().system.lower())
    distribution = property(lambda self: self._probe.id())
    release = property(lambda self: self._probe.version_id())
    codename = property(lambda self: self._probe.codename())
    arch = property(lambda self: self._probe.uname().machine)

    def __repr__(self) -> str:
        return "<system_info>"
