"""host.pip(name, pip_path="pip"): pip's own answers (`pip show`, `pip
list`, `pip check`); host.pip_package is the older name of the same
module."""

from __future__ import annotations

import json
from typing import Any

from .base import Module


class Pip(Module):
    def __init__(self, name: str, pip_path: str = "pip") -> None:
        self.name = name
        self.pip_path = pip_path

    is_installed = property(lambda self: self.run_test("%s show %s", self.pip_path, self.name).rc == 0)

    @property
    def version(self) -> str:
        out = self.run_test("%s show %s", self.pip_path, self.name).stdout
        return next((line.split(":", 1)[1].strip() for line in out.splitlines() if line.startswith("Version:")), "")

    @classmethod
    def check(cls, pip_path: str = "pip") -> Any:
        return cls.run_expect([0, 1], "%s check", pip_path)

    @classmethod
    def get_packages(cls, pip_path: str = "pip") -> dict[str, dict[str, str]]:
        out = cls.run_expect([0, 2], "%s list --no-index --format=json", pip_path)
        return {pkg["name"]: {"version": pkg["version"]} for pkg in json.loads(out.stdout or "[]")}

    @classmethod
    def get_outdated_packages(cls, pip_path: str = "pip") -> dict[str, dict[str, str]]:
        out = cls.run_expect([0, 2], "%s list -o --format=json", pip_path)
        return {
            pkg["name"]: {"current": pkg["version"], "latest": pkg["latest_version"]}
            for pkg in json.loads(out.stdout or "[]")
        }

    def __repr__(self) -> str:
        return f"<pip {self.name}>"
