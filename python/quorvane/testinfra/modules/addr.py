"""host.addr(name, namespace=None): name resolution (getent), ping and a
TCP connect (nc) from the host."""

from __future__ import annotations

from .base import Module


class AddrPort:
    def __init__(self, addr: Addr, port: int | str) -> None:
        self._addr = addr
        self._port = str(port)

    @property
    def is_reachable(self) -> bool:
        # nc's -w bounds the connect; without nc, bash's /dev/tcp under timeout.
        if self._addr._host.exists("nc"):
            return bool(self._addr.run(f"{self._addr._prefix}nc -w 1 -z %s %s", self._addr.name, self._port).rc == 0)
        if self._addr.namespace:
            raise NotImplementedError("nc command not available, namespace cannot be used")
        line = "timeout 1 bash -c 'cat < /dev/null > /dev/tcp/%s/%s'" % (self._addr.name, self._port)
        return bool(self._addr.run_expect([0, 1, 124], line).rc == 0)


class Addr(Module):
    def __init__(self, name: str, namespace: str | None = None) -> None:
        self._name = name
        self._namespace = namespace
        if namespace is not None and not self.namespace_exists:
            raise NotImplementedError(f"The namespace {namespace} does not exist")

    name = property(lambda self: self._name)
    namespace = property(lambda self: self._namespace)

    @property
    def _prefix(self) -> str:
        return f"ip netns exec {self._namespace} " if self._namespace else ""

    @property
    def namespace_exists(self) -> bool:
        return self._namespace is not None and self.run_test("test -e /var/run/netns/%s", self._namespace).rc == 0

    is_resolvable = property(lambda self: len(self.ip_addresses) > 0)
    is_reachable = property(lambda self: self.run_expect([0, 1, 2], f"{self._prefix}ping -W 1 -c 1 %s", self._name).rc == 0)
    ip_addresses = property(lambda self: self._resolve("ahosts"))
    ipv4_addresses = property(lambda self: self._resolve("ahostsv4"))
    ipv6_addresses = property(lambda self: self._resolve("ahostsv6"))

    def port(self, port: int | str) -> AddrPort:
        return AddrPort(self, port)

    def _resolve(self, database: str) -> list[str]:
        result = self.run_expect([0, 1, 2], f"{self._prefix}getent {database} %s", self._name)
        return sorted({line.split()[0] for line in result.stdout.splitlines() if line.strip()})

    def __repr__(self) -> str:
        return f"<addr {self._name}>"
