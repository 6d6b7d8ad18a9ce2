"""host.environment(): the environment commands run with, as a dict."""

from __future__ import annotations

from .base import InstanceModule


class Environment(InstanceModule):
    def __call__(self) -> dict[str, str]:
        # `env -0` through a command so that it follows host.sudo().
        out = self.run("env -0").stdout
        return dict(entry.split("=", 1) for entry in out.split("\0") if "=" in entry)

    def __repr__(self) -> str:
        return "<environment>"
