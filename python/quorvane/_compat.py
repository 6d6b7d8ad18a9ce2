"""What the front door needs of a newer Python than the oldest it runs on
(3.11), given there: the one place that looks at the version.

`eager_task(coroutine)` is a task whose coroutine has already run up to its
first suspension when the call returns, as `asyncio.Task(...,
eager_start=True)` makes one on 3.12 and later (so the first command of an
awaitable probe method is on its way before the method returns, as the
native awaitable methods start theirs). On 3.11 the first step is run here
by hand and a task resumes the coroutine from where it stopped."""

from __future__ import annotations

import asyncio
import sys
from collections.abc import Callable, Coroutine, Generator
from typing import Any, Generic, TypeVar

T = TypeVar("T")


TaskT = TypeVar("TaskT", bound="asyncio.Task[Any]")


def eager_task(coroutine: Coroutine[Any, Any, T], task_class: Callable[..., TaskT], **options: Any) -> TaskT:
    """A `task_class` (asyncio.Task or a subclass) running `coroutine`, made
    with `options` besides the loop. Raises RuntimeError outside a running
    event loop."""
    try:
        loop = asyncio.get_running_loop()
    except RuntimeError:
        coroutine.close()  # it will never run: no "never awaited" warning
        raise
    return _eager_task(coroutine, loop, task_class, options)


if sys.version_info >= (3, 12):

    def _eager_task(coroutine: Coroutine[Any, Any, T], loop: asyncio.AbstractEventLoop,
                    task_class: Callable[..., TaskT], options: dict[str, Any]) -> TaskT:
        return task_class(coroutine, loop=loop, eager_start=True, **options)

else:

    class _Resumed(Generic[T]):
        """The rest of a coroutine whose first step has run: hands what it
        yields (the futures it waits on) to the task, and the task's
        replies and exceptions (a cancellation) back to it."""

        def __init__(self, coroutine: Coroutine[Any, Any, T], yielded: Any) -> None:
            self._coroutine = coroutine
            self._yielded = yielded

        def __await__(self) -> Generator[Any, Any, T]:
            yielded = self._yielded
            while True:
                try:
                    try:
                        reply = yield yielded
                    except BaseException as error:
                        yielded = self._coroutine.throw(error)
                    else:
                        yielded = self._coroutine.send(reply)
                except StopIteration as done:
                    return done.value  # type: ignore[no-any-return]

    async def _rest(resumed: _Resumed[T]) -> T:
        return await resumed

    async def _result(value: T) -> T:
        return value

    async def _raise(error: BaseException) -> Any:
        raise error

    def _eager_task(coroutine: Coroutine[Any, Any, T], loop: asyncio.AbstractEventLoop,
                    task_class: Callable[..., TaskT], options: dict[str, Any]) -> TaskT:
        try:
            yielded = coroutine.send(None)
        except StopIteration as done:
            return task_class(_result(done.value), loop=loop, **options)
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as error:
            # The task fails with it, as an eager task's first step would.
            return task_class(_raise(error), loop=loop, **options)
        return task_class(_rest(_Resumed(coroutine, yielded)), loop=loop, **options)
