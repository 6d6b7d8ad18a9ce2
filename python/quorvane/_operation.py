"""Host operations written once, run by either face.

An operation is a generator function: it yields a request and receives its
reply; what it returns is the answer. A request is the words of a command
(the reply: its `CommandResult`), a list of commands to run together (a list
of results), or a `NativeQuestion` (the native probe's answer). Parsing
stays pure and the generator never does I/O itself, so the blocking face
drives it on a `_quorvane.Host` and the awaitable face on a
`_quorvane.AsyncHost`, and both give the same answers and raise the same
exceptions."""

from __future__ import annotations

import asyncio
from collections.abc import Generator, Sequence
from dataclasses import dataclass
from typing import Any, TypeVar, Union

import _quorvane

T = TypeVar("T")


@dataclass(frozen=True)
class NativeQuestion:
    """A request for a native probe's answer,
    `host.<factory>(*args).<method>()`, in place of a command."""

    factory: str
    args: tuple[str, ...]
    method: str

    def ask(self, native: Any) -> Any:
        """The answer on `native`'s face: a value from a `_quorvane.Host`, an
        awaitable from a `_quorvane.AsyncHost`."""
        return getattr(getattr(native, self.factory)(*self.args), self.method)()


@dataclass(frozen=True)
class TimedCommand:
    """A command that may run at most `timeout` seconds: then it is ended and
    TimeoutError raised."""

    words: tuple[str, ...]
    timeout: float


Command = Sequence[str]
Request = Union[Command, list[Command], NativeQuestion, TimedCommand]
Reply = Any  # a CommandResult, a list of them, or a native answer
Operation = Generator[Request, Reply, T]


def _is_batch(request: Request) -> bool:
    return isinstance(request, list) and all(not isinstance(words, str) for words in request)


def _blocking_reply(native: _quorvane.Host, request: Request) -> Reply:
    if isinstance(request, NativeQuestion):
        return request.ask(native)
    if isinstance(request, TimedCommand):
        return native.run(*request.words, timeout=request.timeout)
    if _is_batch(request):
        return [native.run(*words) for words in request]
    return native.run(*request)


async def _awaited_reply(native: _quorvane.AsyncHost, request: Request) -> Reply:
    if isinstance(request, NativeQuestion):
        return await request.ask(native)
    if isinstance(request, TimedCommand):
        return await native.run(*request.words, timeout=request.timeout)
    if _is_batch(request):
        return list(await asyncio.gather(*(native.run(*words) for words in request)))
    return await native.run(*request)


def drive_blocking(native: _quorvane.Host, operation: Operation[T]) -> T:
    """Runs `operation` on a blocking native host."""
    try:
        request = next(operation)
        while True:
            try:
                reply = _blocking_reply(native, request)
            except Exception as error:
                request = operation.throw(error)
            else:
                request = operation.send(reply)
    except StopIteration as done:
        return done.value  # type: ignore[no-any-return]
    finally:
        operation.close()


async def drive_awaitable(native: _quorvane.AsyncHost, operation: Operation[T]) -> T:
    """Runs `operation` on an awaitable native host; a batch runs
    concurrently."""
    try:
        request = next(operation)
        while True:
            try:
                reply = await _awaited_reply(native, request)
            except Exception as error:
                request = operation.throw(error)
            else:
                request = operation.send(reply)
    except StopIteration as done:
        return done.value  # type: ignore[no-any-return]
    finally:
        operation.close()
