"""`ansible://PATTERN?inventory=PATH` connection strings, parsed without I/O."""

from __future__ import annotations

import os
import urllib.parse
from dataclasses import dataclass

from .errors import InventoryError

SCHEME = "ansible://"
# testinfra spells the parameter ansible_inventory.
_INVENTORY_KEYS = ("inventory", "ansible_inventory")


@dataclass(frozen=True)
class AnsibleTarget:
    pattern: str
    inventory: str | None  # None: Ansible's own default inventory (ansible.cfg)


def is_ansible(connection: str) -> bool:
    return connection.startswith(SCHEME)


def parse(connection: str) -> AnsibleTarget:
    """The pattern (percent-decoded; "all" when empty) and inventory of an
    `ansible://` string. The pattern ends at the first "?": write a regular
    expression's "?" as %3F."""
    rest = connection[len(SCHEME):]
    pattern, _, query = rest.partition("?")
    inventory = None
    for key, value in urllib.parse.parse_qsl(query, keep_blank_values=True, strict_parsing=bool(query)):
        if key not in _INVENTORY_KEYS:
            raise InventoryError(f"{connection}: unknown parameter {key!r} (inventory= names the inventory)")
        if not value:
            raise InventoryError(f"{connection}: {key}= names no inventory")
        inventory = os.path.expanduser(value)
    return AnsibleTarget(urllib.parse.unquote(pattern) or "all", inventory)


def format(host: str, inventory: str | None) -> str:
    """The connection string naming one inventory host."""
    text = SCHEME + urllib.parse.quote(host, safe="")
    return text if inventory is None else f"{text}?inventory={urllib.parse.quote(inventory, safe='/')}"
