"""host.package(name): quorvane's Package probe (dpkg, rpm, apk, pacman,
Nix). `version` keeps epoch and revision (`1:9.2p1-2+deb12u3`)."""

from __future__ import annotations

from typing import Any

from quorvane.probes import Package as PackageProbe
from quorvane.probes import Packages

from .base import Module, asserted


class Package(Module):
    def __init__(self, name: str) -> None:
        self.name = name
        self._probe = PackageProbe(self.probes(), name)

    is_installed = property(lambda self: self._probe.is_installed())

    @property
    def version(self) -> str:
        version = self._probe.version()
        if version is None:
            raise AssertionError(f"The package {self.name} is not installed, {self._status()}")
        return str(version)

    @property
    def release(self) -> str:
        # testinfra has no release for dpkg's packages: the revision is part
        # of the version.
        if self._probe.manager() == "dpkg":
            raise NotImplementedError
        release = self._probe.release()
        if release is None:
            raise AssertionError(f"The package {self.name} is not installed, {self._status()}")
        return str(release)

    def _status(self) -> str:
        if self._probe.manager() == "dpkg":
            out = self.run("dpkg-query -f '${Status} ${Version}' -W %s", self.name)
            return f"dpkg-query output: {out.stdout.strip() or out.stderr.strip()}"
        return f"as {self._probe.manager()} says"

    @classmethod
    def get_packages(cls) -> dict[str, dict[str, Any]]:
        """Installed packages: name -> {"version": [...], "arch": [...]}."""
        listing = asserted(lambda: Packages(cls.probes()).installed())
        return {
            name: {"version": [each.version for each in instances], "arch": [each.arch for each in instances]}
            for name, instances in listing.items()
        }

    def __repr__(self) -> str:
        return f"<package {self.name}>"
