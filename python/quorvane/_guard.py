"""Probe objects whose methods cannot be mistaken for their answers.

A bound method is always true, so `assert host.file(p).exists` (the call
forgotten) would pass whatever the file. The probes `Host` hands out wrap the
native ones; their methods are `ProbeMethod`s, which run the native method
when called and raise `UncalledProbeMethod` when used as a truth value.

An awaitable is always true too, so `assert host.a.file(p).exists()` (the
`await` forgotten) would pass the same way. Every awaitable the awaitable
face hands out (a future, a task or a coroutine) refuses to be a truth value
or to be compared, raising `UnawaitedProbe`; to type checkers they stay plain
futures, tasks and coroutines, which mypy's `truthy-bool` check reports."""

from __future__ import annotations

import asyncio
import inspect
import sys
import types
from collections.abc import Coroutine, Generator
from typing import TYPE_CHECKING, Any, TypeVar

T = TypeVar("T")


class UncalledProbeMethod(TypeError):
    """A probe method was used as a truth value, or compared with a value,
    instead of being called."""

    __module__ = "quorvane"


class UnawaitedProbe(UncalledProbeMethod):
    """An awaitable answer was used as a truth value, or compared with a
    value, instead of being awaited."""

    __module__ = "quorvane"


def _where(depth: int) -> str:
    caller = sys._getframe(depth + 1)
    return f"{caller.f_code.co_filename}:{caller.f_lineno}"


class _Unawaited:
    """What the awaitables of the awaitable face share: used as a truth value
    or compared with anything but another awaitable, they raise."""

    __slots__ = ()
    _what: str

    def _refuse(self, how: str) -> UnawaitedProbe:
        return UnawaitedProbe(f"{self._what} is an awaitable {how}: await it, at {_where(2)}")

    # Hidden from type checkers, which then see a plain future, task or
    # coroutine: no __bool__, so that `truthy-bool` reports one in a test.
    if not TYPE_CHECKING:

        def __bool__(self) -> bool:
            raise self._refuse("and always true")

        def __eq__(self, other: object) -> bool:
            if other is self or isinstance(other, (_Unawaited, asyncio.Future, Coroutine)):
                return other is self
            raise self._refuse(f"compared with {other!r}")

        def __ne__(self, other: object) -> bool:
            if other is self or isinstance(other, (_Unawaited, asyncio.Future, Coroutine)):
                return other is not self
            raise self._refuse(f"compared with {other!r}")

        __hash__ = object.__hash__


class UnawaitedFuture(_Unawaited, asyncio.Future[T]):
    """A future that follows a native one: its result, its exception, and a
    cancel passed back to the native one."""

    __slots__ = ("_what",)

    def __init__(self, native: asyncio.Future[T], what: str) -> None:
        self._what = what
        super().__init__(loop=native.get_loop())
        native.add_done_callback(self._follow)
        self.add_done_callback(lambda mine: native.cancel() if mine.cancelled() else None)

    def _follow(self, native: asyncio.Future[T]) -> None:
        if self.done():
            return
        if native.cancelled():
            self.cancel()
        elif (error := native.exception()) is not None:
            self.set_exception(error)
        else:
            self.set_result(native.result())


class UnawaitedTask(_Unawaited, asyncio.Task[T]):
    """A task of the awaitable face; made through `_compat.eager_task`, so
    that it starts at once (the first command is on its way when it is
    made), as the native methods start theirs."""

    __slots__ = ("_what",)

    def __init__(self, coroutine: Coroutine[Any, Any, T], *, what: str, **task_options: Any) -> None:
        self._what = what
        super().__init__(coroutine, **task_options)


class UnawaitedCoroutine(_Unawaited, Coroutine[Any, Any, T]):
    """A coroutine that refuses to be an answer; asyncio takes it wherever it
    takes a coroutine (create_task, gather, run)."""

    __slots__ = ("_coroutine", "_what")

    def __init__(self, coroutine: Coroutine[Any, Any, T], what: str) -> None:
        self._coroutine = coroutine
        self._what = what

    def __await__(self) -> Generator[Any, None, T]:
        return self._coroutine.__await__()

    def send(self, value: Any) -> Any:
        return self._coroutine.send(value)

    def throw(self, *args: Any) -> Any:
        return self._coroutine.throw(*args)

    def close(self) -> None:
        self._coroutine.close()


class ProbeMethod:
    """A probe's method bound to the probe: call it for the answer."""

    __slots__ = ("_probe", "_name")

    def __init__(self, probe: Probe, name: str) -> None:
        self._probe = probe
        self._name = name

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        answer = getattr(self._probe._native, self._name)(*args, **kwargs)
        if isinstance(answer, asyncio.Future):
            return UnawaitedFuture(answer, f"{self._probe!r}.{self._name}()")
        return answer

    def _refuse(self, what: str) -> UncalledProbeMethod:
        caller = sys._getframe(2)
        where = f"{caller.f_code.co_filename}:{caller.f_lineno}"
        return UncalledProbeMethod(
            f"{self._probe!r}.{self._name} is a method {what}: call it, {self._name}(), at {where}; "
            f"for pytest-testinfra's attribute style (`.{self._name}` without a call) run pytest with "
            "`-p quorvane.testinfra`"
        )

    def __bool__(self) -> bool:
        raise self._refuse("and always true")

    # `f.mode != 0o777` would pass whatever the mode: a method compared with
    # anything but a method is the same mistake.
    def __eq__(self, other: object) -> bool:
        if isinstance(other, ProbeMethod):
            return self._probe is other._probe and self._name == other._name
        raise self._refuse(f"compared with {other!r}")

    def __ne__(self, other: object) -> bool:
        if isinstance(other, ProbeMethod):
            return not (self._probe is other._probe and self._name == other._name)
        raise self._refuse(f"compared with {other!r}")

    def __hash__(self) -> int:
        return hash((id(self._probe), self._name))

    def __repr__(self) -> str:
        return f"<probe method {self._name}() of {self._probe!r}, not called>"

    @property
    def __doc__(self) -> str | None:  # type: ignore[override]
        doc: str | None = getattr(type(self._probe), self._name).__doc__
        return doc

    @property
    def __signature__(self) -> inspect.Signature:
        return inspect.signature(getattr(self._probe._native, self._name))

    @property
    def __name__(self) -> str:
        return self._name


class _MethodSlot:
    """The class attribute behind each probe method: a ProbeMethod from an
    instance, a plain function (for help() and inspect) from the class."""

    def __init__(self, name: str, native_method: Any) -> None:
        self.name = name

        def method(probe: Probe, /, *args: Any, **kwargs: Any) -> Any:
            return getattr(probe._native, name)(*args, **kwargs)

        method.__name__ = method.__qualname__ = name
        method.__doc__ = _doc_of(native_method)
        try:
            method.__signature__ = inspect.signature(native_method)  # type: ignore[attr-defined]
        except (TypeError, ValueError):  # a native method without a text signature
            pass
        self.function = method

    def __get__(self, probe: Probe | None, owner: type | None = None) -> Any:
        return self.function if probe is None else ProbeMethod(probe, self.name)


def _doc_of(native_method: Any) -> str | None:
    """The docstring of a native method, without its text signature."""
    doc: str | None = getattr(native_method, "__doc__", None)
    if doc and "\n--\n\n" in doc:
        doc = doc.split("\n--\n\n", 1)[1]
    return doc or None


class Probe:
    """A native probe, with methods that refuse to be truth values."""

    __slots__ = ("_native",)

    def __init__(self, native: Any) -> None:
        self._native = native

    def __repr__(self) -> str:
        return repr(self._native)


def method_names(native_class: type) -> list[str]:
    return [name for name, value in vars(native_class).items() if not name.startswith("_") and callable(value)]


def _native_attribute(name: str, doc: str | None) -> property:
    def get(probe: Probe) -> Any:
        return getattr(probe._native, name)

    return property(get, doc=doc)


def guarded_class(native_class: type) -> type[Probe]:
    """A Probe subclass named as `native_class`, with one slot per method,
    documented as the native methods are, and the native attributes
    (`CommandResult.rc`) passed through."""
    namespace: dict[str, Any] = {"__slots__": (), "__doc__": native_class.__doc__, "__module__": "quorvane"}
    for name in method_names(native_class):
        namespace[name] = _MethodSlot(name, getattr(native_class, name))
    for name, value in vars(native_class).items():
        if isinstance(value, types.GetSetDescriptorType) and not name.startswith("_"):
            namespace[name] = _native_attribute(name, value.__doc__)
    return type(native_class.__name__, (Probe,), namespace)
