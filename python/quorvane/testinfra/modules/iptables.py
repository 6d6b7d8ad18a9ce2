"""host.iptables.rules(table, chain, version): `iptables -S` lines."""

from __future__ import annotations

from .base import InstanceModule


class Iptables(InstanceModule):
    def __init__(self) -> None:
        # Whether iptables takes -w (wait for the xtables lock): learnt from
        # the first call, as iptables older than 1.6 refuse it.
        self._has_w_argument: bool | None = None

    def _command(self, version: int) -> str:
        if version not in (4, 6):
            raise RuntimeError(f"Invalid version: {version}")
        tool = "iptables" if version == 4 else "ip6tables"
        return tool if self._has_w_argument is False else f"{tool} -w 90"

    def rules(self, table: str = "filter", chain: str | None = None, version: int = 4) -> list[str]:
        line = "%s -t %%s -S" % self._command(version)
        args = [table] if chain is None else [table, chain]
        if chain is not None:
            line += " %s"
        if self._has_w_argument is None:
            result = self.run_expect([0, 2], line, *args)
            if result.rc == 2:
                self._has_w_argument = False
                return self.rules(table, chain, version)
            self._has_w_argument = True
            return str(result.stdout).rstrip("\r\n").splitlines()
        return str(self.check_output(line, *args)).splitlines()

    def __repr__(self) -> str:
        return "<iptables>"
