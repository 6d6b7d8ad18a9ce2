"""The probes written in Python, and the factories `Host` and `AsyncHost`
share for them: each factory is written once, typed for either face."""

from __future__ import annotations

from ..probe import F, HostFace
from .address import Address
from .container import Container
from .group import Group
from .interface import Interface
from .os_release import OsRelease, Uname
from .package import Package
from .pip_package import PipPackage
from .port import Port
from .unit import Unit

__all__ = [
    "Address",
    "Container",
    "Group",
    "Interface",
    "OsRelease",
    "Package",
    "PipPackage",
    "Port",
    "ProbeFactories",
    "Uname",
    "Unit",
]


class ProbeFactories(HostFace[F]):
    """Factories of the Python probes: `Host` gets `Probe[Blocking]`s from
    them, `AsyncHost` `Probe[Awaiting]`s. Making a probe runs nothing; each
    method runs one command when called (the package manager is looked up
    once per host besides)."""

    __slots__ = ()

    def package(self, name: str, *, manager: str | None = None) -> Package[F]:
        """A probe of the installed package `name`, asked of the host's
        package manager (dpkg, rpm, apk, pacman, or NixOS's system profile),
        found once per host unless `manager` names it."""
        return Package(self, name, manager=manager)

    def group(self, name: str) -> Group[F]:
        """A probe of the group `name` (`getent group NAME`)."""
        return Group(self, name)

    def unit(self, name: str, *, user: bool = False) -> Unit[F]:
        """A probe of the systemd unit `name` (`systemctl show`); with
        `user=True` of the user's manager (`systemctl --user`)."""
        return Unit(self, name, user=user)

    def os_release(self) -> OsRelease[F]:
        """A probe of the operating system's identity (/etc/os-release) and
        the kernel's (`uname`)."""
        return OsRelease(self)

    def port(self, number: int, protocol: str = "tcp") -> Port[F]:
        """A probe of the local `protocol` ("tcp" or "udp") port `number`
        (`ss`)."""
        return Port(self, number, protocol)

    def interface(self, name: str) -> Interface[F]:
        """A probe of the network interface `name` (`ip -j addr show`)."""
        return Interface(self, name)

    def container(self, name: str, engine: str = "docker") -> Container[F]:
        """A probe of the container `name` of `engine` ("docker" or
        "podman"; `ENGINE container inspect`)."""
        return Container(self, name, engine)

    def address(self, name: str, namespace: str | None = None) -> Address[F]:
        """A probe of the host name or address `name` as this host resolves
        and reaches it (`getent ahosts`, `ping`, a TCP connect), from the
        network namespace `namespace` when given."""
        return Address(self, name, namespace)

    def pip_package(self, name: str, python: str | None = None) -> PipPackage[F]:
        """A probe of the Python distribution `name` as the interpreter
        `python` sees it installed (default: the host's `python`, "python3"
        unless an Ansible inventory names another)."""
        return PipPackage(self, name, self.python if python is None else python)
