"""Environ: every environment variable commands on the host see, as `env -0`
prints them (the native Environment probe asks for one name at a time)."""

from __future__ import annotations

from ..probe import F, HostFace, Operation, Probe, expect, parsed, probe_method


def parse_env0(output: str) -> dict[str, str]:
    """`env -0` output: NAME=VALUE entries each ended by a NUL, so that a
    value may hold line feeds ("A=1\\0B=two\\nlines\\0"). The first "=" ends
    the name; an entry without one is not a variable."""
    variables: dict[str, str] = {}
    for entry in output.split("\0"):
        name, equals, value = entry.partition("=")
        if equals and name:
            variables[name] = value
        elif entry.strip():
            raise ValueError(f"env printed an entry that is no variable: {entry[:80]!r}")
    return variables


class Environ(Probe[F]):
    """The environment commands on the host run with."""

    def __init__(self, host: HostFace[F]) -> None:
        super().__init__(host)

    @probe_method
    def variables(self) -> Operation[dict[str, str]]:
        """Every variable and its value (`env -0`)."""
        words = ("env", "-0")
        result = yield from expect(words, message="env could not list the environment")
        return parsed(words, result, parse_env0)
