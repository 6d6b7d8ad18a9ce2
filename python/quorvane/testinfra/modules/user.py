"""host.user(name=None): quorvane's User probe; the shadow and gecos
fields from getent."""

from __future__ import annotations

import datetime
from typing import Any

from .base import Module


class User(Module):
    def __init__(self, name: str | None = None) -> None:
        self._name = name

    @property
    def name(self) -> str:
        # Asked through a command so that it follows host.sudo().
        if self._name is None:
            self._name = self.check_output("id -nu")
        return self._name

    @property
    def _probe(self) -> Any:
        return self.probes().user(self.name)

    exists = property(lambda self: self.run_test("id %s", self.name).rc == 0)
    uid = property(lambda self: self._probe.uid())
    gid = property(lambda self: self._probe.gid())
    group = property(lambda self: self._probe.group())
    groups = property(lambda self: list(self._probe.groups()))
    home = property(lambda self: self._probe.home())
    shell = property(lambda self: self._probe.shell())
    gids = property(lambda self: [int(g) for g in self.check_output("id -G %s", self.name).split()])
    gecos = property(lambda self: self._passwd()[4])
    password = property(lambda self: self._shadow()[1])
    password_max_days = property(lambda self: _days(self._shadow()[4]))
    password_min_days = property(lambda self: _days(self._shadow()[3]))

    @property
    def expiration_date(self) -> datetime.datetime | None:
        days = _days(self._shadow()[7])
        return None if days is None else datetime.datetime(1970, 1, 1) + datetime.timedelta(days=days)

    @property
    def get_all_users(self) -> list[str]:
        return [line.split(":")[0] for line in self.check_output("getent passwd").splitlines()]

    @property
    def get_local_users(self) -> list[str]:
        return [line.split(":")[0] for line in self.check_output("cat /etc/passwd").splitlines() if line and not line.startswith("#")]

    def _passwd(self) -> list[str]:
        return str(self.check_output("getent passwd %s", self.name)).split(":")

    def _shadow(self) -> list[str]:
        return str(self.check_output("getent shadow %s", self.name)).split(":")

    def __repr__(self) -> str:
        return f"<user {self.name}>"


def _days(field: str) -> int | None:
    return int(field) if field else None
