"""Waiting until a condition holds: a check called again and again until it
passes or time runs out, then failing with what it last said."""

from __future__ import annotations

import asyncio
import inspect
import math
import time
from collections.abc import Awaitable, Callable
from typing import TypeVar

T = TypeVar("T")


def _seconds(value: float, what: str, *, zero: bool) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number of seconds, not {type(value).__name__}")
    if not math.isfinite(value) or value < 0 or (value == 0 and not zero):
        raise ValueError(f"{what} must be a {'non-negative' if zero else 'positive'} number of seconds, not {value!r}")
    return float(value)


class _Tries:
    """The bookkeeping both faces share: whether an answer passes, and the
    failure to raise when time is up."""

    def __init__(self, within: float, every: float) -> None:
        self.within = _seconds(within, "within", zero=True)
        self.every = _seconds(every, "every", zero=False)
        self.deadline = time.monotonic() + self.within
        self.count = 0
        self.last: AssertionError | None = None
        self.last_answer: object = None

    def passes(self, answer: object) -> bool:
        # A check that returned normally passes unless it answered a false
        # value: None is the answer of a check made of assert statements.
        self.count += 1
        self.last, self.last_answer = None, answer
        return answer is None or bool(answer)

    def failed(self, error: AssertionError) -> None:
        self.count += 1
        self.last = error

    def pause(self) -> float | None:
        """Seconds to wait before the next try, or None when time is up."""
        left = self.deadline - time.monotonic()
        return None if left <= 0 else min(self.every, left)

    def give_up(self) -> AssertionError:
        if self.last is not None:
            first = str(self.last) or "AssertionError"
        else:
            first = f"the check answered {self.last_answer!r}"
        error = AssertionError(f"{first}\n(still failing after {self.within:g} s and {self.count} tries)")
        error.__cause__ = self.last
        return error


def eventually(check: Callable[[], T], *, within: float, every: float = 0.5) -> T:
    """Calls `check` until it passes, and returns its answer: it passes when
    it returns a true value, or None (a check made of asserts that raised
    nothing). An AssertionError, or a false answer, means "not yet": it is
    called again `every` seconds. After `within` seconds an AssertionError is
    raised, its message the last failure's first. Any other exception ends
    the wait at once."""
    tries = _Tries(within, every)
    while True:
        try:
            answer = check()
        except AssertionError as error:
            tries.failed(error)
        else:
            if tries.passes(answer):
                return answer
        pause = tries.pause()
        if pause is None:
            raise tries.give_up()
        time.sleep(pause)


async def eventually_async(check: Callable[[], Awaitable[T] | T], *, within: float, every: float = 0.5) -> T:
    """`eventually` for the awaitable face: what `check` returns is awaited
    when it is awaitable (`lambda: host.a.port(80).is_listening()`), and the
    pauses let the event loop run."""
    tries = _Tries(within, every)
    while True:
        try:
            answer = check()
            if inspect.isawaitable(answer):
                answer = await answer
        except AssertionError as error:
            tries.failed(error)
        else:
            if tries.passes(answer):
                return answer
        pause = tries.pause()
        if pause is None:
            raise tries.give_up()
        await asyncio.sleep(pause)
