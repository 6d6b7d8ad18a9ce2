"""ProcessTable: any `ps` field of every process, or of one (the native
Process probe reads a fixed few)."""

from __future__ import annotations

import re
from collections.abc import Sequence

from ..probe import F, HostFace, Operation, Probe, command, command_failed, expect, parsed, probe_method

# Fields ps prints last, as they hold blanks: lstart's five words, then args.
LAST = ("lstart", "args")
_FIELD = re.compile(r"[a-z][a-z0-9_]*")
# The width asked for every other field, so that none is cut.
_WIDTH = 50


def number_or_text(value: str) -> int | float | str:
    for kind in (int, float):
        try:
            return kind(value)
        except ValueError:
            pass
    return value


def parse_ps(output: str, fields: Sequence[str]) -> list[dict[str, int | float | str]]:
    """Records of `ps -o F1:50,...,lstart,args` output (its header line
    skipped), numbers as int or float:

          PID COMMAND  ...  LSTART                   COMMAND
            1 systemd  ...  Mon Dec 14 03:00:00 2026 /sbin/init splash

    `fields` first, one word each, then lstart (five words), then args
    (the rest of the line)."""
    records = []
    lines = output.splitlines()[1:]
    for line in lines:
        words = line.split()
        if len(words) < len(fields) + 5:
            raise ValueError(f"ps printed a short line: {line.strip()!r}")
        record = {field: number_or_text(word) for field, word in zip(fields, words)}
        record["lstart"] = " ".join(words[len(fields) : len(fields) + 5])
        record["args"] = " ".join(words[len(fields) + 5 :])
        records.append(record)
    return records


def format_option(fields: Sequence[str]) -> str:
    """ps's -o value for `fields` (lstart and args appended last)."""
    for field in fields:
        if not _FIELD.fullmatch(field):
            raise ValueError(f"not a ps field name: {field!r}")
    return ",".join([*(f"{field}:{_WIDTH}" for field in fields if field not in LAST), *LAST])


class ProcessTable(Probe[F]):
    """The host's processes, as `ps -ww` shows them, with the fields asked
    for (ps's names: "pid", "ppid", "euid", "user", "comm", "pcpu", ...)."""

    def __init__(self, host: HostFace[F]) -> None:
        super().__init__(host)

    @probe_method
    def records(self, fields: Sequence[str]) -> Operation[list[dict[str, int | float | str]]]:
        """A record of each process: `fields`, lstart and args (`ps -A -ww
        -o FIELD:50,...,lstart,args`)."""
        asked = [field for field in fields if field not in LAST]
        words = ("ps", "-A", "-ww", "-o", format_option(asked))
        result = yield from expect(words, message="ps could not list the processes")
        return parsed(words, result, lambda output: parse_ps(output, asked))

    @probe_method
    def record(self, pid: int, fields: Sequence[str]) -> Operation[dict[str, int | float | str] | None]:
        """The record of the process `pid` (`ps -ww -p PID -o ...`), None
        when there is no such process."""
        if type(pid) is not int or pid < 1:
            raise ValueError(f"a pid is a positive int, not {pid!r}")
        asked = [field for field in fields if field not in LAST]
        words = ("ps", "-ww", "-p", str(pid), "-o", format_option(asked))
        result = yield from command(*words)
        # ps exits 1, after its header, when no process has the pid; with a
        # complaint, when it refuses the fields.
        if result.rc not in (0, 1) or (result.rc == 1 and result.stderr.strip()):
            raise command_failed(words, result, f"ps failed for pid {pid}")
        found = parsed(words, result, lambda output: parse_ps(output, asked))
        return found[0] if found else None
