"""host.group(name): quorvane's Group probe; the listings from Accounts."""

from __future__ import annotations

from quorvane.probes import Accounts
from quorvane.probes import Group as GroupProbe

from .base import Module, checked


class Group(Module):
    def __init__(self, name: str) -> None:
        self.name = name
        self._probe = GroupProbe(self.probes(), name)

    exists = property(lambda self: self._probe.exists())
    gid = property(lambda self: self._probe.gid())
    members = property(lambda self: self._probe.members())
    get_all_groups = checked(lambda self: Accounts(self.probes()).groups())
    get_local_groups = checked(lambda self: Accounts(self.probes()).local_groups())

    def __repr__(self) -> str:
        return f"<group {self.name}>"
