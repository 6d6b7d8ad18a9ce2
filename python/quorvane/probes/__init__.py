"""The probes written in Python, and the factories `Host` and `AsyncHost`
share for them: each factory is written once, typed for either face."""

from __future__ import annotations

from ..probe import F, HostFace
from .accounts import Account, Accounts
from .address import Address
from .block_device import BlockDevice
from .container import Container, Containers
from .environ import Environ
from .file_stat import FileStat
from .group import Group
from .interface import Interface, Interfaces
from .iptables import IptablesRules
from .mounts import Mounts
from .os_release import OsRelease, Uname
from .package import Package
from .packages import Packages
from .pip import Pip
from .pip_package import PipPackage
from .port import Port
from .process_table import ProcessTable
from .puppet import Facter, PuppetResource
from .salt import SaltCall
from .sockets import Sockets
from .supervisor import Supervisor, SupervisorProgram
from .unit import Unit

__all__ = [
    "Account",
    "Accounts",
    "Address",
    "BlockDevice",
    "Container",
    "Containers",
    "Environ",
    "Facter",
    "FileStat",
    "Group",
    "Interface",
    "Interfaces",
    "IptablesRules",
    "Mounts",
    "OsRelease",
    "Package",
    "Packages",
    "Pip",
    "PipPackage",
    "Port",
    "ProbeFactories",
    "ProcessTable",
    "PuppetResource",
    "SaltCall",
    "Sockets",
    "Supervisor",
    "SupervisorProgram",
    "Uname",
    "Unit",
]


class ProbeFactories(HostFace[F]):
    """Factories of the Python probes: `Host` gets `Probe[Blocking]`s from
    them, `AsyncHost` `Probe[Awaiting]`s. Making a probe runs nothing; each
    method runs one command when called (the package manager, and whether
    iptables takes -w, are looked up once per host besides)."""

    __slots__ = ()

    def package(self, name: str, *, manager: str | None = None) -> Package[F]:
        """A probe of the installed package `name`, asked of the host's
        package manager (dpkg, rpm, apk, pacman, or NixOS's system profile),
        found once per host unless `manager` names it."""
        return Package(self, name, manager=manager)

    def packages(self, *, manager: str | None = None) -> Packages[F]:
        """A probe of every installed package (`dpkg-query -W`, `rpm -qa`,
        `pacman -Q`), the manager found as `package` finds it."""
        return Packages(self, manager=manager)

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

    def sockets(self) -> Sockets[F]:
        """A probe of every TCP, UDP and Unix socket (`ss -n -a`)."""
        return Sockets(self)

    def interface(self, name: str) -> Interface[F]:
        """A probe of the network interface `name` (`ip -j addr show`)."""
        return Interface(self, name)

    def interfaces(self) -> Interfaces[F]:
        """A probe of the host's interface names and the interface of its
        default route (`ip -j link show`, `ip -j route show default`)."""
        return Interfaces(self)

    def container(self, name: str, engine: str = "docker") -> Container[F]:
        """A probe of the container `name` of `engine` ("docker" or
        "podman"; `ENGINE container inspect`)."""
        return Container(self, name, engine)

    def containers(self, engine: str = "docker") -> Containers[F]:
        """A probe of the containers of `engine` ("docker" or "podman";
        `ENGINE ps --all`)."""
        return Containers(self, engine)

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

    def account(self, name: str) -> Account[F]:
        """A probe of the user `name`'s passwd and shadow entries (`getent`)
        beyond what `user(name)` answers: GECOS, GIDs, password ageing."""
        return Account(self, name)

    def accounts(self) -> Accounts[F]:
        """A probe of the lists of users and groups (`getent`, /etc/passwd,
        /etc/group)."""
        return Accounts(self)

    def block_device(self, device: str) -> BlockDevice[F]:
        """A probe of the block device `device` (`blockdev --report`)."""
        return BlockDevice(self, device)

    def iptables_rules(self, table: str = "filter", chain: str | None = None, version: int = 4) -> IptablesRules[F]:
        """A probe of the rules of a netfilter `table` (or its `chain`), IPv4
        or IPv6 (`iptables -S`, `ip6tables -S`)."""
        return IptablesRules(self, table, chain, version)

    def supervisor(self, *, supervisorctl: str = "supervisorctl", conf: str | None = None) -> Supervisor[F]:
        """A probe of a supervisord's programs (`supervisorctl status`)."""
        return Supervisor(self, supervisorctl=supervisorctl, conf=conf)

    def supervisor_program(
        self, name: str, *, supervisorctl: str = "supervisorctl", conf: str | None = None
    ) -> SupervisorProgram[F]:
        """A probe of the supervisord program `name` (`supervisorctl status
        NAME`)."""
        return SupervisorProgram(self, name, supervisorctl=supervisorctl, conf=conf)

    def environ(self) -> Environ[F]:
        """A probe of every environment variable commands see (`env -0`)."""
        return Environ(self)

    def process_table(self) -> ProcessTable[F]:
        """A probe of the processes with any `ps` field (`ps -ww -o`)."""
        return ProcessTable(self)

    def pip(self, pip: str = "pip") -> Pip[F]:
        """A probe of the distributions the pip program `pip` manages (`pip
        show`, `pip list`)."""
        return Pip(self, pip)

    def puppet_resource(self, resource_type: str, name: str | None = None) -> PuppetResource[F]:
        """A probe of Puppet's resources of a type, or one of them (`puppet
        resource`)."""
        return PuppetResource(self, resource_type, name)

    def facter(self) -> Facter[F]:
        """A probe of the facts facter gathers (`facter --json`)."""
        return Facter(self)

    def file_stat(self, path: str) -> FileStat[F]:
        """A probe of the modification time and inode of the file at `path`
        (`stat -L`)."""
        return FileStat(self, path)

    def mounts(self) -> Mounts[F]:
        """A probe of every mounted file system (/proc/mounts)."""
        return Mounts(self)

    def salt_call(self, *, local: bool = False, config: str | None = None) -> SaltCall[F]:
        """A probe of Salt execution functions' answers (`salt-call
        --out=json`)."""
        return SaltCall(self, local=local, config=config)
