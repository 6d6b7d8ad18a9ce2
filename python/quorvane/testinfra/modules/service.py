"""host.service(name): quorvane's Unit and Service probes (systemd)."""

from __future__ import annotations

from quorvane.probes import Unit

from .base import Module


class Service(Module):
    def __init__(self, name: str) -> None:
        self.name = name
        self._unit = Unit(self.probes(), name)

    is_running = property(lambda self: self._unit.is_active())
    is_enabled = property(lambda self: self._unit.is_enabled())
    is_masked = property(lambda self: self._unit.is_masked())
    exists = property(lambda self: self._unit.exists())
    systemd_properties = property(lambda self: self.probes().service(self.name).properties())

    @property
    def is_valid(self) -> bool:
        # testinfra's meaning: systemd-analyze verify prints nothing.
        return bool(self.probes().service(self.name).is_valid())

    def __repr__(self) -> str:
        return f"<service {self.name}>"
