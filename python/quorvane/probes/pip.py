"""Pip: what a pip program says of the distributions it manages (`pip
show`, `pip list`); PipPackage asks an interpreter instead."""

from __future__ import annotations

import json
from typing import Any, NamedTuple

from ..probe import F, HostFace, Operation, Probe, checked_name, command, command_failed, expect, parsed, probe_method

# pip show's exit status when no distribution of that name is installed.
_NOT_FOUND = 1


class Outdated(NamedTuple):
    current: str
    latest: str


def parse_show_version(output: str) -> str:
    """The Version: field of `pip show NAME` (an RFC 822-like header block)."""
    for line in output.splitlines():
        key, colon, value = line.partition(":")
        if colon and key == "Version":
            return value.strip()
    raise ValueError("pip show printed no Version")


def _json_list(output: str) -> list[dict[str, Any]]:
    try:
        listed = json.loads(output)
    except ValueError:
        raise ValueError("pip printed no JSON") from None
    if not (isinstance(listed, list) and all(isinstance(item, dict) for item in listed)):
        raise ValueError("pip printed no list of distributions")
    return listed


def parse_list(output: str) -> dict[str, str]:
    """`pip list --format=json`: [{"name": "pip", "version": "23.0.1"}, ...]
    -> {"pip": "23.0.1", ...}."""
    try:
        return {str(item["name"]): str(item["version"]) for item in _json_list(output)}
    except KeyError as missing:
        raise ValueError(f"pip listed a distribution without {missing}") from None


def parse_outdated(output: str) -> dict[str, Outdated]:
    """`pip list -o --format=json`: each item has "latest_version" too."""
    try:
        return {
            str(item["name"]): Outdated(str(item["version"]), str(item["latest_version"]))
            for item in _json_list(output)
        }
    except KeyError as missing:
        raise ValueError(f"pip listed a distribution without {missing}") from None


class Pip(Probe[F]):
    """The distributions a pip program (`pip` on the host's PATH, or a path
    such as a virtualenv's `/srv/app/venv/bin/pip`) manages."""

    def __init__(self, host: HostFace[F], pip: str = "pip") -> None:
        super().__init__(host)
        self.pip = checked_name(pip, "pip")

    def _version(self, name: str) -> Operation[str | None]:
        words = (self.pip, "show", checked_name(name, "distribution name"))
        result = yield from command(*words)
        if result.rc == _NOT_FOUND and not result.stdout.strip():
            return None
        if result.rc != 0:
            raise command_failed(words, result, f"pip show failed for {name!r}")
        return parsed(words, result, parse_show_version)

    @probe_method
    def version(self, name: str) -> Operation[str | None]:
        """The installed version of `name` ("2.30.0"), None when it is not
        installed (`pip show NAME`)."""
        return (yield from self._version(name))

    @probe_method
    def is_installed(self, name: str) -> Operation[bool]:
        """Whether `name` is installed (`pip show NAME`)."""
        return (yield from self._version(name)) is not None

    @probe_method
    def packages(self) -> Operation[dict[str, str]]:
        """Every installed distribution and its version (`pip list
        --no-index --format=json`)."""
        words = (self.pip, "list", "--no-index", "--format=json")
        result = yield from expect(words, message="pip list failed")
        return parsed(words, result, parse_list)

    @probe_method
    def outdated(self) -> Operation[dict[str, Outdated]]:
        """The installed distributions that have a newer release on the
        index pip is set up with, and both versions (`pip list -o
        --format=json`; asks the index)."""
        words = (self.pip, "list", "-o", "--format=json")
        result = yield from expect(words, message="pip list -o failed")
        return parsed(words, result, parse_outdated)
