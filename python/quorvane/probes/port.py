"""Port: a local TCP or UDP port and the addresses sockets listen on it, as
`ss` lists them."""

from __future__ import annotations

import ipaddress

from ..probe import F, HostFace, Operation, Probe, expect, probe_method

PROTOCOLS = {"tcp": "-t", "udp": "-u"}
# How ss writes the wildcard of a socket taking both IPv4 and IPv6.
DUAL_STACK = "*"


def parse_listening(output: str, port: int) -> list[str]:
    """The local addresses in `ss -l -n` lines whose local port is
    `port`, as ss writes them without brackets: "0.0.0.0", "::", "*" (both
    families), "127.0.0.1", "::ffff:127.0.0.1", "127.0.0.53%lo", ... in the
    order listed, each once."""
    addresses: list[str] = []
    for line in output.splitlines():
        columns = line.split()
        if len(columns) < 5 or columns[0] in ("State", "Netid"):  # a header line
            continue
        address, colon, number = columns[3].rpartition(":")
        if not colon or number != str(port):
            continue
        if address.startswith("[") and "]" in address:
            # "[::1]:22", "[fe80::1%eth0]:22" (ss puts an interface inside or after)
            inner, _, scope = address[1:].partition("]")
            address = inner + scope
        if address not in addresses:
            addresses.append(address)
    return addresses


def _ip(address: str) -> ipaddress.IPv4Address | ipaddress.IPv6Address | None:
    """The IP address of `address` with any "%interface" dropped and an
    IPv4-mapped IPv6 address taken as the IPv4 one; None for "*"."""
    try:
        ip = ipaddress.ip_address(address.partition("%")[0])
    except ValueError:
        return None
    if isinstance(ip, ipaddress.IPv6Address) and ip.ipv4_mapped is not None:
        return ip.ipv4_mapped
    return ip


def covers(listening: str, address: str) -> bool:
    """Whether a socket listening on `listening` takes connections to
    `address`: the same address (IPv4-mapped or not), or a wildcard of its
    family, or the dual-stack one. ss writes "::" only for a socket that
    takes IPv6 alone, "*" for one taking both."""
    if listening == DUAL_STACK:
        return True
    wanted = _ip(address)
    held = _ip(listening)
    if wanted is None or held is None:
        return False
    if held.is_unspecified:
        return held.version == wanted.version
    return held == wanted


class Port(Probe[F]):
    """A local port number of TCP or UDP; a UDP port "listens" when a socket
    is bound to it."""

    def __init__(self, host: HostFace[F], number: int, protocol: str = "tcp") -> None:
        super().__init__(host)
        if isinstance(number, bool) or not isinstance(number, int):
            raise TypeError(f"port number must be an int, not {type(number).__name__}")
        if not 0 < number < 65536:
            raise ValueError(f"port number must be 1 to 65535, not {number}")
        if protocol not in PROTOCOLS:
            raise ValueError(f"protocol must be 'tcp' or 'udp', not {protocol!r}")
        self.number = number
        self.protocol = protocol

    def _addresses(self) -> Operation[list[str]]:
        # ss filters by port itself; its filter words are fixed text and the
        # number, so nothing of a caller's reaches it as syntax. No -H: ss
        # releases before 4.13 lack it, and the parser skips the header.
        words = ("ss", "-l", "-n", PROTOCOLS[self.protocol], "sport", "=", f":{self.number}")
        result = yield from expect(words, message=f"ss failed listing {self.protocol} port {self.number}")
        return parse_listening(result.stdout, self.number)

    @probe_method
    def addresses(self) -> Operation[list[str]]:
        """The addresses sockets listen on at this port, as ss writes them
        (brackets dropped): "0.0.0.0", "::" (IPv6 only), "*" (IPv4 and IPv6),
        "127.0.0.1", "::ffff:127.0.0.1", ...; empty when none does."""
        return (yield from self._addresses())

    @probe_method
    def is_listening(self, address: str | None = None) -> Operation[bool]:
        """Whether a socket listens on the port: on any address, or given
        `address`, on one taking connections to it (the address itself, its
        IPv4-mapped form, or a wildcard covering it)."""
        if address is not None and _ip(address) is None:
            raise ValueError(f"not an IP address: {address!r}")
        listening = yield from self._addresses()
        if address is None:
            return bool(listening)
        return any(covers(held, address) for held in listening)

