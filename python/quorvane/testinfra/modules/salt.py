"""host.salt(function, args, local, config): `salt-call --out=json`."""

from __future__ import annotations

import json
from typing import Any

from .base import InstanceModule


class Salt(InstanceModule):
    def __call__(self, function: str, args: Any = None, local: bool = False, config: str | None = None) -> Any:
        args = [args] if isinstance(args, str) else list(args or [])
        line = "salt-call --out=json" + (" --local" if local else "")
        words: list[str] = []
        if config is not None:
            line += " -c %s"
            words.append(config)
        line += " %s" * (1 + len(args))
        return json.loads(self.check_output(line, *words, function, *args))["local"]

    def __repr__(self) -> str:
        return "<salt>"
