"""The one error an inventory host raises when it cannot be opened as written."""

from __future__ import annotations


class InventoryError(ValueError):
    """An inventory, pattern or host variable quorvane cannot honour; the
    message names the host and the variable when there is one."""


def refused(host: str, variable: str, why: str) -> InventoryError:
    return InventoryError(f"Ansible inventory host {host!r}: {variable}: {why}")
