"""`Become`: how commands on a host take another user's privileges.

A value, checked when it is made, so that a bad method or user fails where it
was written rather than at the first command. The password is kept out of
`repr` and out of comparisons' output: it must never reach a log line or an
exception message."""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Literal

BecomeMethod = Literal["sudo", "su", "doas"]
METHODS: tuple[BecomeMethod, ...] = ("sudo", "su", "doas")

# A user name or a numeric id written as "#1000" (sudo's form). Nothing that a
# program could read as an option or that needs quoting.
_USER = re.compile(r"#?[A-Za-z0-9_][A-Za-z0-9_.-]*\$?")


@dataclass(frozen=True)
class Become:
    """Run every command as `user` through `method` ("sudo", "su" or "doas").

    `password`: given to the method on its standard input, never on a command
    line; None means the method must not ask for one (sudo runs with `-n`)."""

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
            if "\n" in self.password or "\0" in self.password:
                raise ValueError("a become password cannot hold a newline or a NUL")
