"""Account and Accounts: user and group entries of the host's user database
that the native User probe does not answer (GECOS, supplementary GIDs, the
shadow fields), and the listings of every user and group."""

from __future__ import annotations

import datetime
from collections.abc import Callable
from typing import NamedTuple, TypeVar

from ..probe import F, HostFace, Operation, Probe, checked_name, command, command_failed, expect, parsed, probe_method

# getent's exit status for "no such key".
_NOT_FOUND = 2
_EPOCH = datetime.date(1970, 1, 1)

T = TypeVar("T")


class ShadowEntry(NamedTuple):
    password: str  # the hash, or "!", "*", "" ...
    last_change: int | None  # days since 1970-01-01
    min_days: int | None
    max_days: int | None
    expiration_date: datetime.date | None


def _days(field: str, what: str) -> int | None:
    if not field:
        return None  # an empty field means "not set"
    try:
        return int(field)
    except ValueError:
        raise ValueError(f"{what} is no number: {field!r}") from None


def parse_shadow_entry(output: str, name: str) -> ShadowEntry:
    """The entry of `name` in `getent shadow NAME` output:

        user:$y$j9T$...:19700:7:90:7:::19723

    name, password, last change, min, max, warn, inactive, expire (days since
    1970-01-01), reserved."""
    for line in output.splitlines():
        fields = line.split(":")
        if len(fields) == 9 and fields[0] == name:
            expire = _days(fields[7], "expiration day")
            return ShadowEntry(
                fields[1],
                _days(fields[2], "last change day"),
                _days(fields[3], "minimum days"),
                _days(fields[4], "maximum days"),
                None if expire is None else _EPOCH + datetime.timedelta(days=expire),
            )
    raise ValueError(f"getent printed no shadow entry of {name!r}")


def parse_passwd_field(output: str, name: str, index: int) -> str:
    """Field `index` of the entry of `name` in passwd-format output
    (name:password:uid:gid:gecos:home:shell)."""
    for line in output.splitlines():
        fields = line.split(":")
        if len(fields) == 7 and fields[0] == name:
            return fields[index]
    raise ValueError(f"getent printed no passwd entry of {name!r}")


def parse_ids(output: str) -> list[int]:
    """`id -G NAME`: "1000 27 100" -> [1000, 27, 100]."""
    try:
        return [int(word) for word in output.split()]
    except ValueError:
        raise ValueError(f"id printed what is no list of ids: {output.strip()!r}") from None


def parse_names(output: str) -> list[str]:
    """The first field of each entry of a passwd- or group-format file, in
    order; blank lines and comments (which /etc files may hold) skipped."""
    return [line.split(":", 1)[0] for line in output.splitlines() if line.strip() and not line.startswith("#")]


class Account(Probe[F]):
    """The user `name`'s entries in the passwd and shadow databases, as NSS
    answers them (`getent`). Reading shadow entries needs root."""

    def __init__(self, host: HostFace[F], name: str) -> None:
        super().__init__(host)
        self.name = checked_name(name, "user name")

    def _entry(self, database: str, parse: Callable[[str], T]) -> Operation[T]:
        words = ("getent", database, self.name)
        result = yield from command(*words)
        if result.rc == _NOT_FOUND:
            raise command_failed(words, result, f"getent {database} has no entry of {self.name!r}")
        if result.rc != 0:
            raise command_failed(words, result, f"getent {database} failed for {self.name!r}")
        return parsed(words, result, parse)

    def _shadow(self) -> Operation[ShadowEntry]:
        return (yield from self._entry("shadow", lambda output: parse_shadow_entry(output, self.name)))

    @probe_method
    def gecos(self) -> Operation[str]:
        """The GECOS field (the full name, often), "" when empty."""
        return (yield from self._entry("passwd", lambda output: parse_passwd_field(output, self.name, 4)))

    @probe_method
    def gids(self) -> Operation[list[int]]:
        """The GIDs of every group of the user, the primary one first
        (`id -G NAME`)."""
        words = ("id", "-G", self.name)
        result = yield from expect(words, message=f"id failed for {self.name!r}")
        return parsed(words, result, parse_ids)

    @probe_method
    def shadow(self) -> Operation[ShadowEntry]:
        """The shadow entry: password hash, the password's minimum and
        maximum age in days, the account's expiration date."""
        return (yield from self._shadow())

    @probe_method
    def password(self) -> Operation[str]:
        """The password field of the shadow entry: a hash, or "!", "*" ..."""
        return (yield from self._shadow()).password

    @probe_method
    def password_max_days(self) -> Operation[int | None]:
        """The days a password may be kept, None when unset."""
        return (yield from self._shadow()).max_days

    @probe_method
    def password_min_days(self) -> Operation[int | None]:
        """The days before a password may be changed, None when unset."""
        return (yield from self._shadow()).min_days

    @probe_method
    def expiration_date(self) -> Operation[datetime.date | None]:
        """The day the account expires, None when it does not."""
        return (yield from self._shadow()).expiration_date


class Accounts(Probe[F]):
    """The lists of users and groups: every one NSS knows (`getent`; from
    LDAP and the like too, where enumeration is on) and those of the local
    files (/etc/passwd, /etc/group)."""

    def __init__(self, host: HostFace[F]) -> None:
        super().__init__(host)

    def _names(self, *words: str) -> Operation[list[str]]:
        result = yield from expect(words, message=f"could not list {words[-1]}")
        return parse_names(result.stdout)

    @probe_method
    def users(self) -> Operation[list[str]]:
        """Every user name, in the order NSS lists them (`getent passwd`)."""
        return (yield from self._names("getent", "passwd"))

    @probe_method
    def local_users(self) -> Operation[list[str]]:
        """The user names of /etc/passwd."""
        return (yield from self._names("cat", "/etc/passwd"))

    @probe_method
    def groups(self) -> Operation[list[str]]:
        """Every group name, in the order NSS lists them (`getent group`)."""
        return (yield from self._names("getent", "group"))

    @probe_method
    def local_groups(self) -> Operation[list[str]]:
        """The group names of /etc/group."""
        return (yield from self._names("cat", "/etc/group"))
