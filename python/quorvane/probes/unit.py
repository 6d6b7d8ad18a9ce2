"""Unit: a systemd unit, as `systemctl show` describes it."""

from __future__ import annotations

from ..probe import F, HostFace, Operation, Probe, checked_name, command, command_failed, probe_method

# ActiveState values `systemctl is-active` counts as active.
_ACTIVE = frozenset({"active", "reloading", "refreshing"})
# UnitFileState values of a unit that starts because it was enabled; "static",
# "indirect", "generated" and "alias" units are not enabled themselves.
_ENABLED = frozenset({"enabled", "enabled-runtime"})


def parse_properties(output: str) -> dict[str, str]:
    """`systemctl show` output: one KEY=VALUE line per property (the value
    may hold "=" itself)."""
    properties: dict[str, str] = {}
    for line in output.splitlines():
        key, equals, value = line.partition("=")
        if equals and key:
            properties[key] = value
    return properties


class Unit(Probe[F]):
    """A systemd unit of the system manager, or with `user=True` of the
    user's own (`systemctl --user`). A name without a suffix means the
    ".service" unit, as systemctl reads it."""

    def __init__(self, host: HostFace[F], name: str, *, user: bool = False) -> None:
        super().__init__(host)
        self.name = checked_name(name, "unit name")
        if not isinstance(user, bool):
            raise TypeError(f"user must be a bool, not {type(user).__name__}")
        self.user = user

    def _show(self, *properties: str) -> Operation[dict[str, str]]:
        words = ("systemctl", *(("--user",) if self.user else ()), "show")
        if properties:
            words += ("--property=" + ",".join(properties),)
        words += (self.name,)
        result = yield from command(*words)
        if result.rc != 0:
            raise command_failed(words, result, f"systemctl show failed for {self.name!r}")
        shown = parse_properties(result.stdout)
        missing = [name for name in properties if name not in shown]
        if missing:
            raise command_failed(words, result, f"systemctl show gave no {', '.join(missing)} for {self.name!r}")
        return shown

    @probe_method
    def exists(self) -> Operation[bool]:
        """Whether systemd knows the unit (its LoadState is not "not-found");
        a masked unit exists."""
        shown = yield from self._show("LoadState")
        return shown["LoadState"] != "not-found"

    @probe_method
    def is_active(self) -> Operation[bool]:
        """Whether the unit is active (or reloading), as `systemctl
        is-active` counts it: its ActiveState."""
        shown = yield from self._show("ActiveState")
        return shown["ActiveState"] in _ACTIVE

    @probe_method
    def is_enabled(self) -> Operation[bool]:
        """Whether the unit is enabled (UnitFileState "enabled" or
        "enabled-runtime"); static, indirect and masked units are not."""
        shown = yield from self._show("UnitFileState")
        return shown["UnitFileState"] in _ENABLED

    @probe_method
    def is_masked(self) -> Operation[bool]:
        """Whether the unit is masked, for good or until the next boot."""
        shown = yield from self._show("LoadState", "UnitFileState")
        return shown["LoadState"] == "masked" or shown["UnitFileState"].startswith("masked")

    @probe_method
    def state(self) -> Operation[dict[str, str]]:
        """Every property `systemctl show NAME` prints, as text."""
        return (yield from self._show())
