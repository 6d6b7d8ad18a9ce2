"""`Host` and `AsyncHost`: the native hosts with guarded probes and the
command helpers users expect, typed."""

from __future__ import annotations

from collections.abc import Coroutine, Iterable, Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, TypeVar

import _quorvane

from . import _commands
from ._become import Become, BecomeMethod, becoming
from ._guard import UnawaitedCoroutine
from ._operation import Operation, drive_awaitable, drive_blocking
from ._probes import GUARDED
from .probe import Awaiting, Blocking
from .probes import ProbeFactories

T = TypeVar("T")


def _guard(native_probe: Any) -> Any:
    return GUARDED[type(native_probe)](native_probe)


def _become_for(
    native: _quorvane.Host | _quorvane.AsyncHost,
    default: Become | None,
    user: str,
    password: str | None,
    method: BecomeMethod | None,
) -> Become:
    if method is None:
        method = default.method if default is not None else "sudo"
    become = Become(method, user, password)
    # The native module refuses what it could not run (su or doas with a
    # password) here, at the `with`, rather than at the first command.
    native._with_become(become)
    return become


class Host(ProbeFactories[Blocking]):
    """A machine to inspect, with blocking methods. `connect()` makes one;
    `.a` is its awaitable twin, sharing the same connection.

    Every probe factory (`file`, `user`, ...) runs nothing: each method of
    the probe it returns runs one command on the host when called."""

    __slots__ = ("_become", "_native")
    _face = Blocking

    def __init__(self, native: _quorvane.Host, become: Become | None = None) -> None:
        if not isinstance(native, _quorvane.Host):
            raise TypeError(f"Host wraps a _quorvane.Host, not {type(native).__name__}; use quorvane.connect()")
        self._native = native
        self._become = become

    def __repr__(self) -> str:
        return repr(self._native)

    @property
    def native(self) -> _quorvane.Host:
        """The `_quorvane.Host` this wraps."""
        return self._native

    @property
    def a(self) -> AsyncHost:
        """The awaitable twin of this host."""
        return AsyncHost(self._native.a, self._become)

    @property
    def become(self) -> Become | None:
        """The privileges every command of this host takes (`connect(...,
        become=)`), or None: the connecting user's own."""
        return self._become

    @contextmanager
    def sudo(
        self, user: str = "root", password: str | None = None, *, method: BecomeMethod | None = None
    ) -> Iterator[Host]:
        """Runs every command called on this host inside the block (probe
        methods, `run`, `run_expect`, `check_output`, `exists`) as `user`,
        through `method` (by default the host's own become method, else
        "sudo"). What counts is when a method is called: a probe made before
        the block and called inside it runs as `user`. It holds for the
        calling thread only; see docs/become.md. A refusal raises
        PermissionError; su and doas with a password raise ValueError here."""
        with becoming(self._native._connection, _become_for(self._native, self._become, user, password, method)):
            yield self

    def _do(self, operation: Operation[T]) -> T:
        return drive_blocking(self._native, operation)

    def run(self, program: str | bytes, *args: str | bytes, timeout: float | None = None) -> _quorvane.CommandResult:
        """Runs `program` with `args` (each word passed as it is, no shell; a
        `bytes` word goes unchanged, in the target's own encoding) and returns
        its `CommandResult`, whatever its exit status. `timeout`: seconds it
        may run (else the host's `command_timeout`); then it is ended and
        `TimeoutError` raised."""
        return _guard(self._native.run(program, *args, timeout=timeout))  # type: ignore[no-any-return]

    def run_expect(
        self, codes: Iterable[int], program: str, *args: str, timeout: float | None = None
    ) -> _quorvane.CommandResult:
        """Runs the command; raises `CommandFailed` unless its exit status is
        one of `codes`. `timeout` as for `run`."""
        return _guard(self._do(_commands.run_expect(codes, (program, *args), timeout)))  # type: ignore[no-any-return]

    def check_output(self, program: str, *args: str, timeout: float | None = None) -> str:
        """Runs the command and returns its standard output without the
        trailing newline; a non-zero exit status raises `CommandFailed`,
        naming the command and holding its standard error. `timeout` as for
        `run`."""
        return self._do(_commands.check_output((program, *args), timeout))

    def exists(self, program: str) -> bool:
        """Whether `program` is a command on the host (`command -v`)."""
        return self._do(_commands.exists(program))

    if TYPE_CHECKING:
        def file(self, path: str) -> _quorvane.File: ...
        def user(self, name: str | None = None) -> _quorvane.User: ...
        def service(self, name: str) -> _quorvane.Service: ...
        def system_info(self) -> _quorvane.SystemInfo: ...
        def nix_package(self, name: str) -> _quorvane.NixPackage: ...
        def process(self) -> _quorvane.Process: ...
        def socket(self, spec: str) -> _quorvane.Socket: ...
        def mountpoint(self, path: str) -> _quorvane.MountPoint: ...
        def sysctl(self, key: str) -> _quorvane.Sysctl: ...
        def environment(self) -> _quorvane.Environment: ...


class AsyncHost(ProbeFactories[Awaiting]):
    """The awaitable twin of `Host`: the same methods, each returning an
    awaitable; probes from its factories answer with awaitables too."""

    __slots__ = ("_become", "_native")
    _face = Awaiting

    def __init__(self, native: _quorvane.AsyncHost, become: Become | None = None) -> None:
        if not isinstance(native, _quorvane.AsyncHost):
            raise TypeError(f"AsyncHost wraps a _quorvane.AsyncHost, not {type(native).__name__}")
        self._native = native
        self._become = become

    def __repr__(self) -> str:
        return repr(self._native)

    @property
    def native(self) -> _quorvane.AsyncHost:
        """The `_quorvane.AsyncHost` this wraps."""
        return self._native

    @property
    def become(self) -> Become | None:
        """See `Host.become`."""
        return self._become

    @contextmanager
    def sudo(
        self, user: str = "root", password: str | None = None, *, method: BecomeMethod | None = None
    ) -> Iterator[AsyncHost]:
        """See `Host.sudo`; a plain `with`. It holds for the current task and
        the tasks started inside the block, never for other tasks running
        meanwhile."""
        with becoming(self._native._connection, _become_for(self._native, self._become, user, password, method)):
            yield self

    # Coroutine[object, None, T], not [Any, Any, T]: asyncio.gather's typing
    # loses the answer's type to Any for the latter.
    def _do(self, operation: Operation[T], what: str) -> Coroutine[object, None, T]:
        return UnawaitedCoroutine(drive_awaitable(self._native, operation), f"{self!r}.{what}")

    def run(
        self, program: str | bytes, *args: str | bytes, timeout: float | None = None
    ) -> Coroutine[object, None, _quorvane.CommandResult]:
        """Runs `program` with `args` (no shell); see `Host.run`."""

        async def run() -> _quorvane.CommandResult:
            return _guard(await self._native.run(program, *args, timeout=timeout))  # type: ignore[no-any-return]

        return UnawaitedCoroutine(run(), f"{self!r}.run()")

    def run_expect(
        self, codes: Iterable[int], program: str, *args: str, timeout: float | None = None
    ) -> Coroutine[object, None, _quorvane.CommandResult]:
        """See `Host.run_expect`."""
        operation = _commands.run_expect(codes, (program, *args), timeout)

        async def run_expect() -> _quorvane.CommandResult:
            return _guard(await drive_awaitable(self._native, operation))  # type: ignore[no-any-return]

        return UnawaitedCoroutine(run_expect(), f"{self!r}.run_expect()")

    def check_output(self, program: str, *args: str, timeout: float | None = None) -> Coroutine[object, None, str]:
        """See `Host.check_output`."""
        return self._do(_commands.check_output((program, *args), timeout), "check_output()")

    def exists(self, program: str) -> Coroutine[object, None, bool]:
        """See `Host.exists`."""
        return self._do(_commands.exists(program), "exists()")

    if TYPE_CHECKING:
        def file(self, path: str) -> _quorvane.AsyncFile: ...
        def user(self, name: str | None = None) -> _quorvane.AsyncUser: ...
        def service(self, name: str) -> _quorvane.AsyncService: ...
        def system_info(self) -> _quorvane.AsyncSystemInfo: ...
        def nix_package(self, name: str) -> _quorvane.AsyncNixPackage: ...
        def process(self) -> _quorvane.AsyncProcess: ...
        def socket(self, spec: str) -> _quorvane.AsyncSocket: ...
        def mountpoint(self, path: str) -> _quorvane.AsyncMountPoint: ...
        def sysctl(self, key: str) -> _quorvane.AsyncSysctl: ...
        def environment(self) -> _quorvane.AsyncEnvironment: ...


def _factory(name: str) -> Any:
    def factory(self: Any, *args: Any, **kwargs: Any) -> Any:
        return _guard(getattr(self._native, name)(*args, **kwargs))

    factory.__name__ = factory.__qualname__ = name
    return factory


def _install_factories() -> None:
    from ._probes import NATIVE_FACTORIES

    for name, (blocking, awaitable) in NATIVE_FACTORIES.items():
        for host_class, probe_class in ((Host, blocking), (AsyncHost, awaitable)):
            factory = _factory(name)
            factory.__doc__ = (
                getattr(getattr(_quorvane, host_class.__name__), name).__doc__
                or f"A {probe_class.__name__} probe of this host; runs nothing until a method is called."
            )
            setattr(host_class, name, factory)


_install_factories()
