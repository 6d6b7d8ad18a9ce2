"""host.process: quorvane's ProcessTable probe, records as attribute dicts,
filtered by any ps field."""

from __future__ import annotations

from typing import Any

from quorvane.probes import ProcessTable

from .base import InstanceModule, asserted

# Always asked besides the fields filtered on.
_BASE = {"pid", "comm", "pcpu", "pmem"}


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
        table = ProcessTable(self._module.probes())
        fresh = asserted(lambda: table.record(self["pid"], [key]))
        # A pid reused by another process since the listing is not this one.
        if fresh is None or fresh["lstart"] != self["lstart"]:
            now = None if fresh is None else fresh["lstart"]
            raise RuntimeError(f"Process with pid {self['pid']} start time changed from {self['lstart']} to {now}")
        return fresh[key]

    def __repr__(self) -> str:
        return f"<process {self['comm']} (pid={self['pid']})>"


class Process(InstanceModule):
    def filter(self, **filters: Any) -> list[ProcessRecord]:
        fields = sorted(_BASE | set(filters))
        records = asserted(lambda: ProcessTable(self.probes()).records(fields))
        return [
            ProcessRecord(record, self)
            for record in records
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
