"""host.user(name=None): quorvane's User probe; GECOS, GIDs and the shadow
fields from its Account probe, the listings from Accounts."""

from __future__ import annotations

import datetime
from typing import Any

from quorvane.probes import Account, Accounts

from .base import Module, checked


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

    @property
    def _account(self) -> Any:
        return Account(self.probes(), self.name)

    exists = property(lambda self: self._probe.exists())
    uid = property(lambda self: self._probe.uid())
    gid = property(lambda self: self._probe.gid())
    group = property(lambda self: self._probe.group())
    groups = property(lambda self: list(self._probe.groups()))
    home = property(lambda self: self._probe.home())
    shell = property(lambda self: self._probe.shell())
    gids = checked(lambda self: self._account.gids())
    gecos = checked(lambda self: self._account.gecos())
    password = checked(lambda self: self._account.password())
    password_max_days = checked(lambda self: self._account.password_max_days())
    password_min_days = checked(lambda self: self._account.password_min_days())
    # The probe answers a date; testinfra gives the datetime of its midnight.
    expiration_date = checked(lambda self: _midnight(self._account.expiration_date()))
    get_all_users = checked(lambda self: Accounts(self.probes()).users())
    get_local_users = checked(lambda self: Accounts(self.probes()).local_users())

    def __repr__(self) -> str:
        return f"<user {self.name}>"


def _midnight(day: datetime.date | None) -> datetime.datetime | None:
    return None if day is None else datetime.datetime(day.year, day.month, day.day)
