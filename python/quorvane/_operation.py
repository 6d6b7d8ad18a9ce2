"""Host operations written once, run by either face.

An operation is a generator function: it yields the words of a command (or a
list of commands, to run together) and receives the `CommandResult` (or the
list of results); what it returns is the answer. Parsing stays pure and the
generator never does I/O itself, so the blocking face drives it with
`Host.run` and the awaitable face with `await AsyncHost.run`, and both give
the same answers and raise the same exceptions."""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Generator, Sequence
from typing import Any, TypeVar, Union

import _quorvane

T = TypeVar("T")

Command = Sequence[str]
Request = Union[Command, list[Command]]
Reply = Union[_quorvane.CommandResult, list[_quorvane.CommandResult]]
Operation = Generator[Request, Reply, T]


def _is_batch(request: Request) -> bool:
    return isinstance(request, list) and all(not isinstance(words, str) for words in request)


def drive_blocking(run: Callable[..., _quorvane.CommandResult], operation: Operation[T]) -> T:
    """Runs `operation` with a blocking `run(*words)`."""
    try:
        request = next(operation)
        while True:
            try:
                if _is_batch(request):
                    reply: Any = [run(*words) for words in request]
                else:
                    reply = run(*request)
            except Exception as error:
                request = operation.throw(error)
            else:
                request = operation.send(reply)
    except StopIteration as done:
        return done.value  # type: ignore[no-any-return]
    finally:
        operation.close()


async def drive_awaitable(run: Callable[..., Any], operation: Operation[T]) -> T:
    """Runs `operation` with an awaitable `run(*words)`; a batch runs
    concurrently."""
    try:
        request = next(operation)
        while True:
            try:
                if _is_batch(request):
                    reply: Any = list(await asyncio.gather(*(run(*words) for words in request)))
                else:
                    reply = await run(*request)
            except Exception as error:
                request = operation.throw(error)
            else:
                request = operation.send(reply)
    except StopIteration as done:
        return done.value  # type: ignore[no-any-return]
    finally:
        operation.close()
