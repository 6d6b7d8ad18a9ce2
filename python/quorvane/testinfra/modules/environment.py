"""host.environment(): quorvane's Environ probe, as a dict."""

from __future__ import annotations

from quorvane.probes import Environ

from .base import InstanceModule, asserted


class Environment(InstanceModule):
    def __call__(self) -> dict[str, str]:
        # self.probes() runs `env -0` as the host's commands run, sudo included.
        variables: dict[str, str] = asserted(lambda: Environ(self.probes()).variables())
        return variables

    def __repr__(self) -> str:
        return "<environment>"
