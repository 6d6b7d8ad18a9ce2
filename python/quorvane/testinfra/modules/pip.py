"""host.pip(name, pip_path="pip"): quorvane's Pip probe (pip's own answers,
as testinfra asks pip rather than an interpreter); host.pip_package is the
older name of the same module."""

from __future__ import annotations

from typing import Any

from quorvane.probes import Pip as PipProbe

from .base import Module, asserted


class Pip(Module):
    def __init__(self, name: str, pip_path: str = "pip") -> None:
        self.name = name
        self.pip_path = pip_path

    @property
    def _probe(self) -> Any:
        return PipProbe(self.probes(), self.pip_path)

    is_installed = property(lambda self: asserted(lambda: self._probe.is_installed(self.name)))
    # testinfra answers "" for a distribution that is not installed.
    version = property(lambda self: asserted(lambda: self._probe.version(self.name)) or "")

    @classmethod
    def check(cls, pip_path: str = "pip") -> Any:
        # testinfra gives the command's result itself (succeeded or not):
        # there is nothing to read from it.
        return cls.run_expect([0, 1], "%s check", pip_path)

    @classmethod
    def get_packages(cls, pip_path: str = "pip") -> dict[str, dict[str, str]]:
        packages = asserted(lambda: PipProbe(cls.probes(), pip_path).packages())
        return {name: {"version": version} for name, version in packages.items()}

    @classmethod
    def get_outdated_packages(cls, pip_path: str = "pip") -> dict[str, dict[str, str]]:
        outdated = asserted(lambda: PipProbe(cls.probes(), pip_path).outdated())
        return {name: {"current": versions.current, "latest": versions.latest} for name, versions in outdated.items()}

    def __repr__(self) -> str:
        return f"<pip {self.name}>"
