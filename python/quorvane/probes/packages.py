"""Packages: every package the host's package manager has installed (the
Package probe asks of one)."""

from __future__ import annotations

from collections.abc import Callable
from typing import NamedTuple

from ..probe import F, HostFace, Operation, Probe, expect, parsed, probe_method
from .package import MANAGERS, _detect_manager


class InstalledPackage(NamedTuple):
    version: str  # complete, as the manager writes it
    arch: str | None  # None where the manager lists none (pacman)


Listing = dict[str, list[InstalledPackage]]


def _add(listing: Listing, name: str, version: str, arch: str | None) -> None:
    listing.setdefault(name, []).append(InstalledPackage(version, arch))


def parse_dpkg_listing(output: str) -> Listing:
    """`dpkg-query -f '${Package}\\t${Status}\\t${Version}\\t${Architecture}\\n' -W`:

        openssh-server\\tinstall ok installed\\t1:9.2p1-2+deb12u3\\tamd64
        vim\\tdeinstall ok config-files\\t2:9.0.1378-2\\tamd64

    only the "installed" ones (the third status word); a package of several
    architectures has an entry for each."""
    listing: Listing = {}
    for line in output.splitlines():
        fields = line.split("\t")
        if len(fields) != 4 or len(fields[1].split()) != 3:
            raise ValueError(f"unreadable dpkg-query line: {line!r}")
        if fields[1].split()[2] == "installed":
            _add(listing, fields[0], fields[2], fields[3])
    return listing


def parse_rpm_listing(output: str) -> Listing:
    """`rpm -qa --queryformat '%{NAME}\\t%{VERSION}-%{RELEASE}\\t%{ARCH}\\n'`:
    one line per installed instance (kernels are installed several times)."""
    listing: Listing = {}
    for line in output.splitlines():
        fields = line.split("\t")
        if len(fields) != 3:
            raise ValueError(f"unreadable rpm line: {line!r}")
        _add(listing, *fields)
    return listing


def parse_pacman_listing(output: str) -> Listing:
    """`pacman -Q`: "NAME VERSION" lines."""
    listing: Listing = {}
    for line in output.splitlines():
        fields = line.split()
        if len(fields) != 2:
            raise ValueError(f"unreadable pacman line: {line!r}")
        _add(listing, fields[0], fields[1], None)
    return listing


_LISTINGS: dict[str, tuple[tuple[str, ...], Callable[[str], Listing]]] = {
    "dpkg": (("dpkg-query", "-f", "${Package}\\t${Status}\\t${Version}\\t${Architecture}\\n", "-W"), parse_dpkg_listing),
    "rpm": (("rpm", "-qa", "--queryformat", "%{NAME}\\t%{VERSION}-%{RELEASE}\\t%{ARCH}\\n"), parse_rpm_listing),
    "pacman": (("pacman", "-Q"), parse_pacman_listing),
}


class Packages(Probe[F]):
    """The packages installed by the host's package manager (dpkg, rpm or
    pacman), found once per host as Package finds it, unless given."""

    def __init__(self, host: HostFace[F], *, manager: str | None = None) -> None:
        super().__init__(host)
        if manager is not None and manager not in MANAGERS:
            raise ValueError(f"manager must be one of {', '.join(MANAGERS)}, not {manager!r}")
        self._given_manager = manager

    @probe_method
    def installed(self) -> Operation[dict[str, list[InstalledPackage]]]:
        """Each installed package's name and its installed instances
        (version and architecture); NotImplementedError on hosts of apk or
        Nix, whose listings this probe does not read."""
        manager = self._given_manager or (yield from self.remember(("package", "manager"), _detect_manager))
        if manager not in _LISTINGS:
            raise NotImplementedError(f"listing the packages of {manager} is not supported")
        words, parse = _LISTINGS[manager]
        result = yield from expect(words, message=f"{words[0]} could not list the installed packages")
        return parsed(words, result, parse)
