"""Sockets: every TCP, UDP and Unix socket of the host, as `ss` lists them
(the Port and Socket probes ask of one port or path)."""

from __future__ import annotations

from typing import NamedTuple

from ..probe import F, HostFace, Operation, Probe, expect, parsed, probe_method


class SocketEntry(NamedTuple):
    netid: str  # "tcp", "udp" or "unix"
    state: str  # "LISTEN", "ESTAB", "UNCONN", ...
    local: str  # "127.0.0.1:22", "[::]:22", "*:22", a path, or "*"
    peer: str  # as local; "" for a unix socket without one


def parse_ss(output: str) -> list[SocketEntry]:
    """`ss -n -H -A tcp,udp,unix` lines (-a or -l):

        tcp   LISTEN 0  128   0.0.0.0:22          0.0.0.0:*
        tcp   ESTAB  0  0     10.0.0.2:22         10.0.0.1:53100
        u_str LISTEN 0  64    /run/app.sock 7377  * 0
        u_str ESTAB  0  0     * 7418444           * 7418451

    Unix sockets take two columns each for their address and inode, and
    their netid is u_str, u_dgr or u_seq. Other netids (raw, netlink, ...)
    are left out."""
    entries = []
    for line in output.splitlines():
        columns = line.split()
        if not columns:
            continue
        netid = "unix" if columns[0].startswith("u_") else columns[0]
        if netid not in ("tcp", "udp", "unix"):
            continue
        if len(columns) < 6:
            raise ValueError(f"an ss line with fewer than six columns: {line.strip()!r}")
        if netid == "unix":
            entries.append(SocketEntry(netid, columns[1], columns[4], columns[6] if len(columns) > 6 else ""))
        else:
            entries.append(SocketEntry(netid, columns[1], columns[4], columns[5]))
    return entries


def split_address(text: str) -> tuple[str, int | None]:
    """An ss address and its port: "[::]:22" -> ("::", 22), "0.0.0.0:22" ->
    ("0.0.0.0", 22), "10.0.0.1:*" -> ("10.0.0.1", None)."""
    address, _, port = text.rpartition(":")
    if address.startswith("[") and address.endswith("]"):
        address = address[1:-1]
    return address, int(port) if port.isdigit() else None


class Sockets(Probe[F]):
    """The host's sockets (in the network namespace its commands run in)."""

    def __init__(self, host: HostFace[F]) -> None:
        super().__init__(host)

    @probe_method
    def entries(self, listening: bool = False) -> Operation[list[SocketEntry]]:
        """Every TCP, UDP and Unix socket (`ss -n -a -H -A tcp,udp,unix`),
        or only those listening (and bound UDP ones) with `listening=True`
        (`-l` for `-a`)."""
        words = ("ss", "-n", "-l" if listening else "-a", "-H", "-A", "tcp,udp,unix")
        result = yield from expect(words, message="ss could not list the sockets")
        return parsed(words, result, parse_ss)
