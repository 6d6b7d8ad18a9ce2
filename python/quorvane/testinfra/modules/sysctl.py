"""host.sysctl(key): quorvane's Sysctl probe; integers as int, as testinfra."""

from __future__ import annotations

from typing import Any

from .base import InstanceModule


class Sysctl(InstanceModule):
    def __call__(self, key: str) -> Any:
        value = self.probes().sysctl(key).value()
        try:
            return int(value)
        except ValueError:
            return value

    def __repr__(self) -> str:
        return "<sysctl>"
