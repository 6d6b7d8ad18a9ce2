"""Command results shaped as testinfra's: properties, bytes twins."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class CommandResult:
    """What a command gave: `rc` (also `exit_status`), `stdout`, `stderr`,
    their bytes twins, `succeeded`, `failed`, and the `command` line run.

    The engine reads output as UTF-8 (invalid bytes become U+FFFD), so
    `stdout_bytes` is that text encoded again, not the raw bytes."""

    exit_status: int
    command: str
    stdout: str
    stderr: str

    @property
    def rc(self) -> int:
        return self.exit_status

    @property
    def succeeded(self) -> bool:
        return self.exit_status == 0

    @property
    def failed(self) -> bool:
        return self.exit_status != 0

    @property
    def stdout_bytes(self) -> bytes:
        return self.stdout.encode("utf-8", "surrogateescape")

    @property
    def stderr_bytes(self) -> bytes:
        return self.stderr.encode("utf-8", "surrogateescape")
