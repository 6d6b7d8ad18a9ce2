"""`quorvane facts` over ten SSH hosts against one, in one run.

    .venv/bin/python bench/bench_facts.py [--rounds N] [--hosts K]

Starts its own sshd on 127.0.0.1 (tests/sshd.py); the hosts are K aliases of
it, each reached through a master of its own. Each round times the command
(`quorvane.cli.main`, output discarded) on one host and on K hosts, in an
order alternating from round to round:

- cold: fresh aliases, so each run opens its masters (connect included);
- warm: the same aliases again, their masters already open (facts alone).

Each ratio is the median of the per-round ratios (both sides from the same
round); the goal is K hosts in at most twice the time of one.

Client and server share this machine, so the CPU time of each run (this
process and its ssh clients, plus the sshd and everything it ran) is shown
too: when K hosts need more CPU than the cores give in twice the time of
one, the ratio is bounded by the machine, not by the waiting.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from quorvane.cli import main as quorvane_main  # noqa: E402
from bench_support import bench_server, own_cpu, tree_cpu  # noqa: E402


def cpu_seconds(sshd_pid: int) -> float:
    return own_cpu() + tree_cpu(sshd_pid)


def timed_facts(config: Path, hosts: list[str], sshd_pid: int) -> tuple[float, float]:
    """Wall-clock and CPU seconds of one `quorvane facts` run."""
    out = io.StringIO()
    cpu = cpu_seconds(sshd_pid)
    started = time.perf_counter()
    with contextlib.redirect_stdout(out):
        status = quorvane_main(["facts", "--json", "--ssh-config", str(config), *hosts])
    elapsed = time.perf_counter() - started
    cpu = cpu_seconds(sshd_pid) - cpu
    if status != 0:
        raise SystemExit(f"quorvane facts exited {status}:\n{out.getvalue()}")
    return elapsed, cpu


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--hosts", type=int, default=10)
    args = parser.parse_args()

    # Every master of a round connects at once: let sshd take them all
    # unauthenticated at the same time.
    with bench_server(extra=("MaxStartups 200", "MaxSessions 20")) as (root, server):
        config = server.client_config
        # Warm-up: the awaitable runtime and the first master.
        sshd_pid = server.process.pid
        timed_facts(config, [f"ssh://{server.alias('warm-up')}"], sshd_pid)
        rounds: list[dict[str, float]] = []
        cpu: dict[str, list[float]] = {}
        for r in range(args.rounds):
            one = [f"ssh://{server.alias(f'r{r}-one')}"]
            many = [f"ssh://{server.alias(f'r{r}-{i}')}" for i in range(args.hosts)]
            order = [("one", one), ("many", many)]
            if r % 2:
                order.reverse()
            times: dict[str, float] = {}
            for phase in ("cold", "warm"):
                for name, hosts in order:
                    key = f"{phase} {name}"
                    times[key], used = timed_facts(config, hosts, sshd_pid)
                    cpu.setdefault(key, []).append(used)
            rounds.append(times)

        def median(key: str) -> float:
            return statistics.median(x[key] for x in rounds)

        cores = os.cpu_count() or 1
        for phase, what in (("cold", "connect and facts"), ("warm", "facts, masters open")):
            ratio = statistics.median(x[f"{phase} many"] / x[f"{phase} one"] for x in rounds)
            print(f"{phase} ({what}):")
            for name, label in (("one", "1 host:  "), ("many", f"{args.hosts} hosts:")):
                key = f"{phase} {name}"
                print(f"  {label}        {median(key) * 1e3:7.1f} ms wall, "
                      f"{statistics.median(cpu[key]) * 1e3:7.1f} ms CPU")
            # The least ratio the cores allow: the CPU the hosts need, spread
            # over every core, against the time of one host.
            floor = statistics.median(cpu[f"{phase} many"][i] / (cores * x[f"{phase} one"])
                                      for i, x in enumerate(rounds))
            print(f"  ratio {args.hosts} / 1:      {ratio:7.2f}  (goal <= 2)")
            print(f"  CPU floor:          {floor:7.2f}  ({args.hosts} hosts' CPU spread over "
                  f"{cores} cores, against 1 host's time)")
        print(f"({args.rounds} rounds, {cores} cores, load average "
              f"{os.getloadavg()[0]:.1f} at the end)")


if __name__ == "__main__":
    main()
