"""host.podman(name): as host.docker, asked of podman."""

from __future__ import annotations

from typing import ClassVar

from .docker import Docker


class Podman(Docker):
    ENGINE: ClassVar[str] = "podman"
