"""host.interface(name, family=None): quorvane's Interface probe; `names()`
and `default()` from its Interfaces probe."""

from __future__ import annotations

import ipaddress
from typing import Any, cast

from quorvane.probes import Interface as InterfaceProbe
from quorvane.probes import Interfaces

from .base import Module, asserted, checked

_FAMILIES = {"inet": 4, "inet6": 6}


class Interface(Module):
    def __init__(self, name: str | None, family: str | None = None) -> None:
        self.name = name
        self.family = family

    @property
    def _probe(self) -> Any:
        return InterfaceProbe(self.probes(), cast(str, self.name))

    exists = property(lambda self: self.name is not None and self._probe.exists())
    speed = checked(lambda self: self._probe.speed())
    link = checked(lambda self: self._probe.link())

    @property
    def addresses(self) -> list[str]:
        # The probe lists both families; testinfra's `family` keeps one.
        version = _FAMILIES.get(self.family or "")
        addresses = self._probe.addresses()
        return [a for a in addresses if version is None or ipaddress.ip_address(a.partition("%")[0]).version == version]

    def routes(self, scope: str | None = None) -> Any:
        return asserted(lambda: self._probe.routes(scope, self.family))

    @classmethod
    def names(cls) -> list[str]:
        names: list[str] = asserted(lambda: Interfaces(cls.probes()).names())
        return names

    @classmethod
    def default(cls, family: str | None = None) -> Interface:
        # testinfra took the last "default" line of `ip route ls`; the probe
        # takes the first default route ip lists (the lowest metric). With
        # one default route, as hosts have, they agree.
        name = asserted(lambda: Interfaces(cls.probes()).default(family))
        return cls(name, family=family)

    def __repr__(self) -> str:
        return f"<interface {self.name}>"
