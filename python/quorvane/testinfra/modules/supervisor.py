"""host.supervisor(name): `supervisorctl status` of one program, or all."""

from __future__ import annotations

from typing import Any, NoReturn

from .base import Module

STATUS = ("STOPPED", "STARTING", "RUNNING", "BACKOFF", "STOPPING", "EXITED", "FATAL", "UNKNOWN")


def supervisor_not_running() -> NoReturn:
    raise RuntimeError("Cannot get supervisor status. Is supervisor running ?")


def parse_status(line: str) -> dict[str, Any]:
    """One `supervisorctl status` line: name, status, and the pid of a
    running program. An unknown status means supervisorctl could not ask
    (old releases exit 0 then)."""
    words = line.split()
    if len(words) < 2 or words[1] not in STATUS:
        supervisor_not_running()
    pid = int(words[3].removesuffix(",")) if words[1] == "RUNNING" else None
    return {"name": words[0], "status": words[1], "pid": pid}


class Supervisor(Module):
    def __init__(
        self,
        name: str,
        _attrs_cache: dict[str, Any] | None = None,
        supervisorctl_path: str = "supervisorctl",
        supervisorctl_conf: str | None = None,
    ) -> None:
        self.name = name
        self._attrs_cache = _attrs_cache
        self.supervisorctl_path = supervisorctl_path
        self.supervisorctl_conf = supervisorctl_conf

    @classmethod
    def _status_line(cls, path: str, conf: str | None, *names: str) -> tuple[str, list[str]]:
        line = "%s" + (" -c %s" if conf else "") + " status" + " %s" * len(names)
        return line, [path, *([conf] if conf else []), *names]

    @property
    def _attrs(self) -> dict[str, Any]:
        if self._attrs_cache is None:
            line, args = self._status_line(self.supervisorctl_path, self.supervisorctl_conf, self.name)
            out = self.run_expect([0, 3, 4], line, *args)
            if out.rc == 4:
                supervisor_not_running()
            self._attrs_cache = parse_status(out.stdout)
        return self._attrs_cache

    is_running = property(lambda self: self.status == "RUNNING")
    status = property(lambda self: self._attrs["status"])
    pid = property(lambda self: self._attrs["pid"])

    @classmethod
    def get_services(cls, supervisorctl_path: str = "supervisorctl", supervisorctl_conf: str | None = None) -> list[Supervisor]:
        line, args = cls._status_line(supervisorctl_path, supervisorctl_conf)
        services = []
        for each in cls.check_output(line, *args).splitlines():
            attrs = parse_status(each)
            services.append(cls(attrs["name"], attrs, supervisorctl_path, supervisorctl_conf))
        return services

    def __repr__(self) -> str:
        return f"<Supervisor(name={self.name}, status={self.status}, pid={self.pid})>"
