"""`AnsibleRunner(inventory).get_hosts(pattern)`, as Molecule's older test
templates call it from `testinfra.utils.ansible_runner`: change that import
to `quorvane.testinfra.utils.ansible_runner`.

quorvane reads Ansible inventories not yet: the class and its methods exist
and say so."""

from __future__ import annotations

from typing import Any

from ..backend import NotSupported

__all__ = ["AnsibleRunner"]

_NOT_YET = "Ansible inventories are not supported yet by quorvane's testinfra-compatible host"


class AnsibleRunner:
    _runners: dict[str | None, AnsibleRunner] = {}

    def __init__(self, inventory_file: str | None = None) -> None:
        self.inventory_file = inventory_file

    @classmethod
    def get_runner(cls, inventory: str | None) -> AnsibleRunner:
        return cls._runners.setdefault(inventory, cls(inventory))

    def get_hosts(self, pattern: str = "all") -> list[str]:
        raise NotSupported(f"{_NOT_YET} (inventory {self.inventory_file}, pattern {pattern!r})")

    def get_host(self, host: str, **kwargs: Any) -> Any:
        raise NotSupported(f"{_NOT_YET} (inventory {self.inventory_file}, host {host!r})")

    def get_variables(self, host: str) -> dict[str, Any]:
        raise NotSupported(f"{_NOT_YET} (inventory {self.inventory_file}, host {host!r})")

    def run_module(self, host: str, module_name: str, module_args: Any, **kwargs: Any) -> Any:
        raise NotSupported(f"{_NOT_YET} (inventory {self.inventory_file}, host {host!r})")
