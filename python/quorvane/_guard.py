"""Probe objects whose methods cannot be mistaken for their answers.

A bound method is always true, so `assert host.file(p).exists` (the call
forgotten) would pass whatever the file. The probes `Host` hands out wrap the
native ones; their methods are `ProbeMethod`s, which run the native method
when called and raise `UncalledProbeMethod` when used as a truth value."""

from __future__ import annotations

import inspect
import sys
import types
from typing import Any


class UncalledProbeMethod(TypeError):
    """A probe method was used as a truth value, or compared with a value,
    instead of being called."""

    __module__ = "quorvane"


class ProbeMethod:
    """A probe's method bound to the probe: call it for the answer."""

    __slots__ = ("_probe", "_name")

    def __init__(self, probe: Probe, name: str) -> None:
        self._probe = probe
        self._name = name

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return getattr(self._probe._native, self._name)(*args, **kwargs)

    def _refuse(self, what: str) -> UncalledProbeMethod:
        caller = sys._getframe(2)
        where = f"{caller.f_code.co_filename}:{caller.f_lineno}"
        return UncalledProbeMethod(f"{self._probe!r}.{self._name} is a method {what}: call it, {self._name}(), at {where}")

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
