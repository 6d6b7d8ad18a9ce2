"""host.socket(spec): quorvane's Port and Socket probes; clients and
get_listening_sockets from its Sockets probe. `tcp://22` means a wildcard
address (0.0.0.0, ::, or both), as in testinfra."""

from __future__ import annotations

import socket as _socket
from typing import Any, cast

from quorvane.probes import Port, Sockets
from quorvane.probes.sockets import split_address

from .base import Module, asserted

# How ss writes the addresses that take any address of a family.
WILDCARDS = ("0.0.0.0", "::", "*")


def parse_socketspec(socketspec: str) -> tuple[str, str | None, int | None]:
    """`tcp://22` -> ("tcp", None, 22), `tcp://:::22` -> ("tcp", "::", 22),
    `unix:///run/x` -> ("unix", "/run/x", None); RuntimeError otherwise."""
    protocol, address = socketspec.split("://", 1)
    if protocol not in ("udp", "tcp", "unix"):
        raise RuntimeError(f"Cannot validate protocol '{protocol}'. Should be tcp, udp or unix")
    if protocol == "unix":
        return protocol, address, None
    host: str | None
    if ":" in address:
        host, port_text = address.rsplit(":", 1)
        if not _is_ip(host):
            raise RuntimeError(f"Cannot validate ip address '{host}'")
    else:
        host, port_text = None, address
    try:
        port = int(port_text)
    except ValueError:
        raise RuntimeError(f"Cannot validate port '{port_text}'") from None
    return protocol, host, port


def _is_ip(text: str) -> bool:
    for family in (_socket.AF_INET, _socket.AF_INET6):
        try:
            _socket.inet_pton(family, text)
            return True
        except OSError:
            pass
    return False


class Socket(Module):
    def __init__(self, socketspec: str | None) -> None:
        if socketspec is None:
            self.protocol = self.host = self.port = None
        else:
            self.protocol, self.host, self.port = parse_socketspec(socketspec)

    @property
    def is_listening(self) -> bool:
        if self.protocol == "unix":
            return bool(self.probes().socket(f"unix://{self.host}").is_listening())
        port = Port(self.probes(), cast(int, self.port), cast(str, self.protocol))
        if self.host is None:
            return any(address in WILDCARDS for address in port.addresses())
        return bool(port.is_listening(self.host))

    @property
    def clients(self) -> list[Any]:
        clients: list[Any] = []
        for netid, state, local, peer in self._entries(listening=False):
            if netid != self.protocol or state == "LISTEN" or state == "UNCONN":
                continue
            if netid == "unix":
                if local == self.host:
                    clients.append(None)
                continue
            address, port = split_address(local)
            if port != self.port:
                continue
            if self.host is None or self.host == address or (self.host == "0.0.0.0" and ":" not in address) or (self.host == "::" and ":" in address):
                peer_address, peer_port = split_address(peer)
                clients.append((peer_address, peer_port))
        return clients

    @classmethod
    def get_listening_sockets(cls) -> list[str]:
        sockets: list[str] = []
        for netid, _state, local, _peer in cls._entries(listening=True):
            if netid == "unix":
                spec = f"unix://{local}"
                if spec not in sockets:
                    sockets.append(spec)
                continue
            address, port = split_address(local)
            # A dual-stack socket takes both families' wildcards.
            for each in ("0.0.0.0", "::") if address == "*" else (address,):
                spec = f"{netid}://{each}:{port}"
                if spec not in sockets:
                    sockets.append(spec)
        return sockets

    @classmethod
    def _entries(cls, listening: bool) -> list[Any]:
        entries: list[Any] = asserted(lambda: Sockets(cls.probes()).entries(listening))
        return entries

    def __repr__(self) -> str:
        return f"<socket {self.protocol}://{self.host + ':' if self.host else ''}{self.port}>"
