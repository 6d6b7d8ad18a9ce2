"""Container: a Docker or Podman container, as `ENGINE container inspect`
describes it; Containers: the containers an engine has, by name."""

from __future__ import annotations

import json
from collections.abc import Mapping, Sequence
from typing import Any

from ..probe import F, HostFace, Operation, Probe, checked_name, command, command_failed, expect, parsed, probe_method

ENGINES = ("docker", "podman")


def checked_engine(engine: str) -> str:
    if engine not in ENGINES:
        raise ValueError(f"engine must be 'docker' or 'podman', not {engine!r}")
    return engine


def parse_inspect(output: str) -> dict[str, Any]:
    """The one container of `ENGINE container inspect NAME` output (a JSON
    list), with the State and Config objects every container has."""
    try:
        shown = json.loads(output)
    except ValueError:
        raise ValueError("printed no JSON") from None
    if not (isinstance(shown, list) and shown and isinstance(shown[0], dict)):
        raise ValueError("printed no container")
    container: dict[str, Any] = shown[0]
    if not isinstance(container.get("State"), dict) or not isinstance(container.get("Config"), dict):
        raise ValueError("printed a container without State or Config")
    return container


def is_missing(stderr: str) -> bool:
    """Whether the engine's complaint is that there is no such container
    ("Error: No such container: x" from docker, "no such container" from
    podman), rather than, say, no daemon to ask."""
    return "no such container" in stderr.lower() or "no such object" in stderr.lower()


class Container(Probe[F]):
    """A container of the host's Docker or Podman, by name or ID."""

    def __init__(self, host: HostFace[F], name: str, engine: str = "docker") -> None:
        super().__init__(host)
        self.name = checked_name(name, "container name")
        self.engine = checked_engine(engine)

    def _inspected(self, *, required: bool = False) -> Operation[dict[str, Any] | None]:
        """What the engine shows of the container; None when there is none,
        unless `required`."""
        words = (self.engine, "container", "inspect", self.name)
        result = yield from command(*words)
        if result.rc != 0:
            if is_missing(result.stderr) and not required:
                return None
            raise command_failed(words, result, f"{self.engine} container inspect failed for {self.name!r}")
        return parsed(words, result, parse_inspect, lambda error: f"{self.engine} {error} for {self.name!r}")

    @probe_method
    def exists(self) -> Operation[bool]:
        """Whether the engine has such a container, running or not."""
        return (yield from self._inspected()) is not None

    @probe_method
    def is_running(self) -> Operation[bool]:
        """Whether the container runs (State.Running); False when there is
        no such container."""
        shown = yield from self._inspected()
        return shown is not None and shown["State"].get("Running") is True

    @probe_method
    def image(self) -> Operation[str | None]:
        """The image the container was made from, as it was named
        (Config.Image, "nginx:1.25"), or None when there is no such
        container."""
        shown = yield from self._inspected()
        if shown is None:
            return None
        image = shown["Config"].get("Image")
        return None if image is None else str(image)

    @probe_method
    def inspect(self) -> Operation[dict[str, Any]]:
        """Everything the engine says of the container: the object of
        `ENGINE container inspect NAME` (Id, Name, State, Config, ...);
        OSError when there is no such container."""
        shown = yield from self._inspected(required=True)
        assert shown is not None
        return shown


def parse_names(output: str) -> list[str]:
    """`ENGINE ps --format {{.Names}}`: one name a line. Docker writes the
    names of a container linked under several names comma-separated on its
    line; each line is one container, so that stays one name here."""
    return [line.strip() for line in output.splitlines() if line.strip()]


def filter_words(filters: Mapping[str, str | Sequence[str]]) -> list[str]:
    """`--filter KEY=VALUE` for each value (a list gives several, which the
    engines combine: OR for one key, AND across keys)."""
    words: list[str] = []
    for key, value in filters.items():
        for each in [value] if isinstance(value, str) else value:
            words += ["--filter", f"{checked_name(key, 'filter key')}={each}"]
    return words


class Containers(Probe[F]):
    """The containers of the host's Docker or Podman."""

    def __init__(self, host: HostFace[F], engine: str = "docker") -> None:
        super().__init__(host)
        self.engine = checked_engine(engine)

    @probe_method
    def names(self, filters: Mapping[str, str | Sequence[str]] | None = None) -> Operation[list[str]]:
        """The names of the containers, running or not, that pass
        `filters` (the engine's own: {"status": "running", "label":
        ["a=1", "b"]}), newest first: `ENGINE ps --all --format
        {{.Names}} [--filter KEY=VALUE ...]`."""
        words = (self.engine, "ps", "--all", "--format", "{{.Names}}", *filter_words(filters or {}))
        result = yield from expect(words, message=f"{self.engine} ps failed")
        return parse_names(result.stdout)
