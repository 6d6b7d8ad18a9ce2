"""Probes defined in Python, written once for both faces.

A probe is a class generic over its face. Its methods are generator functions
marked `@probe_method`: each yields the commands it needs and returns the
answer parsed from their results, doing no I/O itself (see `_operation`). On a
probe made from a `Host` such a method answers at once; on one made from an
`AsyncHost` it returns an awaitable. Both faces run the same generator, so
they give the same answers and raise the same exceptions:

    class Timezone(Probe[F]):
        def __init__(self, host: HostFace[F]) -> None:
            super().__init__(host)

        @probe_method
        def name(self) -> Operation[str]:
            result = yield from expect(("timedatectl", "show", "-P", "Timezone"))
            return result.stdout.strip()

    Timezone(host).name()          # str
    await Timezone(host.a).name()  # the same str

`register_probe("timezone", Timezone)` adds `host.timezone()` to both host
classes for code that prefers factories; typed code can keep `Timezone(host)`."""

from __future__ import annotations

import inspect
from collections.abc import Awaitable, Callable, Hashable, Iterable, Sequence
from typing import TYPE_CHECKING, Any, ClassVar, Concatenate, Generic, ParamSpec, Self, TypeVar, cast, overload

import _quorvane

from ._compat import eager_task
from ._guard import ProbeMethod, UnawaitedTask
from ._operation import NativeQuestion, Operation, drive_awaitable, drive_blocking

__all__ = [
    "Awaiting",
    "Blocking",
    "F",
    "Face",
    "HostFace",
    "Operation",
    "Probe",
    "ProbeOp",
    "checked_name",
    "command",
    "command_failed",
    "commands",
    "expect",
    "parsed",
    "probe_method",
    "register_probe",
]

P = ParamSpec("P")
T = TypeVar("T")
CommandResult = _quorvane.CommandResult


# -- Faces --------------------------------------------------------------------

class Face:
    """The base of the two faces a host and its probes answer on."""


class Blocking(Face):
    """The face of `Host`: probe methods return their answers."""

    @staticmethod
    def answer(native: _quorvane.Host, operation: Operation[T]) -> T:
        return drive_blocking(native, operation)


class Awaiting(Face):
    """The face of `AsyncHost`: probe methods return awaitables (tasks, already
    running, as the native awaitable methods return running futures)."""

    @staticmethod
    def answer(native: _quorvane.AsyncHost, operation: Operation[T], what: str = "a probe method's answer") -> Awaitable[T]:
        # Started at once, as the native methods start their command when
        # called: the first command is on its way before this returns.
        return eager_task(drive_awaitable(native, operation), UnawaitedTask, what=what)


# The face a probe answers on: Blocking or Awaiting.
F = TypeVar("F", bound=Face)


class HostFace(Generic[F]):
    """What `Host` (`HostFace[Blocking]`) and `AsyncHost`
    (`HostFace[Awaiting]`) share as the host of a Python probe."""

    __slots__ = ()
    _face: ClassVar[type[Blocking] | type[Awaiting]]
    # The Python interpreter the host's Python probes ask by default: an
    # Ansible inventory's ansible_python_interpreter, else python3.
    python: str

    if TYPE_CHECKING:

        @property
        def native(self) -> Any: ...

    @property
    def connection(self) -> str:
        """The connection string this host was opened with."""
        text = repr(self.native)  # "<Host CONNECTION>" or "<AsyncHost CONNECTION>"
        return text[text.index(" ") + 1 : -1]


# -- Facts remembered per host --------------------------------------------------

# Connection string -> fact key -> value. Native hosts are shared per exact
# connection string for the life of the process; facts are kept the same way,
# so both faces and every probe of a host see one memo.
_FACTS: dict[str, dict[Hashable, Any]] = {}


# -- Probes ---------------------------------------------------------------------


class Probe(Generic[F]):
    """The base of probes defined in Python: `Probe[F]` made from a
    `HostFace[F]`. Subclasses take the host first, then their own arguments,
    and check those arguments in `__init__` (no command runs there)."""

    def __init__(self, host: HostFace[F]) -> None:
        if not isinstance(host, HostFace):
            raise TypeError(
                f"{type(self).__name__} is made from a quorvane.Host or quorvane.AsyncHost, "
                f"not {type(host).__name__}; use quorvane.connect()"
            )
        self._host: HostFace[F] = host

    @property
    def host(self) -> HostFace[F]:
        """The host this probe asks."""
        return self._host

    def remember(self, key: Hashable, detect: Callable[[], Operation[T]]) -> Operation[T]:
        """An operation answering the fact `key` of this host: the first call
        runs `detect()`, later ones (from any probe, on either face) reuse its
        answer. Name keys after the probe that owns them, e.g.
        ("package", "manager"). A failed detection is not remembered. Two
        detections racing each other both run; the first answer to land is
        the one every caller gets."""
        facts = _FACTS.setdefault(self._host.connection, {})
        if key in facts:
            return cast(T, facts[key])
        value = yield from detect()
        return cast(T, facts.setdefault(key, value))

    def __repr__(self) -> str:
        fields = " ".join(
            f"{name}={value!r}"
            for name, value in getattr(self, "__dict__", {}).items()
            if not name.startswith("_") and value is not None
        )
        face = " awaitable" if self._host._face is Awaiting else ""
        return f"<{type(self).__name__}{' ' if fields else ''}{fields}{face}>"


class _BoundOperation(ProbeMethod):
    """A probe method bound to its probe: calling it runs the operation on
    the probe's face; as a truth value it refuses (see `ProbeMethod`)."""

    __slots__ = ("_op",)

    def __init__(self, probe: Probe[Any], op: ProbeOp[..., Any]) -> None:
        super().__init__(probe, op.name)  # type: ignore[arg-type]  # any probe, not only native ones
        self._op = op

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        probe: Probe[Any] = self._probe  # type: ignore[assignment]
        host = probe._host
        operation = _noting_host(self._op.operation(probe, *args, **kwargs), host.connection)
        if host._face is Awaiting:
            return Awaiting.answer(host.native, operation, f"{probe!r}.{self._name}()")
        return host._face.answer(host.native, operation)

    @property
    def __doc__(self) -> str | None:  # type: ignore[override]
        return self._op.__doc__

    @property
    def __signature__(self) -> inspect.Signature:
        # The probe is bound, and the answer is what the operation returns.
        signature = inspect.signature(self._op.operation)
        return signature.replace(
            parameters=list(signature.parameters.values())[1:], return_annotation=inspect.Signature.empty
        )

    def operation(self, *args: Any, **kwargs: Any) -> Operation[Any]:
        """The operation itself, for another operation to `yield from`."""
        return self._op.operation(self._probe, *args, **kwargs)


def host_note(connection: str) -> str:
    return "host: " + (connection or "local://")


def _noting_host(operation: Operation[T], connection: str) -> Operation[T]:
    """`operation`, with the host's note put first on any OSError it raises
    without one (errors of `run` carry it already)."""
    try:
        return (yield from operation)
    except OSError as error:
        notes: list[str] = list(getattr(error, "__notes__", ()))
        if not (notes and notes[0].startswith("host: ")):
            error.__notes__ = [host_note(connection), *notes]
        raise


class ProbeOp(Generic[P, T]):
    """A probe method: an operation of the probe, answered on its face. From
    a `Probe[Blocking]` it is a `Callable[P, T]`, from a `Probe[Awaiting]` a
    `Callable[P, Awaitable[T]]`; from the class, this descriptor, whose
    `operation` is the generator function."""

    def __init__(self, operation: Callable[Concatenate[Any, P], Operation[T]]) -> None:
        if not inspect.isgeneratorfunction(operation):
            raise TypeError(f"a probe method is a generator function yielding commands, not {operation!r}")
        self.operation = operation
        self.name: str = operation.__name__
        # Read as a method by help() and inspect: name, documentation, and
        # the signature without the operation's return type.
        self.__name__ = self.name
        self.__qualname__ = operation.__qualname__
        self.__doc__ = operation.__doc__
        signature = inspect.signature(operation)
        self.__signature__ = signature.replace(return_annotation=inspect.Signature.empty)

    def __set_name__(self, owner: type[Any], name: str) -> None:
        self.name = self.__name__ = name

    @overload
    def __get__(self, probe: None, owner: type[Any] | None = None) -> Self: ...
    @overload
    def __get__(self, probe: Probe[Blocking], owner: type[Any] | None = None) -> Callable[P, T]: ...
    @overload
    def __get__(self, probe: Probe[Awaiting], owner: type[Any] | None = None) -> Callable[P, Awaitable[T]]: ...
    def __get__(self, probe: Probe[Any] | None, owner: type[Any] | None = None) -> Any:
        if probe is None:
            return self
        return _BoundOperation(probe, self)

    def __repr__(self) -> str:
        return f"<probe method {self.operation.__qualname__}>"


def probe_method(operation: Callable[Concatenate[Any, P], Operation[T]]) -> ProbeOp[P, T]:
    """Marks a generator method of a `Probe` as a probe method: it yields
    commands (see `command`, `expect`) and returns the answer."""
    return ProbeOp(operation)


# -- Helpers for operations -----------------------------------------------------


def checked_name(value: object, what: str) -> str:
    """`value` as a word a tool can take for a name: text, not empty, no NUL,
    and not starting with "-" (which tools read as an option)."""
    if not isinstance(value, str):
        raise TypeError(f"{what} must be str, not {type(value).__name__}")
    if not value:
        raise ValueError(f"{what} must not be empty")
    if "\0" in value:
        raise ValueError(f"{what} must not contain a NUL character: {value!r}")
    if value.startswith("-"):
        raise ValueError(f"{what} must not start with '-' (a tool would read it as an option): {value!r}")
    return value


def command(*words: str) -> Operation[CommandResult]:
    """Runs one command (each word passed as it is, no shell) and returns its
    result, whatever its exit status."""
    result = yield words
    assert isinstance(result, CommandResult)
    return result


def commands(*word_lists: Sequence[str]) -> Operation[list[CommandResult]]:
    """Runs several commands together (concurrently on the awaitable face)
    and returns their results in order."""
    results = yield list(word_lists)
    assert isinstance(results, list)
    return results


def expect(words: Sequence[str], codes: Iterable[int] = (0,), message: str | None = None) -> Operation[CommandResult]:
    """Runs the command and returns its result; an exit status not among
    `codes` raises `command_failed`."""
    result = yield from command(*words)
    if result.rc not in set(codes):
        raise command_failed(words, result, message)
    return result


def native_answer(factory: str, args: Sequence[str], method: str) -> Operation[Any]:
    """The answer of a native probe, `host.<factory>(*args).<method>()`, on
    the face the operation runs on."""
    answer = yield NativeQuestion(factory, tuple(args), method)
    return answer


# -- Errors ---------------------------------------------------------------------

_TAIL_BYTES = 2048


def stderr_tail(text: str) -> str:
    """The last lines of `text`, at most about 2 KiB of them, trailing white
    space dropped: what an error note shows of a tool's complaint, the same
    cut as the native notes make."""
    data = text.encode("utf-8", "surrogateescape").rstrip(b"\n\r \t")
    if len(data) > _TAIL_BYTES:
        tail = data[-_TAIL_BYTES:]
        newline = tail.find(b"\n")
        data = tail if newline < 0 else tail[newline + 1 :]
    return data.decode("utf-8", "replace")


_SAFE = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+,-./=_")
# The reserved words of sh and bash made of safe characters only.
_RESERVED = frozenset(
    "case coproc do done elif else esac fi for function if in select then time until while".split()
)


def shell_quote(word: str) -> str:
    if word and all(c in _SAFE for c in word):
        return word
    return "'" + word.replace("'", "'\\''").replace("!", "'\\!'") + "'"


def quoted_command_line(words: Sequence[str]) -> str:
    """The words as a shell would take them, as the native notes write
    commands: a program word that would read as an assignment or a reserved
    word is quoted too."""
    program, *args = words
    first = shell_quote(program)
    if first == program and ("=" in program or program in _RESERVED):
        first = f"'{program}'"
    return " ".join([first, *map(shell_quote, args)])


def command_failed(words: Sequence[str], result: CommandResult, message: str | None = None) -> OSError:
    """The OSError for a command that failed in a way its parser does not
    expect, or printed what it cannot read: the message, then notes naming
    the command, its exit status and the tail of its error output (the
    probe method puts the host's note first)."""
    if message is None:
        message = f"{words[0]} exited with status {result.rc}"
    error = OSError(message)
    error.add_note("command: " + quoted_command_line(words))
    error.add_note(f"exit status: {result.rc}")
    tail = stderr_tail(result.stderr)
    if tail:
        error.add_note("stderr: " + tail)
    return error


def parsed(
    words: Sequence[str],
    result: CommandResult,
    parse: Callable[[str], T],
    describe: Callable[[ValueError], str] = str,
) -> T:
    """`parse(result.stdout)`; output the parser rejects (it raises a
    `ValueError`) raises `command_failed` for the command instead, its
    message `describe(error)`."""
    try:
        return parse(result.stdout)
    except ValueError as error:
        raise command_failed(words, result, describe(error)) from None


# -- Registration ---------------------------------------------------------------

_REGISTERED: dict[str, type[Probe[Any]]] = {}


def register_probe(name: str, probe_class: type[Probe[Any]]) -> None:
    """Adds a factory `name(*args, **kwargs)` to `Host` and `AsyncHost` that
    returns `probe_class(host, *args, **kwargs)`. Type checkers do not see
    such factories; typed code makes the probe directly, `probe_class(host)`.
    A name the hosts already have is refused, unless it was registered for
    this same class."""
    from ._host import AsyncHost, Host

    if not (isinstance(name, str) and name.isidentifier()) or name.startswith("_"):
        raise ValueError(f"a probe factory needs a public identifier for a name, not {name!r}")
    if not (isinstance(probe_class, type) and issubclass(probe_class, Probe)):
        raise TypeError(f"register_probe takes a quorvane.Probe subclass, not {probe_class!r}")
    if _REGISTERED.get(name) is probe_class:
        return
    if name in _REGISTERED or any(hasattr(host_class, name) for host_class in (Host, AsyncHost)):
        raise ValueError(f"hosts already have a {name!r}")

    def factory(self: HostFace[Any], *args: Any, **kwargs: Any) -> Probe[Any]:
        return probe_class(self, *args, **kwargs)

    factory.__name__ = factory.__qualname__ = name
    factory.__doc__ = probe_class.__doc__
    signature = inspect.signature(probe_class)
    parameters = list(signature.parameters.values())
    factory.__signature__ = signature.replace(  # type: ignore[attr-defined]
        parameters=[inspect.Parameter("self", inspect.Parameter.POSITIONAL_ONLY), *parameters[1:]],
        return_annotation=inspect.Signature.empty,
    )
    _REGISTERED[name] = probe_class
    setattr(Host, name, factory)
    setattr(AsyncHost, name, factory)

