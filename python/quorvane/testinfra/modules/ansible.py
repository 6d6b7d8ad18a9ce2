"""host.ansible: Ansible modules run on the host by Ansible itself, for
hosts reached through an Ansible inventory, and the host's inventory
variables."""

from __future__ import annotations

import pprint
from typing import Any

from .base import InstanceModule

_ONLY = "Ansible module is only available with ansible connection backend"


class AnsibleException(Exception):
    """An Ansible module failed (or its host was unreachable); `result` is
    its answer."""

    def __init__(self, result: dict[str, Any]) -> None:
        self.result = result
        super().__init__(f"Unexpected error: {pprint.pformat(result)}")


class Ansible(InstanceModule):
    """`host.ansible(module, args, check=True, become=False, **options)`:
    the module's result. Check mode is on unless check=False; the options
    are Ansible's own (become_method, become_user, diff, extra_vars,
    one_line, user, verbose)."""

    AnsibleException = AnsibleException

    def __call__(self, module_name: str, module_args: Any = None, check: bool = True, become: bool = False,
                 **kwargs: Any) -> Any:
        backend = self._needs_ansible()
        result = backend.run_ansible(module_name, module_args, check=check, become=become, **kwargs)
        # An unreachable host answers no "failed": it fails all the same.
        if result.get("failed", False) or result.get("unreachable", False):
            raise AnsibleException(result)
        return result

    def get_variables(self) -> Any:
        backend = self._needs_ansible()
        from ..utils.ansible_runner import AnsibleRunner

        return AnsibleRunner.get_runner(backend.ansible_inventory).get_variables(backend.inventory_host)

    def _needs_ansible(self) -> Any:
        backend = self._host.backend
        if not backend.HAS_RUN_ANSIBLE:
            raise RuntimeError(_ONLY)
        return backend

    def __repr__(self) -> str:
        return "<ansible>"
