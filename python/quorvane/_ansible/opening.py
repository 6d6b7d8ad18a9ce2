"""Opening an inventory host's plan: the one place where a plan meets a
connection."""

from __future__ import annotations

import inspect
from typing import TYPE_CHECKING, Any

from .._become import Become
from .._ssh_config import generated_config
from . import check_engine, claim, parse, plan, single
from .errors import InventoryError
from .hostvars import Plan

if TYPE_CHECKING:
    from .._host import Host


def open_host(
    connection: str,
    ssh_config: str | None,
    *,
    connect_timeout: float | None,
    mux: str,
    command_timeout: float | None,
) -> Host:
    """The host of an `ansible://` string naming one inventory host."""
    target = parse(connection)
    chosen = claim(plan(single(target, connection), target.inventory))
    check_engine(chosen)
    config = ssh_config
    if chosen.connection.startswith("ssh://"):
        config = generated_config(chosen.ssh_config_file or ssh_config, connect_timeout, chosen.ssh_options)
    return connect_with(chosen, config, mux=mux, command_timeout=command_timeout)


def connect_with(chosen: Plan, config: str | None, *, mux: str, command_timeout: float | None) -> Host:
    """`quorvane.connect` of the plan's connection string, with its
    privileges when the inventory asks for them."""
    import quorvane

    extra: dict[str, Any] = {}
    if chosen.become is not None:
        if not _connect_takes_become():
            raise InventoryError(
                f"Ansible inventory host {chosen.host!r}: ansible_become is set, and this quorvane cannot "
                "run commands with another user's privileges yet"
            )
        extra["become"] = chosen.become
    host = quorvane.connect(chosen.connection, config, connect_timeout=None, mux=mux,
                            command_timeout=command_timeout, **extra)
    if chosen.python is not None:
        host.python = chosen.python
    return host


def _connect_takes_become() -> bool:
    import quorvane

    return "become" in inspect.signature(quorvane.connect).parameters


__all__ = ["Become", "connect_with", "open_host"]
