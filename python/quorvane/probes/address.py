"""Address: a host name or IP address as the host resolves and reaches it
(`getent ahosts`, `ping`, a TCP connect), optionally from inside a network
namespace (`ip netns exec NS`)."""

from __future__ import annotations

from ..probe import F, HostFace, Operation, Probe, checked_name, command, command_failed, probe_method

# getent's exit status for "no such key".
_NOT_FOUND = 2
_DATABASES = {None: "ahosts", "inet": "ahostsv4", "inet6": "ahostsv6"}
# A TCP connect bounded to one second: nc where the host has it, else bash's
# /dev/tcp under timeout. Status 0 when the connection was accepted.
_CONNECT = (
    'if command -v nc >/dev/null 2>&1; then exec nc -w 1 -z "$1" "$2"; fi; '
    'exec timeout 1 bash -c \'exec 3<>"/dev/tcp/$1/$2"\' bash "$1" "$2"'
)


def parse_ahosts(output: str) -> list[str]:
    """The distinct addresses of `getent ahosts*` output (one per line,
    repeated per socket type), in first-seen order."""
    addresses: list[str] = []
    for line in output.splitlines():
        words = line.split()
        if words and words[0] not in addresses:
            addresses.append(words[0])
    return addresses


class Address(Probe[F]):
    """A name or address as this host sees it: resolved by its resolver (NSS),
    pinged and connected to from it."""

    def __init__(self, host: HostFace[F], name: str, namespace: str | None = None) -> None:
        super().__init__(host)
        self.name = checked_name(name, "address")
        self.namespace = None if namespace is None else checked_name(namespace, "namespace")

    def _words(self, *words: str) -> tuple[str, ...]:
        return words if self.namespace is None else ("ip", "netns", "exec", self.namespace, *words)

    def _addresses(self, family: str | None) -> Operation[list[str]]:
        if family not in _DATABASES:
            raise ValueError(f"family must be 'inet', 'inet6' or None, not {family!r}")
        words = self._words("getent", _DATABASES[family], self.name)
        result = yield from command(*words)
        if result.rc == _NOT_FOUND:
            return []
        if result.rc != 0:
            raise command_failed(words, result, f"getent failed for {self.name!r}")
        return parse_ahosts(result.stdout)

    @probe_method
    def addresses(self, family: str | None = None) -> Operation[list[str]]:
        """The addresses the name resolves to (`getent ahosts`, or
        `ahostsv4` / `ahostsv6` for family "inet" / "inet6"); empty when it
        does not resolve. An IP address resolves to itself."""
        return (yield from self._addresses(family))

    @probe_method
    def is_resolvable(self) -> Operation[bool]:
        """Whether the name resolves to some address."""
        return bool((yield from self._addresses(None)))

    @probe_method
    def is_reachable(self) -> Operation[bool]:
        """Whether one ping gets an answer within a second (`ping -W 1 -c 1`)."""
        words = self._words("ping", "-W", "1", "-c", "1", self.name)
        result = yield from command(*words)
        if result.rc not in (0, 1, 2):
            raise command_failed(words, result, f"ping failed for {self.name!r}")
        return result.rc == 0

    @probe_method
    def port_is_reachable(self, port: int) -> Operation[bool]:
        """Whether a TCP connection to `port` is accepted within a second."""
        if isinstance(port, bool) or not isinstance(port, int) or not 0 < port < 65536:
            raise ValueError(f"port must be an int from 1 to 65535, not {port!r}")
        result = yield from command(*self._words("sh", "-c", _CONNECT, "sh", self.name, str(port)))
        return result.rc == 0

    @probe_method
    def namespace_exists(self) -> Operation[bool]:
        """Whether the network namespace given exists (/var/run/netns/NS);
        False without one."""
        if self.namespace is None:
            return False
        result = yield from command("test", "-e", f"/var/run/netns/{self.namespace}")
        return result.rc == 0
