"""host.ansible: Ansible modules run on the host, for hosts reached through
an Ansible inventory. quorvane runs no Ansible module; a host's inventory
variables are answered."""

from __future__ import annotations

from typing import Any

from .base import InstanceModule

_ONLY = "Ansible module is only available with ansible connection backend"


class AnsibleException(Exception):
    """An Ansible module failed; `result` is its answer."""

    def __init__(self, result: dict[str, Any]) -> None:
        self.result = result
        super().__init__(f"Unexpected error: {result}")


class Ansible(InstanceModule):
    AnsibleException = AnsibleException

    def __call__(self, module_name: str, module_args: Any = None, check: bool = True, become: bool = False, **kwargs: Any) -> Any:
        raise RuntimeError(self._refusal())

    def get_variables(self) -> Any:
        backend = self._host.backend
        if not backend.HAS_RUN_ANSIBLE:
            raise RuntimeError(_ONLY)
        from ..utils.ansible_runner import AnsibleRunner

        return AnsibleRunner.get_runner(backend.ansible_inventory).get_variables(backend.inventory_host)

    def _refusal(self) -> str:
        if self._host.backend.HAS_RUN_ANSIBLE:
            return "running Ansible modules (host.ansible) is not supported by quorvane's testinfra-compatible host"
        return _ONLY

    def __repr__(self) -> str:
        return "<ansible>"
