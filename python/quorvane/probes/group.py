"""Group: a group of the host's user database, as `getent group NAME` prints it."""

from __future__ import annotations

from typing import NamedTuple

from ..probe import F, HostFace, Operation, Probe, checked_name, command, command_failed, parsed, probe_method

# getent's exit status for "no such key".
_NOT_FOUND = 2


class GroupEntry(NamedTuple):
    name: str
    gid: int
    members: list[str]


def parse_group_entry(output: str, name: str) -> GroupEntry | None:
    """The entry of `name` in getent's `name:password:gid:members` output, or
    None when there is none. getent takes an all-digit key for a GID, so an
    entry under another name is not this group."""
    for line in output.splitlines():
        fields = line.split(":")
        if len(fields) != 4 or fields[0] != name:
            continue
        try:
            gid = int(fields[2])
        except ValueError:
            raise ValueError(f"group {name!r} has a GID that is no number: {fields[2]!r}") from None
        members = [member for member in fields[3].split(",") if member]
        return GroupEntry(name, gid, members)
    return None


class Group(Probe[F]):
    """A group of the host's user database (files, LDAP, ... as NSS is set
    up), looked up with `getent group NAME`."""

    def __init__(self, host: HostFace[F], name: str) -> None:
        super().__init__(host)
        self.name = checked_name(name, "group name")

    def _entry(self, *, required: bool = False) -> Operation[GroupEntry | None]:
        """The group's entry; None when there is none, unless `required`: an
        answer that needs the group fails rather than reads as empty."""
        words = ("getent", "group", self.name)
        result = yield from command(*words)
        if result.rc not in (0, _NOT_FOUND):
            raise command_failed(words, result, f"getent group failed for {self.name!r}")
        # A number finds the group of that GID, which is not the group named so.
        entry = None if result.rc == _NOT_FOUND else parsed(words, result, lambda out: parse_group_entry(out, self.name))
        if entry is None and required:
            raise command_failed(words, result, f"getent group failed for {self.name!r}: no such group")
        return entry

    @probe_method
    def exists(self) -> Operation[bool]:
        """Whether the group exists: `getent group NAME`."""
        return (yield from self._entry()) is not None

    @probe_method
    def gid(self) -> Operation[int | None]:
        """The group's GID, or None when there is no such group."""
        entry = yield from self._entry()
        return None if entry is None else entry.gid

    @probe_method
    def members(self) -> Operation[list[str]]:
        """The names listed as the group's members (not the users having it
        as their primary group); OSError when there is no such group."""
        entry = yield from self._entry(required=True)
        return [] if entry is None else entry.members
