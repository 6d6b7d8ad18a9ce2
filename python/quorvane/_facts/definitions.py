"""The facts `quorvane facts` reports, each defined once: a command (an
operation, see `_operation`) or a native probe's awaitable methods, the
pure parser of its output, and how a table shows its value."""

from __future__ import annotations

import asyncio
import datetime
from collections.abc import Awaitable, Callable, Sequence
from dataclasses import dataclass
from typing import Any

import _quorvane

from .._host import AsyncHost
from .._operation import Operation, drive_awaitable
from ..probe import command
from .parse import (
    FactUnavailable,
    ListeningSocket,
    OsRelease,
    one_word,
    os_release,
    parse_failed_units,
    parse_listening,
    parse_uptime,
)


@dataclass(frozen=True)
class NixosSystem:
    version: str
    generations: int
    specialisations: list[str]


@dataclass(frozen=True)
class RootFilesystem:
    filesystem: str
    device: str


@dataclass(frozen=True)
class Fact:
    key: str  # its name in JSON
    label: str  # its name in a table
    ask: Callable[[AsyncHost], Awaitable[Any]]
    show: Callable[[Any], str]


def failure_reason(result: _quorvane.CommandResult) -> str:
    """A failed command in one line: the first line of its standard error
    (tools name themselves there), or its exit status."""
    stderr: str = result.stderr
    for line in stderr.splitlines():
        if line.strip():
            return line.strip()[:200]
    return f"{result.command} exited with status {result.rc}"


def _output(*words: str) -> Operation[str]:
    result = yield from command(*words)
    if result.rc != 0:
        raise FactUnavailable(failure_reason(result))
    stdout: str = result.stdout
    return stdout


def _by_operation(make: Callable[[], Operation[Any]]) -> Callable[[AsyncHost], Awaitable[Any]]:
    async def ask(host: AsyncHost) -> Any:
        return await drive_awaitable(host.native, make())

    return ask


def os_operation() -> Operation[OsRelease]:
    # os-release(5): /etc/os-release, else the vendor's copy under /usr/lib.
    result = yield from command("cat", "/etc/os-release")
    if result.rc != 0:
        fallback = yield from command("cat", "/usr/lib/os-release")
        if fallback.rc != 0:
            raise FactUnavailable(failure_reason(result))
        result = fallback
    return os_release(result.stdout)


def kernel_operation() -> Operation[str]:
    return one_word((yield from _output("uname", "-r")), "the kernel release")


def architecture_operation() -> Operation[str]:
    return one_word((yield from _output("uname", "-m")), "the machine")


def failed_units_operation() -> Operation[list[str]]:
    # A host without systemd fails here (no systemctl, or no systemd as PID 1
    # to ask), which makes the fact unavailable there.
    return parse_failed_units(
        (yield from _output("systemctl", "list-units", "--failed", "--plain", "--no-legend", "--no-pager"))
    )


def listening_operation() -> Operation[list[ListeningSocket]]:
    # No -H: releases before it print a header, which the parser skips.
    return parse_listening((yield from _output("ss", "-l", "-n", "-t", "-u")))


def uptime_operation() -> Operation[float]:
    return parse_uptime((yield from _output("cat", "/proc/uptime")))


def user_operation() -> Operation[str]:
    return one_word((yield from _output("id", "-un")), "the user name")


async def ask_nixos(host: AsyncHost) -> NixosSystem | None:
    """None off NixOS: the system probe reads the running system's
    nixos-version and answers an empty version where there is none."""
    system = host.system_info()
    version = await system.nixos_version()
    if not version:
        return None
    generations, specialisations = await asyncio.gather(system.generation_count(), system.specialisations())
    return NixosSystem(version, generations, list(specialisations))


async def ask_root_filesystem(host: AsyncHost) -> RootFilesystem:
    root = host.mountpoint("/")
    filesystem, device = await asyncio.gather(root.filesystem(), root.device())
    return RootFilesystem(filesystem, device)


def show_nixos(system: NixosSystem | None) -> str:
    if system is None:
        return "no"
    specialisations = ", ".join(system.specialisations) or "none"
    return f"{system.version}; {system.generations} generations; specialisations: {specialisations}"


def show_listening(sockets: Sequence[ListeningSocket]) -> str:
    """"tcp 22, 631; udp 68": each port once, whatever addresses it is on."""
    parts = []
    for protocol in ("tcp", "udp"):
        ports = sorted({s.port for s in sockets if s.protocol == protocol})
        if ports:
            parts.append(f"{protocol} " + ", ".join(map(str, ports)))
    return "; ".join(parts) or "none"


def show_failed_units(units: Sequence[str]) -> str:
    return ", ".join(units) or "none"


def show_root_filesystem(root: RootFilesystem) -> str:
    return f"{root.filesystem} on {root.device}"


def show_uptime(seconds: float) -> str:
    return str(datetime.timedelta(seconds=int(seconds)))


FACTS: tuple[Fact, ...] = (
    Fact("os", "os", _by_operation(os_operation), lambda release: release.pretty_name),
    Fact("kernel", "kernel", _by_operation(kernel_operation), str),
    Fact("architecture", "architecture", _by_operation(architecture_operation), str),
    Fact("nixos", "nixos", ask_nixos, show_nixos),
    Fact("failed_units", "failed units", _by_operation(failed_units_operation), show_failed_units),
    Fact("listening", "listening", _by_operation(listening_operation), show_listening),
    Fact("root_filesystem", "root filesystem", ask_root_filesystem, show_root_filesystem),
    Fact("uptime", "uptime", _by_operation(uptime_operation), show_uptime),
    Fact("user", "user", _by_operation(user_operation), str),
)
