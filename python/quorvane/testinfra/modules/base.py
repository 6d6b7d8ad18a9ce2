"""The shape testinfra gives its modules: `host.file` is a class bound to
the host (`host.file(path)` makes one), `host.process` an instance."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any, ClassVar, TypeVar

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
        `host.sudo()` (or with `?sudo=true`) one whose commands run as the
        sudo user."""
        backend = cls._host.backend
        user = backend.quorvane_sudo_user()
        return cls._host.quorvane if user is None else backend.quorvane_host_as(user)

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
