"""host.process: `ps` records as attribute dicts, filtered by any ps field."""

from __future__ import annotations

from typing import Any

from .base import InstanceModule

# Always asked; lstart and args hold blanks, so they come last.
_BASE = {"pid", "comm", "pcpu", "pmem"}


def number_or_text(value: str) -> Any:
    for kind in (int, float):
        try:
            return kind(value)
        except ValueError:
            pass
    return value


def parse_ps(output: str, fields: list[str]) -> list[dict[str, Any]]:
    """Records of `ps -o F1:50,...,lstart,args` output (header skipped):
    `fields` first, then lstart (five words), then args."""
    records = []
    for line in output.splitlines()[1:]:
        words = line.split()
        record = {field: number_or_text(word) for field, word in zip(fields, words)}
        record["lstart"] = " ".join(words[len(fields) : len(fields) + 5])
        record["args"] = " ".join(words[len(fields) + 5 :])
        records.append(record)
    return records


class ProcessRecord(dict):  # type: ignore[type-arg]
    """One process: its fields as keys and as attributes; a field not asked
    for is asked of ps for this pid when read."""

    def __init__(self, record: dict[str, Any], module: Process) -> None:
        super().__init__(record)
        self._module = module

    def __getattr__(self, key: str) -> Any:
        try:
            return self[key]
        except KeyError:
            pass
        [fresh] = parse_ps(self._module.check_output("ps -ww -p %s -o %s:50,lstart,args", str(self["pid"]), key), [key])
        if fresh["lstart"] != self["lstart"]:
            raise RuntimeError(f"Process with pid {self['pid']} start time changed from {self['lstart']} to {fresh['lstart']}")
        return fresh[key]

    def __repr__(self) -> str:
        return f"<process {self['comm']} (pid={self['pid']})>"


class Process(InstanceModule):
    def filter(self, **filters: Any) -> list[ProcessRecord]:
        fields = sorted((_BASE | set(filters)) - {"lstart", "args"})
        out = self.check_output("ps -Aww -o %s", ":50,".join([*fields, "lstart", "args"]))
        return [
            ProcessRecord(record, self)
            for record in parse_ps(out, fields)
            if all(str(record[key]) == str(value) for key, value in filters.items())
        ]

    def get(self, **filters: Any) -> ProcessRecord:
        matches = self.filter(**filters)
        if not matches:
            raise RuntimeError("No process found")
        if len(matches) > 1:
            raise RuntimeError(f"Multiple process found: {matches}")
        return matches[0]

    def __repr__(self) -> str:
        return "<process>"
