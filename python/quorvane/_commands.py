"""The command helpers of both host faces, each one operation: the check of a
command's exit status and what it printed."""

from __future__ import annotations

import shlex
from collections.abc import Iterable, Sequence

import _quorvane

from ._operation import Operation, TimedCommand


class CommandFailed(AssertionError):
    """A command exited with a status the caller did not expect. `result`
    holds its `CommandResult`."""

    __module__ = "quorvane"

    def __init__(self, result: _quorvane.CommandResult, expected: Iterable[int], words: Sequence[str]) -> None:
        codes = sorted(set(expected))
        wanted = f"{codes[0]}" if len(codes) == 1 else f"one of {codes}"
        message = f"command exited with status {result.rc}, expected {wanted}: {shlex.join(words)}"
        stderr = result.stderr.rstrip()
        if stderr:
            message += f"\nstderr: {stderr}"
        super().__init__(message)
        self.result = result
        self.expected = codes


def _expected_codes(codes: Iterable[int]) -> frozenset[int]:
    if isinstance(codes, int):
        return frozenset((codes,))
    return frozenset(codes)


def run_expect(
    codes: Iterable[int], args: tuple[str, ...], timeout: float | None = None
) -> Operation[_quorvane.CommandResult]:
    expected = _expected_codes(codes)
    result = yield args if timeout is None else TimedCommand(args, timeout)
    assert isinstance(result, _quorvane.CommandResult)
    if result.rc not in expected:
        raise CommandFailed(result, expected, args)
    return result


def check_output(args: tuple[str, ...], timeout: float | None = None) -> Operation[str]:
    result = yield from run_expect((0,), args, timeout)
    return result.stdout.rstrip("\r\n")


# `command -v` is the shell's own lookup (builtins, functions and PATH); the
# name travels as a positional parameter, never as shell text.
_LOOKUP = ("sh", "-c", 'command -v "$1" >/dev/null 2>&1 || exit 1', "sh")


def exists(program: str) -> Operation[bool]:
    if not isinstance(program, str):
        raise TypeError(f"program must be str, not {type(program).__name__}")
    result = yield (*_LOOKUP, program)
    assert isinstance(result, _quorvane.CommandResult)
    return result.rc == 0
