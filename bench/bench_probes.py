"""What a probe costs on top of the command it runs.

    .venv/bin/python bench/bench_probes.py [--rounds N]

Three measurements in one run. Each round runs every method of a
measurement in an order rotated from round to round; figures are medians
over rounds, and each ratio or difference is the median of the per-round
ratios or differences (both sides from the same round, so slow spells of a
noisy machine cancel out).

1. local://: File.mode (blocking) per call against a blocking
   Host.run("stat", "-Lc", "%a", "/etc/passwd"), the very command the probe
   runs; the probe should cost one process start plus parsing.
2. ssh:// (own sshd on 127.0.0.1, tests/sshd.py): eight File properties of
   one path gathered at once on the awaitable face against the same eight
   blocking calls one after the other.
3. local://: Process.list over canned `ps` output of 5,000 lines (a stub
   `ps` first on PATH cats a pre-generated file) against Host.run of the same
   argument vector through the same stub: the difference is the time spent
   turning the lines into dicts.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import _quorvane  # noqa: E402
from bench_support import bench_server  # noqa: E402

STAT = ("stat", "-Lc", "%a", "/etc/passwd")
PS = ("ps", "-eo", "pid,user,comm,args", "--no-headers")
PROPS = ("exists", "is_file", "mode", "uid", "gid", "user", "group", "size")
PS_LINES = 5000


def check(result) -> None:
    if result.rc:
        raise SystemExit(f"command failed: {result!r}")


def rotated(methods: dict[str, Callable[[], float]], rounds: int) -> list[dict[str, float]]:
    names = list(methods)
    out = []
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        out.append({name: methods[name]() for name in order})
    return out


def median_of(rounds: list[dict[str, float]], fn: Callable[[dict[str, float]], float]) -> float:
    return statistics.median(fn(x) for x in rounds)


def per_call(fn: Callable[[], object], count: int) -> float:
    t0 = time.perf_counter()
    for _ in range(count):
        fn()
    return (time.perf_counter() - t0) / count


def per_call_and_free(fn: Callable[[], object], count: int) -> tuple[float, float]:
    """Per call: (time to the returned object, time to free it afterwards)."""
    kept = []
    t0 = time.perf_counter()
    for _ in range(count):
        kept.append(fn())
    t1 = time.perf_counter()
    kept.clear()
    return (t1 - t0) / count, (time.perf_counter() - t1) / count


# --- 1. File.mode against the bare stat ---------------------------------------


def bench_mode(rounds: int, count: int) -> None:
    host = _quorvane.Host._from_config("local://")
    probe = host.file("/etc/passwd")
    assert probe.mode() == int(host.run(*STAT).stdout.strip(), 8)
    per_call(probe.mode, 10)
    per_call(lambda: check(host.run(*STAT)), 10)
    res = rotated({
        "mode": lambda: per_call(probe.mode, count),
        "run": lambda: per_call(lambda: check(host.run(*STAT)), count),
    }, rounds)
    print("1. local://, per blocking call")
    print(f"   File('/etc/passwd').mode():            "
          f"{median_of(res, lambda x: x['mode']) * 1e6:8.0f} us")
    print(f"   Host.run('stat','-Lc','%a',...):       "
          f"{median_of(res, lambda x: x['run']) * 1e6:8.0f} us")
    print(f"   ratio mode / run:                      "
          f"{median_of(res, lambda x: x['mode'] / x['run']):8.3f}")
    print(f"   ({rounds} rounds x {count} calls)")


# --- 2. Eight properties over SSH ---------------------------------------------


def bench_ssh(rounds: int) -> None:
    with bench_server() as (root, server):
        host = _quorvane.Host._from_config(f"ssh://{server.alias('probes')}",
                                           str(server.client_config))
        path = "/etc/passwd"
        blocking = host.file(path)
        awaitable = host.a.file(path)

        def sequential() -> tuple[float, list]:
            t0 = time.perf_counter()
            values = [getattr(blocking, name)() for name in PROPS]
            return time.perf_counter() - t0, values

        def gathered() -> tuple[float, list]:
            async def main():
                t0 = time.perf_counter()
                values = await asyncio.gather(*(getattr(awaitable, n)() for n in PROPS))
                return time.perf_counter() - t0, list(values)
            return asyncio.run(main())

        # Warm-up: the master comes up and the awaitable runtime starts.
        _, seq_values = sequential()
        _, gat_values = gathered()
        if seq_values != gat_values:
            raise SystemExit(f"faces disagree: {seq_values!r} != {gat_values!r}")

        res = rotated({"seq": lambda: sequential()[0], "gather": lambda: gathered()[0]},
                      rounds)
        print("2. ssh:// (127.0.0.1), eight File properties of one path")
        print(f"   values: {dict(zip(PROPS, seq_values))}")
        print(f"   8 blocking calls in sequence:          "
              f"{median_of(res, lambda x: x['seq']) * 1e3:8.2f} ms")
        print(f"   8 awaitable calls gathered:            "
              f"{median_of(res, lambda x: x['gather']) * 1e3:8.2f} ms")
        print(f"   speed-up seq / gathered:               "
              f"{median_of(res, lambda x: x['seq'] / x['gather']):8.2f} x")
        print(f"   ({rounds} rounds)")


# --- 3. Process.list over 5,000 canned lines ----------------------------------

USERS = ["root", "alice", "postgres", "www-data", "systemd+", "nobody", "messagebus"]
SHORT = [
    ("bash", "-bash"),
    ("sshd", "sshd: alice@pts/0"),
    ("nginx", "nginx: worker process"),
    ("postgres", "postgres: 16/main: checkpointer"),
    ("kworker/1:2-events", "[kworker/1:2-events]"),
    ("python3", "/usr/bin/python3 /opt/app/worker.py --queue default --concurrency 4"),
    ("node", "node /srv/web/server.js --port 8080"),
    ("cron", "/usr/sbin/cron -f -P"),
    ("dbus-daemon", "/usr/bin/dbus-daemon --system --address=systemd: --nofork --nopidfile"),
]


def long_args(rng: random.Random) -> tuple[str, str]:
    jars = ":".join(f"/opt/svc/lib/dep-{rng.randrange(10**6):06d}-1.{rng.randrange(40)}.jar"
                    for _ in range(rng.randrange(20, 120)))
    return "java", (f"/usr/lib/jvm/java-21/bin/java -Xms512m -Xmx4g -Dfile.encoding=UTF-8 "
                    f"-cp {jars} com.example.svc.Main --config /etc/svc/app.yaml")


def canned_ps(n: int, seed: int = 7) -> str:
    rng = random.Random(seed)
    lines = []
    for i in range(n):
        comm, args = long_args(rng) if rng.random() < 0.03 else rng.choice(SHORT)
        lines.append(f"{i * 3 + 1:7d} {rng.choice(USERS):<8} {comm:<15} {args}")
    return "\n".join(lines) + "\n"


def bench_ps(rounds: int, count: int) -> None:
    root = Path(tempfile.mkdtemp(prefix="qv-ps-"))
    old_path = os.environ.get("PATH", "")
    try:
        data = root / "ps.out"
        data.write_text(canned_ps(PS_LINES))
        stub = root / "bin" / "ps"
        stub.parent.mkdir()
        stub.write_text(f"#!/bin/sh\nexec /bin/cat {data}\n")
        stub.chmod(0o755)
        os.environ["PATH"] = f"{stub.parent}:{old_path}"

        host = _quorvane.Host._from_config("local://")
        proc = host.process()
        records = proc.list()
        raw = host.run(*PS)
        check(raw)
        if len(records) != PS_LINES or len(raw.stdout.splitlines()) != PS_LINES:
            raise SystemExit(f"stub not picked up: {len(records)} records")
        size = data.stat().st_size
        longest = max(len(r["args"]) for r in records)

        def list_side() -> float:
            call, free = per_call_and_free(proc.list, count)
            list_free.append(free)
            return call

        list_free: list[float] = []
        res = rotated({
            "list": list_side,
            "run": lambda: per_call(lambda: check(host.run(*PS)), count),
        }, rounds)
        print(f"3. local://, Process.list over {PS_LINES} canned lines "
              f"({size / 1024:.0f} KiB, longest args {longest} chars)")
        print(f"   Process.list():                        "
              f"{median_of(res, lambda x: x['list']) * 1e3:8.2f} ms")
        print(f"   Host.run('ps', ...) same stub:         "
              f"{median_of(res, lambda x: x['run']) * 1e3:8.2f} ms")
        print(f"   extra for lines -> dicts:              "
              f"{median_of(res, lambda x: x['list'] - x['run']) * 1e3:8.2f} ms"
              f"  (target: a few ms)")
        print(f"   then freeing one list of dicts:        "
              f"{statistics.median(list_free) * 1e3:8.2f} ms")
        print(f"   ({rounds} rounds x {count} calls)")
    finally:
        os.environ["PATH"] = old_path
        shutil.rmtree(root, ignore_errors=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--count", type=int, default=40, help="local calls per round")
    args = parser.parse_args()
    t0 = time.perf_counter()
    bench_mode(args.rounds, args.count)
    bench_ssh(args.rounds)
    bench_ps(args.rounds, max(args.count // 8, 3))
    print(f"(whole run {time.perf_counter() - t0:.1f} s)")


if __name__ == "__main__":
    main()
