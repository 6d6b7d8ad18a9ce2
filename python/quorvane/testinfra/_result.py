"""Command results shaped as testinfra's: properties, bytes twins."""

from __future__ import annotations

from dataclasses import dataclass, field


@dataclass(frozen=True)
class CommandResult:
    """What a command gave: `rc` (also `exit_status`), `stdout`, `stderr`,
    their bytes twins, `succeeded`, `failed`, and the `command` line run.

    `stdout`/`stderr` are the bytes decoded in the host's encoding (ASCII
    first, as testinfra does); `stdout_bytes`/`stderr_bytes` are the bytes the
    program wrote, or the text encoded when no bytes were kept."""

    exit_status: int
    command: str
    stdout: str
    stderr: str
    raw_stdout: bytes | None = field(default=None, repr=False)
    raw_stderr: bytes | None = field(default=None, repr=False)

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
        if self.raw_stdout is not None:
            return self.raw_stdout
        return self.stdout.encode("utf-8", "surrogateescape")

    @property
    def stderr_bytes(self) -> bytes:
        if self.raw_stderr is not None:
            return self.raw_stderr
        return self.stderr.encode("utf-8", "surrogateescape")
