"""host.group(name): quorvane's Group probe."""

from __future__ import annotations

from quorvane.probes import Group as GroupProbe

from .base import Module


class Group(Module):
    def __init__(self, name: str) -> None:
        self.name = name
        self._probe = GroupProbe(self.probes(), name)

    exists = property(lambda self: self._probe.exists())
    gid = property(lambda self: self._probe.gid())
    members = property(lambda self: self._probe.members())
    get_all_groups = property(lambda self: [line.split(":")[0] for line in self.check_output("getent group").splitlines()])
    get_local_groups = property(lambda self: [line.split(":")[0] for line in self.check_output("cat /etc/group").splitlines() if line and not line.startswith("#")])

    def __repr__(self) -> str:
        return f"<group {self.name}>"
