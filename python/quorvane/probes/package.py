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
    parsed,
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
    """An installed package's version: complete, as its manager writes it
    ("1:9.2p1-2+deb12u3"), and in its parts: the epoch, the upstream version
    and the packaging release, where the manager has them."""

    version: str
    epoch: int | None
    upstream: str
    release: str | None


class UnreadableOutput(ValueError):
    """A package manager printed what the parser cannot read."""


def split_version(full: str) -> Installed:
    """"[epoch:]upstream[-release]" as dpkg and pacman write it."""
    epoch_text, colon, rest = full.partition(":")
    epoch = int(epoch_text) if colon and epoch_text.isdigit() else None
    if epoch is None:
        rest = full
    upstream, dash, release = rest.rpartition("-")
    if not dash:
        return Installed(full, epoch, rest, None)
    return Installed(full, epoch, upstream, release)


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
    """`rpm -q --queryformat '%{EPOCH}\\t%{VERSION}\\t%{RELEASE}\\n' NAME`:
    one line per installed instance (several for kernels; the first is
    taken); an epoch that is not set prints as "(none)". Status 1 with "is
    not installed": none. The whole version is rpm's "[epoch:]version-release"."""
    if rc == 1 and "is not installed" in stdout:
        return None
    if rc != 0:
        raise UnreadableOutput(f"rpm -q failed for {name!r}")
    line = stdout.partition("\n")[0]
    fields = line.split("\t")
    if len(fields) != 3 or not fields[1] or not (fields[0] == "(none)" or fields[0].isdigit()):
        raise UnreadableOutput(f"unreadable rpm line for {name!r}: {line!r}")
    epoch = None if fields[0] == "(none)" else int(fields[0])
    upstream, release = fields[1], fields[2] or None
    full = (f"{epoch}:" if epoch is not None else "") + upstream + (f"-{release}" if release else "")
    return Installed(full, epoch, upstream, release)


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
            full = word[len(prefix) :]
            upstream, _, release = full.rpartition("-r")
            if not upstream:  # no "-rN": a version without its release
                return Installed(full, None, full, None)
            return Installed(full, None, upstream, "r" + release)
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
    "rpm": _Query(
        lambda name: ("rpm", "-q", "--queryformat", "%{EPOCH}\t%{VERSION}\t%{RELEASE}\n", name), parse_rpm
    ),
    "apk": _Query(lambda name: ("apk", "list", "--installed", name), parse_apk),
    "pacman": _Query(lambda name: ("pacman", "-Q", name), parse_pacman),
}

# Characters dpkg-query, apk and pacman read as a pattern; no manager allows
# them in a package name.
_PATTERN = re.compile(r"[*?\[\]\\]")

# How each manager orders two versions, asked of the host's own tool so that
# its rules hold (epochs, "~" before anything, letters against digits). The
# versions are always their own argument words, except for rpm, whose
# comparator is reached through a macro: there they must be made of the
# characters rpm allows in a version, so that nothing else reaches its text.
_DPKG_COMPARE = (
    'dpkg --compare-versions "$1" lt "$2"; r=$?\n'
    "if [ $r -eq 0 ]; then echo -1; exit 0; elif [ $r -ne 1 ]; then exit $r; fi\n"
    'dpkg --compare-versions "$1" eq "$2"; r=$?\n'
    "if [ $r -eq 0 ]; then echo 0; exit 0; elif [ $r -ne 1 ]; then exit $r; fi\n"
    "echo 1\n"
)
_RPM_VERSION = re.compile(r"[A-Za-z0-9._+~^:-]+")
_NIX_COMPARE = "{ a, b }: builtins.compareVersions a b"


def compare_words(manager: str, installed: str, other: str) -> tuple[str, ...]:
    """The command that prints how `installed` orders against `other`."""
    if manager == "dpkg":
        return ("sh", "-c", _DPKG_COMPARE, "sh", installed, other)
    if manager == "rpm":
        for version in (installed, other):
            if not _RPM_VERSION.fullmatch(version):
                raise ValueError(f"not an rpm version: {version!r}")
        return ("rpm", "--eval", f"%{{lua:print(rpm.vercmp('{installed}', '{other}'))}}")
    if manager == "apk":
        return ("apk", "version", "-t", installed, other)
    if manager == "pacman":
        return ("vercmp", installed, other)
    return ("nix-instantiate", "--eval", "--expr", _NIX_COMPARE, "--argstr", "a", installed, "--argstr", "b", other)


def parse_order(manager: str, stdout: str) -> int:
    """-1, 0 or 1 from what the comparator printed: apk's "<", "=" or ">",
    the others' number (pacman's vercmp may print any negative or positive
    one)."""
    text = stdout.strip()
    if manager == "apk":
        if text not in ("<", "=", ">"):
            raise ValueError(f"apk version -t printed {text!r}")
        return {"<": -1, "=": 0, ">": 1}[text]
    try:
        value = int(text)
    except ValueError:
        raise ValueError(f"the version comparison printed {text!r}") from None
    return (value > 0) - (value < 0)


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

    def _version(self) -> Operation[tuple[str, Installed | None]]:
        """The manager, and the installed version (Nix's has no parts)."""
        manager = yield from self._manager()
        if manager == "nix":
            version = yield from self._nix("version")
            return manager, None if version is None else Installed(str(version), None, str(version), None)
        return manager, (yield from self._installed(manager))

    @probe_method
    def version(self) -> Operation[str | None]:
        """The installed version, complete as the manager writes it: dpkg's
        "[epoch:]upstream[-revision]" ("1:9.2p1-2+deb12u3"), rpm's
        "[epoch:]version-release", apk's "version-rN", pacman's
        "[epoch:]version-release", the system profile's version on NixOS;
        None when the package is not installed."""
        _, installed = yield from self._version()
        return None if installed is None else installed.version

    @probe_method
    def epoch(self) -> Operation[int | None]:
        """The version's epoch (1 for dpkg's "1:9.2p1-2"), or None when it
        has none (apk and Nix never do) or the package is not installed."""
        _, installed = yield from self._version()
        return None if installed is None else installed.epoch

    @probe_method
    def version_compare(self, other: str) -> Operation[int]:
        """-1, 0 or 1 as the installed version is older than, the same as or
        newer than `other`, in the manager's own order, asked of the host
        (`dpkg --compare-versions`, rpm's `rpm.vercmp`, `apk version -t`,
        pacman's `vercmp`, Nix's `builtins.compareVersions`). OSError when
        the package is not installed: there is no version to compare."""
        return (yield from self._compare(other))

    @probe_method
    def at_least(self, minimum: str) -> Operation[bool]:
        """Whether the installed version is `minimum` or newer, in the
        manager's own order (see version_compare); OSError when the package
        is not installed."""
        return (yield from self._compare(minimum)) >= 0

    def _compare(self, other: str) -> Operation[int]:
        checked_name(other, "version")
        manager, installed = yield from self._version()
        if installed is None:
            raise OSError(f"package {self.name!r} is not installed: no version to compare with {other!r}")
        words = compare_words(manager, installed.version, other)
        result = yield from expect(words, message=f"comparing {installed.version!r} with {other!r} failed")
        return parsed(words, result, lambda out: parse_order(manager, out))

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
