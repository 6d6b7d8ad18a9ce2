"""host.docker(name): quorvane's Container probe; get_containers from its
Containers probe."""

from __future__ import annotations

from typing import Any, ClassVar, cast

from quorvane.probes import Container, Containers

from .base import Module, asserted


class Docker(Module):
    ENGINE: ClassVar[str] = "docker"

    def __init__(self, name: str | None) -> None:
        self._name = name

    @property
    def _probe(self) -> Any:
        return Container(self.probes(), cast(str, self._name), self.ENGINE)

    def inspect(self) -> dict[str, Any]:
        # testinfra's `ENGINE inspect` failing was check_output's AssertionError.
        shown: dict[str, Any] = asserted(lambda: self._probe.inspect())
        return shown

    is_running = property(lambda self: self._probe.is_running())
    is_restarting = property(lambda self: self.inspect()["State"]["Restarting"])
    id = property(lambda self: self.inspect()["Id"])
    name = property(lambda self: self.inspect()["Name"].lstrip("/"))

    @classmethod
    def version(cls, format: str | None = None) -> str:  # noqa: A002
        line = f"{cls.ENGINE} version"
        return str(cls.check_output(line + " --format %s", format) if format else cls.check_output(line))

    @classmethod
    def client_version(cls) -> str:
        return cls.version("{{.Client.Version}}")

    @classmethod
    def server_version(cls) -> str:
        return cls.version("{{.Server.Version}}")

    @classmethod
    def get_containers(cls, **filters: Any) -> list[Docker]:
        names: list[str] = asserted(lambda: Containers(cls.probes(), cls.ENGINE).names(filters))
        return [cls(name) for name in names]

    def __repr__(self) -> str:
        return f"<{self.ENGINE} {self._name}>"
