"""host.puppet_resource(type, name) and host.facter(*facts): quorvane's
PuppetResource and Facter probes."""

from __future__ import annotations

from typing import Any

from quorvane.probes import Facter as FacterProbe
from quorvane.probes import PuppetResource as PuppetResourceProbe

from .base import InstanceModule, asserted


class PuppetResource(InstanceModule):
    def __call__(self, resource_type: str, name: str | None = None) -> dict[str, dict[str, str]]:
        state: dict[str, dict[str, str]] = asserted(
            lambda: PuppetResourceProbe(self.probes(), resource_type, name).state()
        )
        return state

    def __repr__(self) -> str:
        return "<PuppetResource>"


class Facter(InstanceModule):
    def __call__(self, *facts: str) -> Any:
        return asserted(lambda: FacterProbe(self.probes()).facts(*facts))

    def __repr__(self) -> str:
        return "<facter>"
