"""host.puppet_resource(type, name) and host.facter(*facts)."""

from __future__ import annotations

import json
from typing import Any

from .base import InstanceModule


def parse_puppet_resource(data: str) -> dict[str, dict[str, str]]:
    """`puppet resource` output: title -> attribute -> value."""
    state: dict[str, dict[str, str]] = {}
    current: str | None = None
    for line in data.splitlines():
        if current is None:
            if "'" in line:
                current = line.split("'")[1]
                state[current] = {}
        elif line == "}":
            current = None
        else:
            key, value = line.split(" => ")
            state[current][key.strip()] = value.split("'")[1]
    return state


class PuppetResource(InstanceModule):
    def __call__(self, resource_type: str, name: str | None = None) -> dict[str, dict[str, str]]:
        if name is None:
            return parse_puppet_resource(self.check_output("puppet resource %s", resource_type))
        return parse_puppet_resource(self.check_output("puppet resource %s %s", resource_type, name))

    def __repr__(self) -> str:
        return "<PuppetResource>"


class Facter(InstanceModule):
    def __call__(self, *facts: str) -> Any:
        return json.loads(self.check_output("facter --json --puppet" + " %s" * len(facts), *facts))

    def __repr__(self) -> str:
        return "<facter>"
