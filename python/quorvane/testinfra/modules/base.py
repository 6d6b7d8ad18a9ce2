"""The shape testinfra gives its modules: `host.file` is a class bound to
the host (`host.file(path)` makes one), `host.process` an instance."""

from __future__ import annotations

import shlex
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any, ClassVar, TypeVar

from ...probe import Blocking, HostFace

T = TypeVar("T")


@contextmanager
def failures_as(kind: type[Exception], message: str | None = None) -> Iterator[None]:
    """Turns a probe's OSError (a command that failed, or printed what the
    probe cannot read) into the exception testinfra raises there: its
    check_output's AssertionError, or a module's own RuntimeError, led by
    testinfra's own `message` where callers match it. The text keeps the
    probe's message and notes (host, command, status, stderr)."""
    try:
        yield
    except OSError as error:
        lines = [str(error), *getattr(error, "__notes__", ())]
        raise kind("\n".join(lines if message is None else [message, *lines])) from error


def asserted(answer: Callable[[], T]) -> T:
    """`answer()`, failing as testinfra's check_output does
    (AssertionError)."""
    with failures_as(AssertionError):
        return answer()


def checked(getter: Callable[[Any], Any]) -> Any:
    """A property over a probe answer that fails as testinfra's
    check_output does."""
    return property(lambda self: asserted(lambda: getter(self)))


class Module:
    _host: ClassVar[Any]

    @classmethod
    def get_module(cls, host: Any) -> Any:
        return type(cls.__name__, (cls,), {"_host": host})

    @classmethod
    def probes(cls) -> Any:
        """The quorvane host whose probes answer this module; inside
        `host.sudo()` (or with `?sudo=true`) one whose Python probes run
        their commands as the host's commands run."""
        backend = cls._host.backend
        if backend.get_command("true") == "true":
            return cls._host.quorvane
        return _CommandLineFace(cls._host.quorvane, backend)

    @classmethod
    def run(cls, *args: Any, **kwargs: Any) -> Any:
        return cls._host.run(*args, **kwargs)

    @classmethod
    def run_test(cls, *args: Any, **kwargs: Any) -> Any:
        return cls._host.run_test(*args, **kwargs)

    @classmethod
    def run_expect(cls, *args: Any, **kwargs: Any) -> Any:
        return cls._host.run_expect(*args, **kwargs)

    @classmethod
    def check_output(cls, *args: Any, **kwargs: Any) -> Any:
        return cls._host.check_output(*args, **kwargs)

    @classmethod
    def find_command(cls, *args: Any, **kwargs: Any) -> Any:
        return cls._host.find_command(*args, **kwargs)


class InstanceModule(Module):
    @classmethod
    def get_module(cls, host: Any) -> Any:
        return super().get_module(host)()


class _CommandLines:
    """A native host whose `run` turns the words into the backend's command
    line (sudo wrapping included) and runs that with /bin/sh; native
    questions go to the host as they are."""

    def __init__(self, native: Any, backend: Any) -> None:
        self._native = native
        self._backend = backend

    def run(self, *words: str) -> Any:
        return self._native.run("/bin/sh", "-c", self._backend.get_command(shlex.join(words)))

    def __getattr__(self, name: str) -> Any:
        return getattr(self._native, name)

    def __repr__(self) -> str:
        text = repr(self._native)
        return f"{text[:-1]}#{self._backend.get_command('true')}>"


class _CommandLineFace(HostFace[Blocking]):
    """A blocking host face over `_CommandLines`: quorvane's Python probes
    made from it follow sudo; its native probe factories (`file`, `user`,
    ...) are the host's own."""

    _face = Blocking

    def __init__(self, host: Any, backend: Any) -> None:
        self._host = host
        self._lines = _CommandLines(host.native, backend)

    @property
    def native(self) -> Any:
        return self._lines

    def __getattr__(self, name: str) -> Any:
        return getattr(self._host, name)
