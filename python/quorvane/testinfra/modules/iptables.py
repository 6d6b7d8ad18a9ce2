"""host.iptables.rules(table, chain, version): quorvane's IptablesRules probe."""

from __future__ import annotations

from quorvane.probes import IptablesRules

from .base import InstanceModule, failures_as


class Iptables(InstanceModule):
    def rules(self, table: str = "filter", chain: str | None = None, version: int = 4) -> list[str]:
        if version not in (4, 6):
            raise RuntimeError(f"Invalid version: {version}")
        # A failing iptables is check_output's AssertionError in testinfra;
        # callers match its text ("Perhaps ip6tables or your kernel needs to
        # be upgraded"), which the probe's stderr note carries.
        with failures_as(AssertionError):
            rules: list[str] = IptablesRules(self.probes(), table, chain, version).rules()
        return rules

    # Whether iptables takes -w, as testinfra learns it; the probe finds it
    # from iptables' release, once per host.
    _has_w_argument = property(lambda self: IptablesRules(self.probes()).waits_for_lock())

    def __repr__(self) -> str:
        return "<iptables>"
