"""Interface: a network interface, as `ip -j addr show dev NAME` describes it,
with its link, routes and speed; Interfaces: the host's interfaces and its
default route."""

from __future__ import annotations

import json
from typing import Any

from ..probe import F, HostFace, Operation, Probe, checked_name, command, command_failed, expect, parsed, probe_method

FAMILIES = ("inet", "inet6")


def checked_family(family: str | None) -> tuple[str, ...]:
    """ip's words selecting `family` ("inet", "inet6"), none for None."""
    if family is None:
        return ()
    if family not in FAMILIES:
        raise ValueError(f"family must be 'inet', 'inet6' or None, not {family!r}")
    return ("-f", family)


def parse_json_list(output: str) -> list[dict[str, Any]]:
    """ip's `-j` output for a listing: a JSON list of objects. Some releases
    print nothing at all for an empty listing."""
    if not output.strip():
        return []
    try:
        shown = json.loads(output)
    except ValueError:
        raise ValueError("ip printed no JSON") from None
    if not (isinstance(shown, list) and all(isinstance(item, dict) for item in shown)):
        raise ValueError("ip printed no list of objects")
    return shown


def parse_speed(output: str) -> int:
    """/sys/class/net/NAME/speed: the link speed in Mb/s ("1000"); -1 where
    the driver knows none (a link that is down, on some drivers)."""
    try:
        return int(output.strip())
    except ValueError:
        raise ValueError(f"no speed in {output.strip()!r}") from None


def interface_names(links: list[dict[str, Any]]) -> list[str]:
    """The ifname of each link of `ip -j link show`, in ip's order."""
    return [str(link["ifname"]) for link in links if "ifname" in link]


def default_device(routes: list[dict[str, Any]]) -> str | None:
    """The device of the first route of `ip -j route show default` that
    names one (ip lists the lowest metric first)."""
    return next((str(route["dev"]) for route in routes if "dev" in route), None)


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

    @probe_method
    def speed(self) -> Operation[int]:
        """The link speed in Mb/s, from /sys/class/net/NAME/speed; OSError
        where the kernel has none to give (`lo`, a virtual or absent
        interface: reading the file fails)."""
        if "/" in self.name:
            raise ValueError(f"an interface name holds no '/': {self.name!r}")
        words = ("cat", f"/sys/class/net/{self.name}/speed")
        result = yield from expect(words, message=f"no speed for {self.name!r}")
        return parsed(words, result, parse_speed)

    @probe_method
    def link(self) -> Operation[list[dict[str, Any]]]:
        """What `ip -j link show dev NAME` prints: a list of one object
        (flags, mtu, operstate, address, ...); OSError when there is no such
        interface."""
        words = ("ip", "-j", "link", "show", "dev", self.name)
        result = yield from expect(words, message=f"ip link show failed for {self.name!r}")
        return parsed(words, result, parse_json_list)

    @probe_method
    def routes(self, scope: str | None = None, family: str | None = None) -> Operation[list[dict[str, Any]]]:
        """The routes through the interface as `ip -j route list dev NAME
        [scope SCOPE]` prints them (IPv4 unless `family` is "inet6"); OSError
        when there is no such interface."""
        words = (
            "ip", *checked_family(family), "-j", "route", "list", "dev", self.name,
            *(() if scope is None else ("scope", checked_name(scope, "scope"))),
        )
        result = yield from expect(words, message=f"ip route list failed for {self.name!r}")
        return parsed(words, result, parse_json_list)


class Interfaces(Probe[F]):
    """The network interfaces of the host (in the network namespace its
    commands run in) and the one its default route leaves by."""

    def __init__(self, host: HostFace[F]) -> None:
        super().__init__(host)

    @probe_method
    def names(self) -> Operation[list[str]]:
        """Every interface name (`ip -j link show`), in ip's order; a name
        shown as "eth0@if5" is "eth0" here."""
        words = ("ip", "-j", "link", "show")
        result = yield from expect(words, message="ip link show failed")
        return interface_names(parsed(words, result, parse_json_list))

    @probe_method
    def default(self, family: str | None = None) -> Operation[str | None]:
        """The interface of the default route (`ip -j route show default`;
        IPv4 unless `family` is "inet6"), None when there is no default
        route."""
        words = ("ip", *checked_family(family), "-j", "route", "show", "default")
        result = yield from expect(words, message="ip route show default failed")
        return default_device(parsed(words, result, parse_json_list))
