"""IptablesRules: the rules of one netfilter table (and chain), as `iptables
-S` (or `ip6tables -S`) prints them."""

from __future__ import annotations

import re

from ..probe import F, HostFace, Operation, Probe, checked_name, expect, parsed, probe_method

TOOLS = {4: "iptables", 6: "ip6tables"}
# `-w SECONDS` (wait that long for the xtables lock) came with iptables 1.6;
# older releases refuse it with status 2.
_WAIT_SINCE = (1, 6)
_WAIT_SECONDS = "90"


def parse_version(output: str) -> tuple[int, ...]:
    """The release of `iptables --version`: "iptables v1.8.9 (nf_tables)"
    -> (1, 8, 9)."""
    match = re.search(r"\bv(\d+(?:\.\d+)*)", output)
    if match is None:
        raise ValueError(f"no version in {output.strip()!r}")
    return tuple(int(part) for part in match.group(1).split("."))


def parse_rules(output: str) -> list[str]:
    """The lines of `-S` output, each a rule as iptables would take it back
    ("-P INPUT ACCEPT", "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT")."""
    return [line for line in output.splitlines() if line.strip()]


class IptablesRules(Probe[F]):
    """The rules of `table` ("filter", "nat", ...), or of its `chain` alone,
    for IPv4 (`version=4`, iptables) or IPv6 (`version=6`, ip6tables).
    Reading them needs root (CAP_NET_ADMIN)."""

    def __init__(self, host: HostFace[F], table: str = "filter", chain: str | None = None, version: int = 4) -> None:
        super().__init__(host)
        if version not in TOOLS:
            raise ValueError(f"version must be 4 or 6, not {version!r}")
        self.table = checked_name(table, "table")
        self.chain = None if chain is None else checked_name(chain, "chain")
        self.version = version

    def _detect_wait(self) -> Operation[bool]:
        words = (TOOLS[self.version], "--version")
        result = yield from expect(words)
        return parsed(words, result, parse_version) >= _WAIT_SINCE

    @probe_method
    def waits_for_lock(self) -> Operation[bool]:
        """Whether the tool takes `-w SECONDS`, so that a read waits for a
        concurrent change instead of failing; found once per host."""
        return (yield from self._waits())

    def _waits(self) -> Operation[bool]:
        return (yield from self.remember(("iptables", "wait", self.version), self._detect_wait))

    @probe_method
    def rules(self) -> Operation[list[str]]:
        """The rules as `-S` prints them, policies first; OSError when the
        tool fails (no such table or chain, no right)."""
        wait = yield from self._waits()
        words = (
            TOOLS[self.version],
            *(("-w", _WAIT_SECONDS) if wait else ()),
            "-t", self.table,
            "-S",
            *(() if self.chain is None else (self.chain,)),
        )
        result = yield from expect(words, message=f"{words[0]} could not list table {self.table!r}")
        return parse_rules(result.stdout)
