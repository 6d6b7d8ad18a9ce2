"""What a probe written in Python costs on top of the command it runs.

    .venv/bin/python bench/bench_python_probes.py [--rounds N] [--count N]

Each measurement puts a probe method against `run` of the very command the
method runs: the probe should cost one process start plus parsing, so the
ratio should sit near 1. Within a round the two sides alternate call by call
(so a slow spell of this shared machine hits both); a round's figure for a
side is the median of its calls, its ratio the ratio of those medians, and
the report gives the medians over rounds.

1. local://, blocking: Group("root").exists() against
   Host.run("getent", "group", "root"), and Package("bash").version()
   against Host.run of its dpkg-query (the package manager is looked up once
   per host, before the loop, as in any session).
2. local://, awaitable: the same pairs awaited one after another in one
   event loop (each probe call is a task driving the same generator).
3. ssh:// (own sshd on 127.0.0.1, tests/sshd.py), blocking: the same pairs.
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import sys
import time
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import quorvane  # noqa: E402
from bench_support import bench_server  # noqa: E402

GETENT = ("getent", "group", "root")
DPKG = ("dpkg-query", "-f", "${Status}\t${Version}\n", "-W", "bash")


def paired_blocking(probe: Callable[[], object], run: Callable[[], object], count: int) -> tuple[float, float]:
    """Median seconds per call of each side, the calls alternating."""
    times: tuple[list[float], list[float]] = ([], [])
    for i in range(count):
        for side in ((0, 1) if i % 2 else (1, 0)):
            fn = (probe, run)[side]
            t0 = time.perf_counter()
            fn()
            times[side].append(time.perf_counter() - t0)
    return statistics.median(times[0]), statistics.median(times[1])


def paired_awaitable(probe: Callable[[], Awaitable[Any]], run: Callable[[], Awaitable[Any]],
                     count: int) -> tuple[float, float]:
    async def loop() -> tuple[float, float]:
        times: tuple[list[float], list[float]] = ([], [])
        for i in range(count):
            for side in ((0, 1) if i % 2 else (1, 0)):
                fn = (probe, run)[side]
                t0 = time.perf_counter()
                await fn()
                times[side].append(time.perf_counter() - t0)
        return statistics.median(times[0]), statistics.median(times[1])

    return asyncio.run(loop())


def checked(result: quorvane.CommandResult) -> None:
    if result.rc:
        raise SystemExit(f"command failed: {result!r}")


async def checked_async(awaitable: Awaitable[quorvane.CommandResult]) -> None:
    checked(await awaitable)


Pair = Callable[[], tuple[float, float]]


def measure(pairs: dict[str, Pair], rounds: int) -> dict[str, list[tuple[float, float]]]:
    out: dict[str, list[tuple[float, float]]] = {name: [] for name in pairs}
    names = list(pairs)
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            out[name].append(pairs[name]())
    return out


def report(title: str, res: dict[str, list[tuple[float, float]]], rounds: int, count: int) -> None:
    print(title)
    for name, label, command in (
        ("group", 'group("root").exists()', "run getent group root"),
        ("package", 'package("bash").version()', "run dpkg-query ... bash"),
    ):
        figures = res[name]
        print(f"   {label:<30}{statistics.median(p for p, _ in figures) * 1e6:8.0f} us")
        print(f"   {command:<30}{statistics.median(r for _, r in figures) * 1e6:8.0f} us")
        print(f"   {'ratio probe / run':<30}{statistics.median(p / r for p, r in figures):8.3f}")
    print(f"   ({rounds} rounds x {count} calls a side)")


def bench_blocking(title: str, host: quorvane.Host, rounds: int, count: int) -> None:
    group = host.group("root")
    package = host.package("bash")
    if not group.exists() or package.version() is None:  # also looks the manager up, once
        raise SystemExit("this host needs a root group and dpkg's bash")
    res = measure({
        "group": lambda: paired_blocking(group.exists, lambda: checked(host.run(*GETENT)), count),
        "package": lambda: paired_blocking(package.version, lambda: checked(host.run(*DPKG)), count),
    }, rounds)
    report(title, res, rounds, count)


def bench_awaitable(host: quorvane.Host, rounds: int, count: int) -> None:
    # Probes are made inside the loop: their methods need a running one.
    res = measure({
        "group": lambda: paired_awaitable(lambda: host.a.group("root").exists(),
                                          lambda: checked_async(host.a.run(*GETENT)), count),
        "package": lambda: paired_awaitable(lambda: host.a.package("bash").version(),
                                            lambda: checked_async(host.a.run(*DPKG)), count),
    }, rounds)
    report("2. local://, awaitable, one call awaited at a time", res, rounds, count)


def bench_ssh(rounds: int, count: int) -> None:
    with bench_server() as (root, server):
        host = quorvane.connect(f"ssh://{server.alias('python-probes')}", server.client_config)
        bench_blocking("3. ssh:// (127.0.0.1), blocking", host, rounds, count)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--count", type=int, default=30, help="calls per side and round")
    args = parser.parse_args()
    t0 = time.perf_counter()
    local = quorvane.connect()
    bench_blocking("1. local://, blocking", local, args.rounds, args.count)
    bench_awaitable(local, args.rounds, args.count)
    bench_ssh(args.rounds, max(args.count // 3, 3))
    print(f"(whole run {time.perf_counter() - t0:.1f} s)")


if __name__ == "__main__":
    main()
