"""Interface: a network interface, as `ip -j addr show dev NAME` describes it."""

from __future__ import annotations

import json
from typing import Any

from ..probe import F, HostFace, Operation, Probe, checked_name, command, command_failed, parsed, probe_method


def parse_interface(output: str) -> dict[str, Any]:
    """The first (only) interface of `ip -j addr show dev NAME` output, with
    the flags and MTU every interface has."""
    try:
        shown = json.loads(output)
    except ValueError:
        raise ValueError("ip printed no JSON") from None
    if not (isinstance(shown, list) and shown and isinstance(shown[0], dict)):
        raise ValueError("ip printed no interface")
    interface: dict[str, Any] = shown[0]
    if not isinstance(interface.get("flags"), list) or type(interface.get("mtu")) is not int:
        raise ValueError("ip printed an interface without flags or MTU")
    return interface


def addresses_of(interface: dict[str, Any]) -> list[str]:
    """The addresses (without prefix length) in ip's addr_info, in order."""
    return [str(info["local"]) for info in interface.get("addr_info", ()) if isinstance(info, dict) and "local" in info]


class Interface(Probe[F]):
    """A network interface of the host (in the network namespace its
    commands run in)."""

    def __init__(self, host: HostFace[F], name: str) -> None:
        super().__init__(host)
        self.name = checked_name(name, "interface name")

    def _shown(self, *, required: bool = False) -> Operation[dict[str, Any] | None]:
        """What ip shows of the interface; None when there is none, unless
        `required`: an answer that needs the interface fails rather than
        reads as empty."""
        words = ("ip", "-j", "addr", "show", "dev", self.name)
        result = yield from command(*words)
        if result.rc != 0:
            # ip's one complaint for a name that names no interface (whatever
            # the name looks like); anything else is a failure.
            if "does not exist" in result.stderr and not required:
                return None
            raise command_failed(words, result, f"ip addr show failed for {self.name!r}")
        return parsed(words, result, parse_interface, lambda error: f"{error} for {self.name!r}")

    @probe_method
    def exists(self) -> Operation[bool]:
        """Whether the interface exists."""
        return (yield from self._shown()) is not None

    @probe_method
    def is_up(self) -> Operation[bool]:
        """Whether the interface is administratively up (its UP flag);
        False when it does not exist."""
        shown = yield from self._shown()
        return shown is not None and "UP" in shown["flags"]

    @probe_method
    def mtu(self) -> Operation[int | None]:
        """The interface's MTU, or None when it does not exist."""
        shown = yield from self._shown()
        return None if shown is None else int(shown["mtu"])

    @probe_method
    def addresses(self) -> Operation[list[str]]:
        """The interface's IPv4 and IPv6 addresses, without prefix length
        ("127.0.0.1", "::1"); OSError when it does not exist."""
        shown = yield from self._shown(required=True)
        return [] if shown is None else addresses_of(shown)
