"""The two outputs of `quorvane facts`: a table for people, JSON for
programs."""

from __future__ import annotations

import dataclasses
import json
from collections.abc import Sequence
from typing import Any

from .definitions import Fact
from .gather import HostReport


def _plain(value: Any) -> Any:
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return dataclasses.asdict(value)
    if isinstance(value, (list, tuple)):
        return [_plain(item) for item in value]
    return value


def report_json(report: HostReport) -> dict[str, Any]:
    """{"host": ..., "facts": {...}, "unavailable": {key: reason}}, or
    {"host": ..., "error": {"type", "message", "notes"}}."""
    if report.error is not None:
        return {"host": report.connection, "error": dataclasses.asdict(report.error)}
    return {
        "host": report.connection,
        "facts": {key: _plain(value) for key, value in report.facts.items()},
        "unavailable": dict(report.unavailable),
    }


def reports_json(reports: Sequence[HostReport]) -> str:
    return json.dumps([report_json(report) for report in reports], indent=2, ensure_ascii=False) + "\n"


def _ssh_diagnostics(notes: Sequence[str]) -> list[str]:
    """What ssh said, from the notes; the full command and exit status are
    in the JSON."""
    lines: list[str] = []
    for note in notes:
        if note.startswith("stderr:"):
            lines += [line.strip() for line in note.removeprefix("stderr:").splitlines() if line.strip()]
    return lines


def report_table(report: HostReport, facts: Sequence[Fact]) -> str:
    """The host's connection string, then one aligned line per fact."""
    width = max(len(label) for label in [fact.label for fact in facts] + ["error"]) + 2
    lines = [report.connection]

    def add(label: str, text: str) -> None:
        first, *rest = text.splitlines() or [""]
        lines.append(f"  {label:<{width}}{first}")
        lines.extend(f"  {'':<{width}}{line}" for line in rest)

    if report.error is not None:
        add("error", "\n".join([report.error.message, *_ssh_diagnostics(report.error.notes)]))
    else:
        for fact in facts:
            if fact.key in report.facts:
                add(fact.label, fact.show(report.facts[fact.key]))
            elif fact.key in report.unavailable:
                add(fact.label, f"unavailable: {report.unavailable[fact.key]}")
    return "\n".join(lines) + "\n"


def reports_table(reports: Sequence[HostReport], facts: Sequence[Fact]) -> str:
    return "\n".join(report_table(report, facts) for report in reports)
