"""Ansible inventories as hosts: `ansible://PATTERN?inventory=PATH`.

Ansible answers everything an inventory means: the hosts a pattern names, in
its order (`ansible --list-hosts`), and each host's merged variables
(`ansible-inventory --list`), so that its precedence, inventory plugins and
vault hold. `hostvars` maps those variables to a plan (pure); `open_host`
opens the plan: SSH hosts through a generated client configuration holding
the inventory's options, containers and the local host through their own
connection strings."""

from __future__ import annotations

import os
import shutil
import threading
from collections.abc import Callable, Mapping, Sequence
from typing import Any

from . import strings, tools
from .errors import InventoryError
from .hostvars import HONOURED, IMPLICIT_LOCALHOST, Defaults, Plan, alias, plan_for, vaulted
from .ssh_args import quote
from .strings import AnsibleTarget, is_ansible

__all__ = [
    "AnsibleTarget",
    "Defaults",
    "InventoryError",
    "Plan",
    "decrypted",
    "hosts",
    "is_ansible",
    "parse",
    "plan",
    "source",
]


def source(inventory: str | os.PathLike[str] | None) -> str | None:
    """An inventory as Ansible is given it: absolute, so that it means the
    same from every process; it must exist. None: Ansible's default."""
    if inventory is None:
        return None
    path = os.path.abspath(os.path.expanduser(os.fspath(inventory)))
    if not os.path.exists(path):
        raise InventoryError(f"no Ansible inventory at {path}")
    return path


def parse(connection: str) -> AnsibleTarget:
    target = strings.parse(connection)
    return AnsibleTarget(target.pattern, source(target.inventory))


def hosts(patterns: Sequence[str], inventory: str | None) -> tuple[str, ...]:
    """The inventory hosts each of `patterns` names, as Ansible resolves that
    pattern, in Ansible's order: the first pattern's hosts, then the next
    one's that are new (a list joined by commas, as Ansible reads one)."""
    inventory = source(inventory)
    # Started together: each program takes a while to start.
    listed = tools.listing(inventory)
    matched = [tools.matching(inventory, pattern) for pattern in patterns or ("all",)]
    tools.defaults()
    names: dict[str, None] = {}
    for future in matched:
        found: tuple[str, ...] = tools.result(future)
        names.update(dict.fromkeys(found))
    tools.result(listed)
    return tuple(names)


def plan(host: str, inventory: str | None) -> Plan:
    """How to open the inventory host `host` (a host name, not a pattern)."""
    inventory = source(inventory)
    listed, config = tools.listing(inventory), tools.defaults()
    variables = tools.result(listed).hostvars.get(host)
    if variables is None:
        if host not in IMPLICIT_LOCALHOST:
            raise InventoryError(f"{host!r} is not a host of the Ansible inventory {inventory or '(default)'}")
        variables = {}
    return plan_for(host, _decrypted(variables), tools.result(config))


def _decrypted(variables: Mapping[str, Any]) -> dict[str, Any]:
    """The variables with the honoured ones decrypted."""
    return decrypted(variables, HONOURED)


def decrypted(variables: Mapping[str, Any], names: Sequence[str] | None = None) -> dict[str, Any]:
    """`variables` with the inline-vaulted values of `names` (all when None),
    nested ones too, decrypted by ansible-vault with the user's vault
    settings. (Values of whole encrypted files arrive in the clear.)"""
    chosen = [name for name in (variables if names is None else names) if name in variables]
    # Every ciphertext's ansible-vault starts before the first is waited for.
    for name in chosen:
        _plain(variables[name], tools.decrypt)
    readable = dict(variables)
    for name in chosen:
        try:
            readable[name] = _plain(variables[name], lambda cipher: tools.result(tools.decrypt(cipher)))
        except InventoryError as error:
            raise InventoryError(f"cannot decrypt the vaulted variable {name}: {error} (set "
                                 "ANSIBLE_VAULT_PASSWORD_FILE or vault_password_file in ansible.cfg)") from None
    return readable


def _plain(value: Any, decrypt: Callable[[str], Any]) -> Any:
    """`value` with each vaulted value inside it replaced by decrypt(ciphertext)."""
    cipher = vaulted(value)
    if cipher is not None:
        return decrypt(cipher)
    if isinstance(value, Mapping):
        return {key: _plain(item, decrypt) for key, item in value.items()}
    if isinstance(value, list):
        return [_plain(item, decrypt) for item in value]
    return value


# Characters that make a word an Ansible pattern rather than a plain name.
_PATTERN_CHARACTERS = frozenset("*?[]~:,!&")


def single(target: AnsibleTarget, connection: str) -> str:
    """The one host an `ansible://` connection string names."""
    listing = tools.result(tools.listing(target.inventory))
    name = target.pattern
    # A host's plain name (no pattern character, not also a group's) names
    # that host to Ansible: answered from the listing, without starting
    # ansible once per host of a session.
    if name in listing.hostvars and name not in listing.groups and not _PATTERN_CHARACTERS & set(name):
        return name
    names = hosts([target.pattern], target.inventory)
    if len(names) != 1:
        listed = ", ".join(names[:20]) + (", ..." if len(names) > 20 else "") if names else "no host"
        raise ValueError(f"{connection}: the pattern {target.pattern!r} must name one inventory host; "
                         f"it matches {len(names)} ({listed})")
    return names[0]


_destinations_lock = threading.Lock()
_destinations: dict[str, Plan] = {}


def claim(plan: Plan) -> Plan:
    """Hosts are cached per connection string: two different plans under one
    ssh destination (one name in two inventories) get distinct destinations."""
    if not plan.connection.startswith("ssh://"):
        return plan
    with _destinations_lock:
        held = _destinations.setdefault(plan.connection, plan)
        if held == plan:
            return plan
        key = alias(f"{plan.host}\0{plan.ssh_options}\0{plan.ssh_config_file}\0{plan.become}")
        options = plan.ssh_options
        if not any(option.startswith("HostName ") for option in options):
            options = (f"HostName {quote(plan.host, tokens=True)}", *options)
        moved = Plan(plan.host, f"ssh://{key}", options, plan.ssh_config_file, plan.become, plan.python,
                     plan.engine_executable)
        return _destinations.setdefault(moved.connection, moved)


def check_engine(plan: Plan) -> None:
    """An engine program other than the one on PATH cannot be honoured."""
    wanted = plan.engine_executable
    if wanted is None:
        return
    engine = plan.connection.partition("://")[0]
    found, given = shutil.which(engine), shutil.which(wanted)
    if given is None or found is None or os.path.realpath(found) != os.path.realpath(given):
        raise InventoryError(f"Ansible inventory host {plan.host!r}: ansible_{engine}_executable: {wanted!r} "
                             f"is not the {engine} on PATH ({found}), which is what quorvane runs")
