"""host.supervisor(name): quorvane's SupervisorProgram probe; get_services
from its Supervisor probe."""

from __future__ import annotations

from typing import Any

from quorvane.probes import Supervisor as SupervisorProbe
from quorvane.probes import SupervisorProgram

from .base import Module, failures_as

# testinfra's words when supervisorctl cannot answer; callers match them.
NOT_RUNNING = "Cannot get supervisor status. Is supervisor running ?"


class Supervisor(Module):
    def __init__(
        self,
        name: str,
        _attrs_cache: Any = None,
        supervisorctl_path: str = "supervisorctl",
        supervisorctl_conf: str | None = None,
    ) -> None:
        self.name = name
        # The program's ProgramStatus, once asked (get_services passes it).
        self._attrs_cache = _attrs_cache
        self.supervisorctl_path = supervisorctl_path
        self.supervisorctl_conf = supervisorctl_conf

    @property
    def _status(self) -> Any:
        if self._attrs_cache is None:
            # testinfra raises RuntimeError when supervisorctl cannot answer.
            with failures_as(RuntimeError, NOT_RUNNING):
                probe = SupervisorProgram(
                    self.probes(), self.name, supervisorctl=self.supervisorctl_path, conf=self.supervisorctl_conf
                )
                self._attrs_cache = probe.status()
        return self._attrs_cache

    is_running = property(lambda self: self.status == "RUNNING")
    status = property(lambda self: self._status.state)
    pid = property(lambda self: self._status.pid)

    @classmethod
    def get_services(cls, supervisorctl_path: str = "supervisorctl", supervisorctl_conf: str | None = None) -> list[Supervisor]:
        with failures_as(RuntimeError, NOT_RUNNING):
            programs = SupervisorProbe(cls.probes(), supervisorctl=supervisorctl_path, conf=supervisorctl_conf).programs()
        return [cls(program.name, program, supervisorctl_path, supervisorctl_conf) for program in programs]

    def __repr__(self) -> str:
        return f"<Supervisor(name={self.name}, status={self.status}, pid={self.pid})>"
