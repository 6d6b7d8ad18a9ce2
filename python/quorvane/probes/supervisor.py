"""SupervisorProgram and Supervisor: programs of a supervisord, as
`supervisorctl status` shows them."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import NamedTuple, TypeVar

from ..probe import F, HostFace, Operation, Probe, checked_name, command, command_failed, parsed, probe_method

STATES = ("STOPPED", "STARTING", "RUNNING", "BACKOFF", "STOPPING", "EXITED", "FATAL", "UNKNOWN")
# supervisorctl status exits 3 when a program listed is not running; 4 when
# it cannot get an answer (no such program, no supervisord to ask).
_NOT_RUNNING = 3

T = TypeVar("T")


class ProgramStatus(NamedTuple):
    name: str
    state: str
    pid: int | None  # of a RUNNING program only


def parse_status_line(output: str) -> ProgramStatus:
    """One line of `supervisorctl status`:

        tail                             RUNNING   pid 123, uptime 0:01:02
        web:web_00                       STOPPED   Dec 14 03:00 AM
        tail: ERROR (no such process)

    Anything but a known state in the second column is supervisorctl saying
    it could not ask (older releases still exit 0 then)."""
    line = output.strip()
    words = line.split()
    if len(words) < 2 or words[1] not in STATES:
        raise ValueError(f"supervisorctl printed no program status: {line!r}")
    pid = None
    if words[1] == "RUNNING":
        if len(words) < 4 or words[2] != "pid" or not words[3].removesuffix(",").isdigit():
            raise ValueError(f"supervisorctl printed a running program without pid: {line!r}")
        pid = int(words[3].removesuffix(","))
    return ProgramStatus(words[0], words[1], pid)


def parse_status(output: str) -> list[ProgramStatus]:
    return [parse_status_line(line) for line in output.splitlines() if line.strip()]


class _Supervisorctl(Probe[F]):
    """What both probes share: the supervisorctl to run and its
    configuration file."""

    def __init__(self, host: HostFace[F], supervisorctl: str, conf: str | None) -> None:
        super().__init__(host)
        self.supervisorctl = checked_name(supervisorctl, "supervisorctl")
        self.conf = None if conf is None else checked_name(conf, "conf")

    def _status(self, names: Sequence[str], parse: Callable[[str], T]) -> Operation[T]:
        words = (self.supervisorctl, *(() if self.conf is None else ("-c", self.conf)), "status", *names)
        result = yield from command(*words)
        if result.rc not in (0, _NOT_RUNNING):
            raise command_failed(words, result, "supervisorctl could not get a status: is supervisord running?")
        return parsed(words, result, parse)


class Supervisor(_Supervisorctl[F]):
    """A supervisord, asked through `supervisorctl` (a name on the host's
    PATH or a path) with the configuration file `conf` (its default when
    None)."""

    def __init__(self, host: HostFace[F], *, supervisorctl: str = "supervisorctl", conf: str | None = None) -> None:
        super().__init__(host, supervisorctl, conf)

    @probe_method
    def programs(self) -> Operation[list[ProgramStatus]]:
        """Every program it manages, with its state and pid."""
        return (yield from self._status((), parse_status))


class SupervisorProgram(_Supervisorctl[F]):
    """One program of a supervisord (see `Supervisor`); OSError when
    supervisorctl cannot answer for it (no such program, no supervisord)."""

    def __init__(
        self, host: HostFace[F], name: str, *, supervisorctl: str = "supervisorctl", conf: str | None = None
    ) -> None:
        super().__init__(host, supervisorctl, conf)
        self.name = checked_name(name, "program name")

    def _program(self) -> Operation[ProgramStatus]:
        return (yield from self._status((self.name,), parse_status_line))

    @probe_method
    def status(self) -> Operation[ProgramStatus]:
        """The program's name, state ("RUNNING", "STOPPED", ...) and pid."""
        return (yield from self._program())

    @probe_method
    def state(self) -> Operation[str]:
        """The program's state: "RUNNING", "STARTING", "STOPPED", ..."""
        return (yield from self._program()).state

    @probe_method
    def is_running(self) -> Operation[bool]:
        """Whether the program's state is RUNNING."""
        return (yield from self._program()).state == "RUNNING"

    @probe_method
    def pid(self) -> Operation[int | None]:
        """The pid of the running program, None when it does not run."""
        return (yield from self._program()).pid
