"""host.salt(function, args, local, config): quorvane's SaltCall probe."""

from __future__ import annotations

from typing import Any

from quorvane.probes import SaltCall

from .base import InstanceModule, asserted


class Salt(InstanceModule):
    def __call__(self, function: str, args: Any = None, local: bool = False, config: str | None = None) -> Any:
        words = [args] if isinstance(args, str) else list(args or [])
        return asserted(lambda: SaltCall(self.probes(), local=local, config=config).call(function, *words))

    def __repr__(self) -> str:
        return "<salt>"
