"""The per-call cost of the blocking hot path, this build against earlier
ones, as ratios from one run.

    bench/build_baseline.sh 8a649b1        # before the lock release
    bench/build_baseline.sh e217e0b        # the lock released, no command log yet
    .venv/bin/python bench/bench_hot_path.py \\
        --baseline before-lock=build/baseline/site-8a649b1 \\
        --baseline before-log=build/baseline/site-e217e0b [--rounds N] [--calls N]

Each build runs in a worker process of its own (one interpreter cannot load
two builds of the module); the workers take turns, batch by batch, in an
order rotated every round, so that the machine's load falls on all alike.
The calls are cheap local ones, where what the call bridge costs weighs
most: `host.file("/etc/hostname").exists()` and `host.run("true")` on the
native host. Each build has two workers; this build's two, set against
each other, show how far two processes of one build lie apart on this
machine. Targets: this build at most 1.05 times the build before the
lock release; with the `quorvane` logger off (its default), nothing
measurable against the build without the command log. This build with the
logger at DEBUG (records to a NullHandler) is shown for what logging costs
when it is on.
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

WORKLOADS = {
    "exists": 'host.file("/etc/hostname").exists()',
    "run": 'host.run("true")',
}


def cpu_seconds() -> tuple[float, float]:
    """CPU of this process, and of its reaped children (the commands)."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime, children.ru_utime + children.ru_stime


def worker() -> None:
    """Answers `WORKLOAD CALLS [logged]` lines with `WALL CPU OWN-CPU`
    seconds (CPU: this process and its commands; own: this process)."""
    import logging

    import _quorvane

    host = _quorvane.Host._from_config("local://")
    calls = {name: eval(f"lambda: {text}", {"host": host}) for name, text in WORKLOADS.items()}
    logger = logging.getLogger("quorvane")
    logger.propagate = False
    logger.addHandler(logging.NullHandler())
    print("ready", _quorvane.__file__, flush=True)
    for line in sys.stdin:
        name, count, *logged = line.split()
        logger.setLevel(logging.DEBUG if logged else logging.NOTSET)
        call = calls[name]
        call()  # the first of a batch pays for nothing the others do not
        (own, children), started = cpu_seconds(), time.perf_counter()
        for _ in range(int(count)):
            call()
        wall = time.perf_counter() - started
        own_after, children_after = cpu_seconds()
        own = own_after - own
        print(wall, own + children_after - children, own, flush=True)


class Worker:
    def __init__(self, name: str, site: str | None, logged: bool = False):
        self.name, self.logged = name, logged
        env = dict(os.environ)
        if site:
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [site, env.get("PYTHONPATH")]))
        self.process = subprocess.Popen([sys.executable, __file__, "--worker"], env=env, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready = self.process.stdout.readline().split()
        assert ready and ready[0] == "ready", f"{name}: the worker did not start"
        self.module = ready[1]
        if site:
            assert self.module.startswith(os.path.abspath(site)), f"{name} loaded {self.module}"

    def batch(self, workload: str, calls: int) -> tuple[float, ...]:
        self.process.stdin.write(f"{workload} {calls}{' logged' if self.logged else ''}\n")
        self.process.stdin.flush()
        return tuple(float(seconds) / calls for seconds in self.process.stdout.readline().split())

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--baseline", action="append", default=[], metavar="NAME=SITE",
                        help="an earlier build's site directory (bench/build_baseline.sh)")
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--calls", type=int, default=50, help="calls per batch")
    args = parser.parse_args()
    if args.worker:
        return worker()

    # Two workers a build: a process's own luck (where its memory landed,
    # which core it keeps) stays with it for the whole run, and is as large
    # as what is measured here. The two of this build, set against each
    # other, show how large.
    builds = {"this build": (None, False), "this build, logging on": (None, True)}
    for spec in args.baseline:
        name, _, site = spec.partition("=")
        builds[name] = (site, False)
    workers = [Worker(name, site, logged) for name, (site, logged) in builds.items() for _ in range(2)]
    # worker -> workload -> per-call (wall, CPU, own CPU) of each round
    times = {id(w): {k: [] for k in WORKLOADS} for w in workers}
    try:
        for round_number in range(args.rounds):
            at = round_number % len(workers)
            for w in workers[at:] + workers[:at]:
                for workload in WORKLOADS:
                    times[id(w)][workload].append(w.batch(workload, args.calls))
    finally:
        for w in workers:
            w.close()

    def per_round(group: list[Worker], workload: str, which: int) -> list[float]:
        """The group's mean per call, round by round."""
        return [statistics.fmean(t[which] for t in batches)
                for batches in zip(*(times[id(w)][workload] for w in group))]

    def ratio(ours: list[Worker], theirs: list[Worker], workload: str, which: int) -> float:
        """Ours over theirs, round by round (batches run moments apart), the
        median of those."""
        return statistics.median(o / t for o, t in zip(per_round(ours, workload, which),
                                                       per_round(theirs, workload, which)))

    of = {name: [w for w in workers if w.name == name] for name in builds}
    ours = of["this build"]
    labels = ("wall", "CPU", "own")
    print(f"Blocking hot path, {args.calls} calls a batch, {args.rounds} rounds interleaved, two "
          "workers a build: median wall, CPU (the worker and its commands) and own CPU (the "
          "worker alone) per call; then this build's over that row's, paired by round (above 1: "
          "this build costs more)")
    for workload, text in WORKLOADS.items():
        print(f"  {text}")
        for name, group in of.items():
            figures = "".join(f"{label} {statistics.median(per_round(group, workload, i)) * 1e6:7.1f} us  "
                              for i, label in enumerate(labels))
            ratios = ("" if group is ours else " this/that: " + "".join(
                f"{label} {ratio(ours, group, workload, i):5.3f}x  " for i, label in enumerate(labels)))
            print(f"    {name:24} {figures}{ratios}")
        noise = "".join(f"{label} {ratio(ours[:1], ours[1:], workload, i):5.3f}x  "
                        for i, label in enumerate(labels))
        print(f"    {'(this build, worker 1 over worker 2:':50} {noise.rstrip()})")


if __name__ == "__main__":
    main()
