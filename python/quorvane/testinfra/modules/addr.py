"""host.addr(name, namespace=None): quorvane's Address probe."""

from __future__ import annotations

from typing import Any

from quorvane.probes import Address

from .base import Module


class AddrPort:
    def __init__(self, addr: Addr, port: int | str) -> None:
        self._addr = addr
        self._port = int(port)

    is_reachable = property(lambda self: self._addr._probe.port_is_reachable(self._port))


class Addr(Module):
    def __init__(self, name: str, namespace: str | None = None) -> None:
        self._probe: Any = Address(self.probes(), name, namespace)
        # As testinfra: a namespace needs `ip`; whether it exists is
        # namespace_exists' answer, not a reason to refuse the module.
        if namespace is not None and not self._host.exists("ip"):
            raise NotImplementedError("ip command not available, namespace cannot be used")

    name = property(lambda self: self._probe.name)
    namespace = property(lambda self: self._probe.namespace)
    namespace_exists = property(lambda self: self._probe.namespace_exists())
    is_resolvable = property(lambda self: self._probe.is_resolvable())
    is_reachable = property(lambda self: self._probe.is_reachable())
    ip_addresses = property(lambda self: self._probe.addresses())
    ipv4_addresses = property(lambda self: self._probe.addresses("inet"))
    ipv6_addresses = property(lambda self: self._probe.addresses("inet6"))

    def port(self, port: int | str) -> AddrPort:
        return AddrPort(self, port)

    def __repr__(self) -> str:
        return f"<addr {self.name}>"
