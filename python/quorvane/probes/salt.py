"""SaltCall: the answer of a Salt execution function on the host, from
`salt-call --out=json`."""

from __future__ import annotations

import json
from typing import Any

from ..probe import F, HostFace, Operation, Probe, checked_name, expect, parsed, probe_method


def parse_salt_answer(output: str) -> Any:
    """`salt-call --out=json` prints {"local": ANSWER}."""
    try:
        shown = json.loads(output)
    except ValueError:
        raise ValueError("salt-call printed no JSON") from None
    if not (isinstance(shown, dict) and "local" in shown):
        raise ValueError("salt-call printed no local answer")
    return shown["local"]


class SaltCall(Probe[F]):
    """Salt's minion on the host: with `local=True` without asking a master
    (`--local`); `config` is the configuration directory (`-c`)."""

    def __init__(self, host: HostFace[F], *, local: bool = False, config: str | None = None) -> None:
        super().__init__(host)
        self.local = local
        self.config = None if config is None else checked_name(config, "config")

    @probe_method
    def call(self, function: str, *args: str) -> Operation[Any]:
        """What `function` ("pkg.version", "grains.item") answers for
        `args`, as the JSON salt-call prints it."""
        words = (
            "salt-call", "--out=json",
            *(("--local",) if self.local else ()),
            *(() if self.config is None else ("-c", self.config)),
            checked_name(function, "function"), *args,
        )
        result = yield from expect(words, message=f"salt-call failed for {function!r}")
        return parsed(words, result, parse_salt_answer)
