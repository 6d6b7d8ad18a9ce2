"""`Become`: how commands on a host take another user's privileges.

A value, checked when it is made, so that a bad method or user fails where it
was written rather than at the first command. The password is kept out of
`repr` and out of comparisons' output: it must never reach a log line or an
exception message.

`becoming` is what `host.sudo()` does: it maps the host's connection string
to a Become in a context variable that the native module reads each time a
command is called, so privilege follows the calling thread or task, never
the (shared, cached) connection."""

from __future__ import annotations

import contextvars
import re
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Literal

import _quorvane

BecomeMethod = Literal["sudo", "su", "doas"]
METHODS: tuple[BecomeMethod, ...] = ("sudo", "su", "doas")

# A user name or a numeric id written as "#1000" (sudo's form). Nothing that a
# program could read as an option or that needs quoting.
_USER = re.compile(r"#?[A-Za-z0-9_][A-Za-z0-9_.-]*\$?")
# sudo reads an answer of at most this many bytes at once; a longer one
# would be split into several attempts.
_MAX_PASSWORD_BYTES = 1022


@dataclass(frozen=True)
class Become:
    """Run every command as `user` through `method` ("sudo", "su" or "doas").

    `password`: given to the method on its standard input when it asks for
    it (never up front, never on a command line); None means the method must
    not ask for one (sudo runs with `-n`)."""

    method: BecomeMethod = "sudo"
    user: str = "root"
    password: str | None = field(default=None, repr=False)

    def __post_init__(self) -> None:
        if self.method not in METHODS:
            raise ValueError(f"become method must be one of {', '.join(METHODS)}, not {self.method!r}")
        if not isinstance(self.user, str) or not _USER.fullmatch(self.user):
            raise ValueError(f"not a user name to become: {self.user!r}")
        if self.password is not None:
            if not isinstance(self.password, str):
                raise TypeError(f"become password must be str or None, not {type(self.password).__name__}")
            # sudo ends an answer at either line end: the rest would be a
            # second attempt.
            if any(c in self.password for c in "\r\n\0"):
                raise ValueError("a become password cannot hold a carriage return, a newline or a NUL")
            if len(self.password.encode()) > _MAX_PASSWORD_BYTES:
                raise ValueError(f"a become password cannot be longer than {_MAX_PASSWORD_BYTES} bytes")


# connection string -> the Become of the innermost `with host.sudo()` for it.
_CURRENT: contextvars.ContextVar[dict[str, Become]] = _quorvane._become


@contextmanager
def becoming(connection: str, become: Become) -> Iterator[None]:
    """Runs the commands called on `connection` inside the block (from this
    thread, or this task and the tasks it starts) with `become`."""
    token = _CURRENT.set({**_CURRENT.get({}), connection: become})
    try:
        yield
    finally:
        _CURRENT.reset(token)
