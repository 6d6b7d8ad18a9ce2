"""Every fact of every host at once, on one event loop: hosts are opened in
threads (a connect blocks, with the interpreter lock released), then each
host's facts are asked concurrently through its awaitable face."""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any

from .._host import AsyncHost, Host
from .definitions import Fact
from .parse import FactUnavailable

# Connects running at once; each is mostly waiting on its ssh master.
MAX_CONNECTING = 64


@dataclass(frozen=True)
class HostError:
    """Why a host could not be opened, with ssh's diagnostics (the notes of
    the exception: the command, its exit status, its standard error)."""

    type: str
    message: str
    notes: list[str]

    @classmethod
    def of(cls, error: Exception) -> HostError:
        return cls(type(error).__name__, str(error), [str(note) for note in getattr(error, "__notes__", [])])


@dataclass
class HostReport:
    connection: str
    facts: dict[str, Any] = field(default_factory=dict)
    unavailable: dict[str, str] = field(default_factory=dict)
    error: HostError | None = None


async def _ask(fact: Fact, host: AsyncHost) -> tuple[Any, str | None]:
    """The fact's value, or None and why it could not be learned."""
    try:
        return await fact.ask(host), None
    except FactUnavailable as unavailable:
        return None, unavailable.reason
    except OSError as error:  # the tool could not be started, or the host went away
        return None, str(error) or type(error).__name__


async def host_report(connection: str, host: Host, facts: Sequence[Fact]) -> HostReport:
    report = HostReport(connection)
    answers = await asyncio.gather(*(_ask(fact, host.a) for fact in facts))
    for fact, (value, reason) in zip(facts, answers):
        if reason is None:
            report.facts[fact.key] = value
        else:
            report.unavailable[fact.key] = reason
    return report


async def gather_reports(
    connections: Sequence[str],
    open_host: Callable[[str], Host],
    facts: Sequence[Fact],
    on_report: Callable[[HostReport], None] = lambda report: None,
) -> list[HostReport]:
    """A report per connection string, in their order; `open_host` (a
    blocking connect) runs in a thread of its own per host."""
    loop = asyncio.get_running_loop()
    pool = ThreadPoolExecutor(max(1, min(len(connections), MAX_CONNECTING)), "quorvane-connect")

    async def one(connection: str) -> HostReport:
        try:
            host = await loop.run_in_executor(pool, open_host, connection)
        except Exception as error:  # whatever stops a host from opening is that host's answer
            report = HostReport(connection, error=HostError.of(error))
        else:
            report = await host_report(connection, host, facts)
        on_report(report)
        return report

    try:
        return list(await asyncio.gather(*(one(connection) for connection in connections)))
    finally:
        # An interrupted run does not wait for connects still under way.
        pool.shutdown(wait=False, cancel_futures=True)
