"""`AnsibleRunner(inventory).get_hosts(pattern)`, as Molecule's older test
templates call it from `testinfra.utils.ansible_runner`: change that import
to `quorvane.testinfra.utils.ansible_runner`.

Hosts come from Ansible itself (`ansible --list-hosts`), in its order, and
variables from `ansible-inventory --list`; modules run through `ansible`
itself."""

from __future__ import annotations

from typing import Any

from quorvane import _ansible
from quorvane._ansible import adhoc, tools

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
        them, vaulted ones decrypted, with `inventory_hostname`,
        `group_names` and `groups` as testinfra adds them: every group by
        name, sorted, with its hosts and its children's."""
        listing = tools.result(tools.listing(_ansible.source(self.inventory_file)))
        if host not in listing.hostvars:
            raise KeyError(f"{host!r} is not a host of the inventory {self.inventory_file}")
        groups = {name: sorted(listing.members(name)) for name in sorted(listing.groups)}
        variables = _ansible.decrypted(listing.hostvars[host])
        variables.setdefault("inventory_hostname", host)
        variables.setdefault("group_names", [name for name, members in groups.items() if host in members])
        variables.setdefault("groups", groups)
        return variables

    def options_to_cli(self, options: dict[str, Any]) -> tuple[str, list[str]]:
        """`options` as testinfra writes them into its command line: flags
        with a `%s` for each value, and the values."""
        flags = adhoc.option_flags(options)
        cli = " ".join(flag if value is None else f"{flag} %s" for flag, value in flags)
        return cli, [value for _, value in flags if value is not None]

    def run_module(self, host: str, module_name: str, module_args: Any, get_encoding: Any = None,
                   **options: Any) -> Any:
        """The result of `module_name` run on `host` by `ansible`
        (`get_encoding` is testinfra's, unused: results are read as JSON)."""
        return adhoc.run(host, module_name, module_args, _ansible.source(self.inventory_file), **options)
