"""`Host`: testinfra's host object, answered by quorvane."""

from __future__ import annotations

import importlib
import os
from collections.abc import Iterable
from typing import Any

from ._result import CommandResult
from ._spec import parse_hostspec
from .backend import Backend, backend_class

# Attribute name -> "module:Class" under quorvane.testinfra.modules, as
# testinfra names them.
MODULES = {
    "addr": "addr:Addr",
    "ansible": "ansible:Ansible",
    "block_device": "block_device:BlockDevice",
    "docker": "docker:Docker",
    "environment": "environment:Environment",
    "facter": "puppet:Facter",
    "file": "file:File",
    "group": "group:Group",
    "interface": "interface:Interface",
    "iptables": "iptables:Iptables",
    "mount_point": "mount_point:MountPoint",
    "package": "package:Package",
    "pip": "pip:Pip",
    "pip_package": "pip:Pip",
    "podman": "podman:Podman",
    "process": "process:Process",
    "puppet_resource": "puppet:PuppetResource",
    "salt": "salt:Salt",
    "service": "service:Service",
    "socket": "socket:Socket",
    "sudo": "sudo:Sudo",
    "supervisor": "supervisor:Supervisor",
    "sysctl": "sysctl:Sysctl",
    "system_info": "system_info:SystemInfo",
    "user": "user:User",
}


class Host:
    """A host with testinfra's API: `run` and its kin take shell lines;
    modules are attributes (`host.file(p).exists`, `host.process.get(...)`)."""

    _host_cache: dict[tuple[str, frozenset[tuple[str, Any]]], Host] = {}
    _hosts_cache: dict[tuple[frozenset[str], frozenset[tuple[str, Any]]], list[Host]] = {}

    def __init__(self, backend: Backend) -> None:
        self.backend = backend
        backend.set_host(self)

    def __repr__(self) -> str:
        return f"<quorvane.testinfra.Host {self.backend.get_pytest_id()}>"

    @property
    def quorvane(self) -> Any:
        """The `quorvane.Host` behind this one: its native probes, typed and
        with awaitable twins (`host.quorvane.a`)."""
        return self.backend.quorvane_host

    def run(self, command: str, *args: str, **kwargs: Any) -> CommandResult:
        """Runs the shell line `command`, each `%s` replaced by the next of
        `args` shell-quoted; returns its result whatever its exit status."""
        return self.backend.run(command, *args, **kwargs)

    def run_expect(self, expected: Iterable[int], command: str, *args: str, **kwargs: Any) -> CommandResult:
        """Runs the command; AssertionError unless its status is in `expected`."""
        __tracebackhide__ = True
        out = self.run(command, *args, **kwargs)
        assert out.rc in expected, f"Unexpected exit code {out.rc} for {out}"
        return out

    def run_test(self, command: str, *args: str, **kwargs: Any) -> CommandResult:
        """Runs the command; AssertionError unless its status is 0 or 1."""
        return self.run_expect([0, 1], command, *args, **kwargs)

    def check_output(self, command: str, *args: str, **kwargs: Any) -> str:
        """The command's standard output without trailing newlines;
        AssertionError unless its status is 0."""
        __tracebackhide__ = True
        out = self.run(command, *args, **kwargs)
        assert out.rc == 0, f"Unexpected exit code {out.rc} for {out}"
        return out.stdout.rstrip("\r\n")

    def exists(self, command: str) -> bool:
        """Whether `command` is found by the host's shell (`command -v`)."""
        return self.run("command -v %s", command).rc == 0

    def find_command(self, command: str, extrapaths: Iterable[str] = ("/sbin", "/usr/sbin")) -> str:
        """The path of `command` (`command -v`, then each of `extrapaths`);
        ValueError when none has it."""
        out = self.run("command -v %s", command)
        if out.rc == 0:
            return out.stdout.rstrip("\r\n")
        for directory in extrapaths:
            path = os.path.join(directory, command)
            if self.exists(path):
                return path
        raise ValueError(f'cannot find "{command}" command')

    def __getattr__(self, name: str) -> Any:
        if name in MODULES:
            module_name, class_name = MODULES[name].split(":")
            module = importlib.import_module(f"{__package__}.modules.{module_name}")
            value = getattr(module, class_name).get_module(self)
            setattr(self, name, value)
            return value
        raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")

    @classmethod
    def get_host(cls, hostspec: str, **kwargs: Any) -> Host:
        """The host of `hostspec` (`<connection>://<name>?param=value`),
        one per spec and arguments for the life of the process."""
        key = (hostspec, frozenset(kwargs.items()))
        if key not in cls._host_cache:
            cls._host_cache[key] = cls(get_backend(hostspec, **kwargs))
        return cls._host_cache[key]

    @classmethod
    def get_hosts(cls, hosts: Iterable[str | None], **kwargs: Any) -> list[Host]:
        hosts = list(hosts)
        key = (frozenset(str(h) for h in hosts), frozenset(kwargs.items()))
        if key not in cls._hosts_cache:
            cls._hosts_cache[key] = [cls(backend) for backend in get_backends(hosts, **kwargs)]
        return cls._hosts_cache[key]


def _options(hostspec: str | None, kwargs: dict[str, Any]) -> tuple[str | None, dict[str, Any]]:
    host, options = parse_hostspec(hostspec)
    for key, value in kwargs.items():
        options.setdefault(key, value)
    # The plugin passes every option, unset ones as None or False.
    return host, {key: value for key, value in options.items() if value is not None}


def get_backend(hostspec: str, **kwargs: Any) -> Backend:
    host, options = _options(hostspec, kwargs)
    connection = options.setdefault("connection", "paramiko")
    options.pop("connection")
    klass = backend_class(connection, host)
    return klass(host or "", **options)


def get_backends(hosts: Iterable[str | None], **kwargs: Any) -> list[Backend]:
    backends: dict[tuple[str, frozenset[tuple[str, Any]]], Backend] = {}
    for hostspec in hosts:
        host, options = _options(hostspec, kwargs)
        connection = options.pop("connection", None) or ("local" if host is None else "paramiko")
        klass = backend_class(connection, host)
        for name in klass.get_hosts(host, **options):
            key = (f"{connection}://{name}", frozenset(options.items()))
            if key not in backends:
                backends[key] = klass(name, **options)
    return list(backends.values())


get_host = Host.get_host
get_hosts = Host.get_hosts
