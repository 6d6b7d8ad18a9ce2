"""Package: an installed package, asked of the host's own package manager."""

from __future__ import annotations

import re
from collections.abc import Callable
from typing import NamedTuple

from ..probe import (
    F,
    HostFace,
    Operation,
    Probe,
    checked_name,
    command,
    command_failed,
    expect,
    native_answer,
    probe_method,
)

MANAGERS = ("dpkg", "rpm", "apk", "pacman", "nix")

# NixOS first: its machines may carry other managers' tools for building
# things, while the system profile is what is installed. The tools are then
# tried in a fixed order; the first one present is the host's manager.
_DETECT = (
    "sh",
    "-c",
    "if [ -e /run/current-system/sw ]; then echo nix; exit 0; fi\n"
    "for tool in dpkg-query rpm apk pacman; do\n"
    '  if command -v "$tool" >/dev/null 2>&1; then echo "$tool"; exit 0; fi\n'
    "done\n"
    "exit 3\n",
)
_DETECTED = {"nix": "nix", "dpkg-query": "dpkg", "rpm": "rpm", "apk": "apk", "pacman": "pacman"}
_NO_MANAGER = 3


class Installed(NamedTuple):
    """An installed package's version, split as its manager writes it: the
    upstream version (epoch dropped) and the packaging release, if any."""

    version: str
    release: str | None


class UnreadableOutput(ValueError):
    """A package manager printed what the parser cannot read."""


def split_version(full: str, separator: str = "-") -> Installed:
    """"[epoch:]version[-release]" as dpkg and pacman write it."""
    epoch, colon, rest = full.partition(":")
    if colon and epoch.isdigit():
        full = rest
    version, dash, release = full.rpartition(separator)
    if not dash:
        return Installed(full, None)
    return Installed(version, release)


def parse_dpkg(rc: int, stdout: str, name: str) -> Installed | None:
    """`dpkg-query -f '${Status}\\t${Version}\\n' -W NAME`: one line per
    architecture the package is known for; installed when the status (the
    third word) is "installed". Status 1: dpkg knows no such package."""
    if rc == 1:
        return None
    if rc != 0:
        raise UnreadableOutput(f"dpkg-query failed for {name!r}")
    for line in stdout.splitlines():
        status, tab, version = line.partition("\t")
        words = status.split()
        if not tab or len(words) != 3:
            raise UnreadableOutput(f"unreadable dpkg-query line for {name!r}: {line!r}")
        if words[2] == "installed":
            return split_version(version)
    return None


def parse_rpm(rc: int, stdout: str, name: str) -> Installed | None:
    """`rpm -q --queryformat '%{VERSION}\\t%{RELEASE}\\n' NAME`: one line per
    installed instance (several for kernels; the first is taken). Status 1
    with "is not installed": none."""
    if rc == 1 and "is not installed" in stdout:
        return None
    if rc != 0:
        raise UnreadableOutput(f"rpm -q failed for {name!r}")
    line = stdout.partition("\n")[0]
    version, tab, release = line.partition("\t")
    if not tab or not version:
        raise UnreadableOutput(f"unreadable rpm line for {name!r}: {line!r}")
    return Installed(version, release or None)


def parse_apk(rc: int, stdout: str, name: str) -> Installed | None:
    """`apk list --installed NAME`: "NAME-VERSION-rN ARCH {ORIGIN} (LICENSE)
    [installed]" lines. apk reads NAME as a pattern, so only a line whose
    first word is NAME followed by a version counts."""
    if rc != 0:
        raise UnreadableOutput(f"apk list failed for {name!r}")
    prefix = name + "-"
    for line in stdout.splitlines():
        word = line.split(" ", 1)[0]
        if word.startswith(prefix) and word[len(prefix) : len(prefix) + 1].isdigit():
            version, _, release = word[len(prefix) :].rpartition("-r")
            if not version:  # no "-rN": a version without its release
                return Installed(word[len(prefix) :], None)
            return Installed(version, "r" + release)
    return None


def parse_pacman(rc: int, stdout: str, name: str) -> Installed | None:
    """`pacman -Q NAME`: "NAME VERSION". pacman answers for a package that
    provides NAME when none is called so, which is not the one asked for.
    Status 1: no such package."""
    if rc == 1:
        return None
    if rc != 0:
        raise UnreadableOutput(f"pacman -Q failed for {name!r}")
    for line in stdout.splitlines():
        words = line.split()
        if len(words) != 2:
            raise UnreadableOutput(f"unreadable pacman line for {name!r}: {line!r}")
        if words[0] == name:
            return split_version(words[1])
    return None


class _Query(NamedTuple):
    words: Callable[[str], tuple[str, ...]]
    parse: Callable[[int, str, str], Installed | None]


_QUERIES = {
    "dpkg": _Query(lambda name: ("dpkg-query", "-f", "${Status}\t${Version}\n", "-W", name), parse_dpkg),
    "rpm": _Query(lambda name: ("rpm", "-q", "--queryformat", "%{VERSION}\t%{RELEASE}\n", name), parse_rpm),
    "apk": _Query(lambda name: ("apk", "list", "--installed", name), parse_apk),
    "pacman": _Query(lambda name: ("pacman", "-Q", name), parse_pacman),
}

# Characters dpkg-query, apk and pacman read as a pattern; no manager allows
# them in a package name.
_PATTERN = re.compile(r"[*?\[\]\\]")


class Package(Probe[F]):
    """An installed package, asked of the host's package manager: dpkg, rpm,
    apk or pacman, or on NixOS the system profile (through the native
    `nix_package` probe). The manager is found once per host, unless given."""

    def __init__(self, host: HostFace[F], name: str, *, manager: str | None = None) -> None:
        super().__init__(host)
        self.name = checked_name(name, "package name")
        if _PATTERN.search(name):
            raise ValueError(f"package name must not hold pattern characters (*?[]\\): {name!r}")
        if manager is not None and manager not in MANAGERS:
            raise ValueError(f"manager must be one of {', '.join(MANAGERS)}, not {manager!r}")
        self._given_manager = manager

    def _manager(self) -> Operation[str]:
        if self._given_manager is not None:
            return self._given_manager
        return (yield from self.remember(("package", "manager"), _detect_manager))

    def _installed(self, manager: str) -> Operation[Installed | None]:
        query = _QUERIES[manager]
        words = query.words(self.name)
        result = yield from command(*words)
        try:
            return query.parse(result.rc, result.stdout, self.name)
        except UnreadableOutput as error:
            raise command_failed(words, result, str(error)) from None

    def _nix(self, method: str) -> Operation[object]:
        return (yield from native_answer("nix_package", (self.name,), method))

    @probe_method
    def manager(self) -> Operation[str]:
        """The package manager asked: "dpkg", "rpm", "apk", "pacman" or
        "nix"; found once per host."""
        return (yield from self._manager())

    @probe_method
    def is_installed(self) -> Operation[bool]:
        """Whether the package is installed."""
        manager = yield from self._manager()
        if manager == "nix":
            return bool((yield from self._nix("is_installed")))
        return (yield from self._installed(manager)) is not None

    @probe_method
    def version(self) -> Operation[str | None]:
        """The installed version without epoch or packaging release ("5.2.15"
        for dpkg's "5.2.15-2+b8"), or None when the package is not
        installed."""
        manager = yield from self._manager()
        if manager == "nix":
            version = yield from self._nix("version")
            return None if version is None else str(version)
        installed = yield from self._installed(manager)
        return None if installed is None else installed.version

    @probe_method
    def release(self) -> Operation[str | None]:
        """The packaging release of the installed version ("2+b8" for dpkg's
        "5.2.15-2+b8", rpm's %{RELEASE}, "r15" for apk), or None when there
        is none or the package is not installed. Nix has none and runs
        nothing."""
        manager = yield from self._manager()
        if manager == "nix":
            return None
        installed = yield from self._installed(manager)
        return None if installed is None else installed.release


def _detect_manager() -> Operation[str]:
    result = yield from expect(_DETECT, (0, _NO_MANAGER))
    if result.rc == _NO_MANAGER:
        raise command_failed(
            _DETECT, result, "no package manager found: no NixOS system profile, no dpkg-query, rpm, apk or pacman"
        )
    tool = result.stdout.strip()
    if tool not in _DETECTED:
        raise command_failed(_DETECT, result, f"the package manager lookup printed {tool!r}")
    return _DETECTED[tool]
