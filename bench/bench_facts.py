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
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from quorvane.cli import main as quorvane_main  # noqa: E402
from sshd import Keys, close_masters, start_sshd  # noqa: E402


def timed_facts(config: Path, hosts: list[str]) -> float:
    out = io.StringIO()
    started = time.perf_counter()
    with contextlib.redirect_stdout(out):
        status = quorvane_main(["facts", "--json", "--ssh-config", str(config), *hosts])
    elapsed = time.perf_counter() - started
    if status != 0:
        raise SystemExit(f"quorvane facts exited {status}:\n{out.getvalue()}")
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--hosts", type=int, default=10)
    args = parser.parse_args()

    root = Path(tempfile.mkdtemp(prefix="qv-bench-"))
    os.environ["XDG_STATE_HOME"] = str(root / "state")
    # Every master of a round connects at once: let sshd take them all
    # unauthenticated at the same time.
    server = start_sshd(root / "sshd", Keys.generate(root / "keys"),
                        extra=("MaxStartups 200", "MaxSessions 20"))
    config = server.client_config
    try:
        # Warm-up: the awaitable runtime and the first master.
        timed_facts(config, [f"ssh://{server.alias('warm-up')}"])
        rounds: list[dict[str, float]] = []
        for r in range(args.rounds):
            one = [f"ssh://{server.alias(f'r{r}-one')}"]
            many = [f"ssh://{server.alias(f'r{r}-{i}')}" for i in range(args.hosts)]
            order = [("one", one), ("many", many)]
            if r % 2:
                order.reverse()
            times: dict[str, float] = {}
            for phase in ("cold", "warm"):
                for name, hosts in order:
                    times[f"{phase} {name}"] = timed_facts(config, hosts)
            rounds.append(times)

        def median(key: str) -> float:
            return statistics.median(x[key] for x in rounds)

        for phase, what in (("cold", "connect and facts"), ("warm", "facts, masters open")):
            ratio = statistics.median(x[f"{phase} many"] / x[f"{phase} one"] for x in rounds)
            print(f"{phase} ({what}):")
            print(f"  1 host:          {median(f'{phase} one') * 1e3:7.1f} ms")
            print(f"  {args.hosts} hosts:        {median(f'{phase} many') * 1e3:7.1f} ms")
            print(f"  ratio {args.hosts} / 1:      {ratio:7.2f}  (goal <= 2)")
        print(f"({args.rounds} rounds, {os.cpu_count()} cores)")
    finally:
        close_masters(root)
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
