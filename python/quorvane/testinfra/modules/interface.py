"""host.interface(name, family=None): quorvane's Interface probe; `names()`
and `default()` from `ip`."""

from __future__ import annotations

import ipaddress
import json
import re
from typing import Any, cast

from quorvane.probes import Interface as InterfaceProbe

from .base import Module

_FAMILIES = {"inet": 4, "inet6": 6}


class Interface(Module):
    def __init__(self, name: str | None, family: str | None = None) -> None:
        self.name = name
        self.family = family

    @property
    def _probe(self) -> Any:
        return InterfaceProbe(self.probes(), cast(str, self.name))

    @property
    def _ip(self) -> str:
        return "ip" if self.family is None else f"ip -f {self.family}"

    exists = property(lambda self: self.name is not None and self._probe.exists())
    speed = property(lambda self: int(self.check_output("cat /sys/class/net/%s/speed", self.name)))
    link = property(lambda self: json.loads(self.check_output(f"{self._ip} --json link show %s", self.name)))

    @property
    def addresses(self) -> list[str]:
        version = _FAMILIES.get(self.family or "")
        addresses = self._probe.addresses()
        return [a for a in addresses if version is None or ipaddress.ip_address(a.partition("%")[0]).version == version]

    def routes(self, scope: str | None = None) -> Any:
        if scope is None:
            return json.loads(self.check_output(f"{self._ip} --json route list dev %s", self.name))
        return json.loads(self.check_output(f"{self._ip} --json route list dev %s scope %s", self.name, scope))

    @classmethod
    def names(cls) -> list[str]:
        out = cls.check_output("ip -o link show")
        return [line.strip().split(": ", 2)[1].split("@", 1)[0] for line in out.splitlines()]

    @classmethod
    def default(cls, family: str | None = None) -> Interface:
        interface = cls(None, family=family)
        for line in cls.check_output(f"{interface._ip} route ls").splitlines():
            match = re.search(r"dev\s(\S+)", line) if "default" in line else None
            if match:
                interface.name = match.group(1)
        return interface

    def __repr__(self) -> str:
        return f"<interface {self.name}>"
