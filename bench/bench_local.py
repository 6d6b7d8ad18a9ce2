"""Local spawn cost of _quorvane, measured against a plain C++ floor.

    .venv/bin/python bench/bench_local.py [--rounds N] [--count K]

Everything is timed in one run. Each round runs every method once, K
commands each, in an order rotated from round to round; the figures shown
are medians over rounds, and every ratio is the median of the per-round
ratios (both sides of a ratio come from the same round, so slow spells of a
noisy machine cancel out).

The command is always `test -e /etc/passwd`. The floor, (a), is
bench/spawn_baseline.cpp: posix_spawnp with stdin inherited and stdout and
stderr on pipes read to EOF, then waitpid -- the same work the local backend
does for a call. (b) is subprocess.run(..., capture_output=True).

The 2 GB comparison runs in two worker processes started by this script,
identical except that one holds 2 GiB of written pages, so the two can be
measured in alternation as well.

CPU figures are getrusage(SELF) + getrusage(CHILDREN) per command: the
measuring process (including the runtime's threads) plus the reaped
children. They are extra information; no target applies to them.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import resource
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

CMD = ("test", "-e", "/etc/passwd")
GATHER = 100
HOLD_BYTES = 2 << 30
PAGE = os.sysconf("SC_PAGE_SIZE")

ROOT = Path(__file__).resolve().parent.parent
BASELINE_SRC = ROOT / "bench" / "spawn_baseline.cpp"
BASELINE_BIN = ROOT / "build" / "bench" / "spawn_baseline"


# --- measuring helpers -------------------------------------------------------


def cpu_ns() -> int:
    total = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        ru = resource.getrusage(who)
        total += ru.ru_utime + ru.ru_stime
    return int(total * 1e9)


def timed(fn, count: int) -> tuple[float, float]:
    """Runs fn() count times; returns (wall ns, cpu ns) per command."""
    c0 = cpu_ns()
    t0 = time.perf_counter_ns()
    for _ in range(count):
        r = fn()
        if r.returncode if hasattr(r, "returncode") else r.rc:
            raise SystemExit(f"command failed: {r!r}")
    wall = time.perf_counter_ns() - t0
    return wall / count, (cpu_ns() - c0) / count


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


def other_threads_cpu_ns() -> int:
    """On-CPU time of every thread but the calling one, from schedstat."""
    me = threading.get_native_id()
    total = 0
    for tid in os.listdir("/proc/self/task"):
        if int(tid) == me:
            continue
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # the thread went away, or no schedstat in this kernel
    return total


def idle_cpu(seconds: float) -> tuple[float, float]:
    """Process CPU and runtime-thread CPU, in ms per second, while idle."""
    o0 = other_threads_cpu_ns()
    c0 = cpu_ns()
    time.sleep(seconds)
    c1 = cpu_ns()
    o1 = other_threads_cpu_ns()
    return (c1 - c0) / seconds / 1e6, (o1 - o0) / seconds / 1e6


def rss_mib() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


# --- the C++ floor ------------------------------------------------------------


def ensure_baseline() -> None:
    if BASELINE_BIN.exists() and BASELINE_BIN.stat().st_mtime >= BASELINE_SRC.stat().st_mtime:
        return
    BASELINE_BIN.parent.mkdir(parents=True, exist_ok=True)
    cmd = ["g++", "-O2", "-std=c++20", "-o", str(BASELINE_BIN), str(BASELINE_SRC)]
    print("compiling:", " ".join(cmd), flush=True)
    subprocess.run(cmd, check=True)


def baseline(mode: str, count: int) -> tuple[float, float]:
    args = [str(BASELINE_BIN), mode, str(count)]
    if mode == "conc":
        args.append(str(GATHER))
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), float(out[1])


# --- worker processes for the memory comparison -------------------------------


def worker_main(hold: bool) -> None:
    import _quorvane

    keep = None
    if hold:
        keep = bytearray(HOLD_BYTES)
        keep[::PAGE] = b"\x01" * (HOLD_BYTES // PAGE)  # write one byte per page
    host = _quorvane.Host._from_config("local://")
    run_blocking = lambda: host.run(*CMD)  # noqa: E731
    run_subprocess = lambda: subprocess.run(CMD, capture_output=True)  # noqa: E731
    timed(run_blocking, 20)
    timed(run_subprocess, 20)
    print(f"ready {rss_mib():.0f}", flush=True)
    for line in sys.stdin:
        what, count = line.split()
        fn = run_blocking if what == "blk" else run_subprocess
        wall, cpu = timed(fn, int(count))
        print(f"{wall} {cpu}", flush=True)
    del keep


class Worker:
    def __init__(self, hold: bool):
        args = [sys.executable, __file__, "--worker"] + (["--hold"] if hold else [])
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ready(self) -> float:
        line = self.proc.stdout.readline().split()
        if not line or line[0] != "ready":
            raise SystemExit("worker failed to start")
        return float(line[1])

    def measure(self, what: str, count: int) -> tuple[float, float]:
        self.proc.stdin.write(f"{what} {count}\n")
        self.proc.stdin.flush()
        wall, cpu = self.proc.stdout.readline().split()
        return float(wall), float(cpu)

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait()


# --- the run ------------------------------------------------------------------


def host_cost(_quorvane) -> str:
    before = thread_count()
    host = _quorvane.Host._from_config("local://")
    after_open = thread_count()
    host.run(*CMD)
    after_blocking = thread_count()
    idle_host_proc, _ = idle_cpu(0.5)

    async def first():
        return await host.a.run(*CMD)

    asyncio.run(first())
    after_await = thread_count()
    idle_proc, idle_threads = idle_cpu(1.0)
    return (
        f"one open host: threads {before} before -> {after_open} after opening"
        f" -> {after_blocking} after a blocking call -> {after_await} after the first awaitable call"
        f" (+{after_await - after_blocking}: the process-wide awaitable runtime, shared by all hosts);"
        f" idle CPU with nothing in flight: {idle_host_proc:.2f} ms/s before any awaitable call,"
        f" {idle_proc:.2f} ms/s after it (runtime threads {idle_threads:.3f} ms/s)"
    )


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--count", type=int, default=100, help="commands per method per round")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--hold", action="store_true", help=argparse.SUPPRESS)
    opts = ap.parse_args()
    if opts.worker:
        worker_main(opts.hold)
        return

    started = time.perf_counter()
    load_before = f"{os.getloadavg()[0]:.2f}"
    ensure_baseline()
    before_import = thread_count()
    import _quorvane

    print(f"cpus {os.cpu_count()}, python {sys.version.split()[0]}, "
          f"threads before import {before_import}, after import {thread_count()}")
    print(host_cost(_quorvane))

    host = _quorvane.Host._from_config("local://")
    loop = asyncio.new_event_loop()
    count = opts.count
    gathers = max(1, count // GATHER)

    async def awaited_seq():
        c0 = cpu_ns()
        t0 = time.perf_counter_ns()
        for _ in range(count):
            r = await host.a.run(*CMD)
            if r.rc:
                raise SystemExit(f"command failed: {r!r}")
        return (time.perf_counter_ns() - t0) / count, (cpu_ns() - c0) / count

    async def awaited_gather():
        c0 = cpu_ns()
        t0 = time.perf_counter_ns()
        for _ in range(gathers):
            results = await asyncio.gather(*(host.a.run(*CMD) for _ in range(GATHER)))
            if any(r.rc for r in results):
                raise SystemExit("a gathered command failed")
        n = gathers * GATHER
        return (time.perf_counter_ns() - t0) / n, (cpu_ns() - c0) / n

    plain, holding = Worker(hold=False), Worker(hold=True)
    rss_plain, rss_holding = plain.ready(), holding.ready()

    methods = {
        "a_seq": lambda: baseline("seq", count),
        "a_conc": lambda: baseline("conc", gathers * GATHER),
        "b_subprocess": lambda: timed(lambda: subprocess.run(CMD, capture_output=True), count),
        "blocking": lambda: timed(lambda: host.run(*CMD), count),
        "await_seq": lambda: loop.run_until_complete(awaited_seq()),
        "await_gather": lambda: loop.run_until_complete(awaited_gather()),
        "w_blocking": lambda: plain.measure("blk", count),
        "w_blocking_2g": lambda: holding.measure("blk", count),
        "w_subprocess": lambda: plain.measure("sub", count),
        "w_subprocess_2g": lambda: holding.measure("sub", count),
    }
    names = list(methods)

    # A short warm-up round, not recorded.
    for name in names:
        methods[name]()

    wall = {n: [] for n in names}
    cpu = {n: [] for n in names}
    for r in range(opts.rounds):
        k = r % len(names)
        for name in names[k:] + names[:k]:
            w, c = methods[name]()
            wall[name].append(w)
            cpu[name].append(c)
    plain.close()
    holding.close()
    loop.close()

    def med(n):
        return statistics.median(wall[n]) / 1e3

    def ratio(n, base, of=wall):
        return statistics.median(a / b for a, b in zip(of[n], of[base]))

    def spread(n):
        return (max(wall[n]) - min(wall[n])) / statistics.median(wall[n]) * 100

    print()
    print(f"{opts.rounds} rounds x {count} commands per method (gathers of {GATHER}); "
          f"`{' '.join(CMD)}`; wall and CPU in us per command, medians over rounds")
    print("(a) = C++ posix_spawnp + waitpid, stdin inherited, stdout+stderr piped and read to EOF")
    print("(b) = subprocess.run(..., capture_output=True)")
    print()
    print(f"{'method':<44}{'wall':>9}{'best':>9}{'cpu':>9}{'range%':>8}")
    labels = {
        "a_seq": "(a) C++ sequential",
        "a_conc": f"(a') C++ {GATHER} started, then all waited",
        "b_subprocess": "(b) subprocess.run",
        "blocking": "1. h.run (blocking)",
        "await_seq": "2. await h.a.run, sequential",
        "await_gather": f"3. gather of {GATHER} h.a.run",
        "w_blocking": f"4. h.run, worker at {rss_plain:.0f} MiB RSS",
        "w_blocking_2g": f"4. h.run, worker at {rss_holding:.0f} MiB RSS",
        "w_subprocess": f"   subprocess.run, {rss_plain:.0f} MiB RSS",
        "w_subprocess_2g": f"   subprocess.run, {rss_holding:.0f} MiB RSS",
    }
    for n in names:
        print(f"{labels[n]:<44}{med(n):>9.1f}{min(wall[n]) / 1e3:>9.1f}"
              f"{statistics.median(cpu[n]) / 1e3:>9.1f}{spread(n):>7.0f}%")

    print()
    checks = [
        ("1. blocking / (a)", "blocking", "a_seq", ("<=", 1.1)),
        ("1. blocking / (b)", "blocking", "b_subprocess", ("<", 1.0)),
        ("2. awaitable sequential / (a)", "await_seq", "a_seq", ("<=", 1.3)),
        ("3. awaitable gathered / (a)", "await_gather", "a_seq", ("<=", 1.0)),
        ("   awaitable gathered / (a') [info]", "await_gather", "a_conc", None),
        ("   (b) / (a) [info]", "b_subprocess", "a_seq", None),
        ("4. blocking, 2 GiB held / without", "w_blocking_2g", "w_blocking", None),
        ("   subprocess.run, 2 GiB held / without [info]", "w_subprocess_2g", "w_subprocess", None),
    ]
    print(f"{'ratio (median of per-round ratios; best/best)':<50}{'wall':>7}{'best':>9}{'cpu':>9}")
    for label, n, base, target in checks:
        value = ratio(n, base)
        verdict = ""
        if target is not None:
            op, limit = target
            ok = value <= limit if op == "<=" else value < limit
            verdict = f"target {op} {limit:.1f}x  {'ok' if ok else 'MISSED'}"
        best = min(wall[n]) / min(wall[base])
        print(f"{label:<50}{value:>6.2f}x{best:>8.2f}x{ratio(n, base, cpu):>8.2f}x   {verdict}")
    print(f"\nload average {load_before} at start, {os.getloadavg()[0]:.2f} at end; "
          f"total run time {time.perf_counter() - started:.1f} s")
    print("(targets are judged on the median wall ratio; a busy machine shows as a wide range%)")


if __name__ == "__main__":
    main()
