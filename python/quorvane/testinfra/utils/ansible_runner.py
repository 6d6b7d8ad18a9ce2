"""`AnsibleRunner(inventory).get_hosts(pattern)`, as Molecule's older test
templates call it from `testinfra.utils.ansible_runner`: change that import
to `quorvane.testinfra.utils.ansible_runner`.

Hosts come from Ansible itself (`ansible --list-hosts`), in its order, and
variables from `ansible-inventory --list`. Running Ansible modules is not
part of it."""

from __future__ import annotations

from typing import Any

from quorvane import _ansible
from quorvane._ansible import tools

from ..backend import NotSupported

__all__ = ["AnsibleRunner"]


class AnsibleRunner:
    _runners: dict[str | None, AnsibleRunner] = {}

    def __init__(self, inventory_file: str | None = None) -> None:
        self.inventory_file = inventory_file

    @classmethod
    def get_runner(cls, inventory: str | None) -> AnsibleRunner:
        return cls._runners.setdefault(inventory, cls(inventory))

    def get_hosts(self, pattern: str = "all") -> list[str]:
        """The inventory hosts `pattern` names, as Ansible resolves it."""
        return list(_ansible.hosts([pattern], self.inventory_file))

    def get_host(self, host: str, **kwargs: Any) -> Any:
        from ..host import Host
        from ..backend import AnsibleBackend

        return Host(AnsibleBackend(host, ansible_inventory=self.inventory_file))

    def get_variables(self, host: str) -> dict[str, Any]:
        """The host's merged variables as `ansible-inventory --list` gives
        them (vaulted ones still encrypted), with `inventory_hostname`,
        `group_names` and `groups` as testinfra adds them: every group by
        name, sorted, with its hosts and its children's."""
        listing = tools.result(tools.listing(_ansible.source(self.inventory_file)))
        if host not in listing.hostvars:
            raise KeyError(f"{host!r} is not a host of the inventory {self.inventory_file}")
        groups = {name: sorted(listing.members(name)) for name in sorted(listing.groups)}
        variables = dict(listing.hostvars[host])
        variables.setdefault("inventory_hostname", host)
        variables.setdefault("group_names", [name for name, members in groups.items() if host in members])
        variables.setdefault("groups", groups)
        return variables

    def run_module(self, host: str, module_name: str, module_args: Any, **kwargs: Any) -> Any:
        raise NotSupported(f"running Ansible modules is not supported by quorvane's testinfra-compatible "
                           f"host (inventory {self.inventory_file}, host {host!r}, module {module_name!r})")
