"""PuppetResource and Facter: what Puppet says of a resource (`puppet
resource`) and of the host (`facter --json`)."""

from __future__ import annotations

import json
from typing import Any

from ..probe import F, HostFace, Operation, Probe, checked_name, expect, parsed, probe_method


def parse_puppet_resource(output: str) -> dict[str, dict[str, str]]:
    """`puppet resource TYPE [NAME]` output, title -> attribute -> value:

        package { 'openssh-server':
          ensure => '1:9.2p1-2+deb12u3',
          provider => 'apt',
        }

    Values are the quoted text after "=>"."""
    state: dict[str, dict[str, str]] = {}
    current: str | None = None
    for line in output.splitlines():
        if current is None:
            if "'" in line:
                current = line.split("'")[1]
                state[current] = {}
        elif line.strip() == "}":
            current = None
        elif line.strip():
            key, arrow, value = line.partition(" => ")
            quoted = value.split("'")
            if not arrow or len(quoted) < 3:
                raise ValueError(f"puppet printed an attribute that is no key => 'value': {line.strip()!r}")
            state[current][key.strip()] = quoted[1]
    return state


def parse_facts(output: str) -> dict[str, Any]:
    """`facter --json` output: an object of facts."""
    try:
        facts = json.loads(output)
    except ValueError:
        raise ValueError("facter printed no JSON") from None
    if not isinstance(facts, dict):
        raise ValueError("facter printed no object of facts")
    return facts


class PuppetResource(Probe[F]):
    """The resources of type `resource_type` ("package", "user", ...), or
    the one called `name`, as Puppet finds them on the host."""

    def __init__(self, host: HostFace[F], resource_type: str, name: str | None = None) -> None:
        super().__init__(host)
        self.resource_type = checked_name(resource_type, "resource type")
        self.name = None if name is None else checked_name(name, "resource name")

    @probe_method
    def state(self) -> Operation[dict[str, dict[str, str]]]:
        """Each resource's attributes, by title."""
        words = ("puppet", "resource", self.resource_type, *(() if self.name is None else (self.name,)))
        result = yield from expect(words, message=f"puppet resource failed for {self.resource_type!r}")
        return parsed(words, result, parse_puppet_resource)


class Facter(Probe[F]):
    """Facts Puppet's facter gathers of the host."""

    def __init__(self, host: HostFace[F]) -> None:
        super().__init__(host)

    @probe_method
    def facts(self, *names: str) -> Operation[dict[str, Any]]:
        """The facts called `names` (dotted names reach inside:
        "os.distro.codename"), or every fact without names, by name
        (`facter --json --puppet [NAMES]`)."""
        words = ("facter", "--json", "--puppet", *(checked_name(name, "fact name") for name in names))
        result = yield from expect(words, message="facter failed")
        return parsed(words, result, parse_facts)
