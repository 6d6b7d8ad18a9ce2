"""host.docker(name): quorvane's Container probe for is_running; the rest
from `docker inspect` / `docker ps`."""

from __future__ import annotations

import json
from typing import Any, ClassVar

from quorvane.probes import Container

from .base import Module


class Docker(Module):
    ENGINE: ClassVar[str] = "docker"

    def __init__(self, name: str | None) -> None:
        self._name = name

    def inspect(self) -> dict[str, Any]:
        return json.loads(self.check_output(f"{self.ENGINE} inspect %s", self._name))[0]  # type: ignore[no-any-return]

    is_running = property(lambda self: Container(self.probes(), self._name, self.ENGINE).is_running())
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
        line = f"{cls.ENGINE} ps --all --format '{{{{.Names}}}}'"
        args: list[str] = []
        for key, value in filters.items():
            for each in value if isinstance(value, (list, tuple)) else [value]:
                line += " --filter %s"
                args.append(f"{key}={each}")
        return [cls(name) for name in cls.check_output(line, *args).splitlines()]

    def __repr__(self) -> str:
        return f"<{self.ENGINE} {self._name}>"
