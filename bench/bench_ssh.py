"""Remote command cost of _quorvane over one master, against raw ssh clients.

    .venv/bin/python bench/bench_ssh.py [--rounds N] [--count K]

Starts its own sshd on 127.0.0.1 (tests/sshd.py) and opens one host; every
figure below goes through that host's master connection, so only the client
side differs. Each round runs every method in an order rotated from round to
round; figures are medians over rounds, and each ratio is the median of the
per-round ratios (both sides from the same round).

Sequential: K x Host.run("test", "-e", "/etc/passwd") against K x
subprocess.run of the raw client
`ssh -S <socket> -o BatchMode=yes -T -p 9 none -- test -e /etc/passwd`.
Concurrent: 50 awaitable commands gathered at once (the backend runs at most
10 through one master) against the same 50 raw clients run 10 at a time.
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import _quorvane  # noqa: E402
from bench_support import bench_server  # noqa: E402
from sshd import master_sockets  # noqa: E402

CMD = ("test", "-e", "/etc/passwd")
CONCURRENT = 50
RAW_AT_ONCE = 10


def raw_client(sock: Path) -> list[str]:
    return ["ssh", "-S", str(sock), "-o", "BatchMode=yes", "-T", "-p", "9", "none", "--", *CMD]


def run_raw(argv: list[str]) -> None:
    done = subprocess.run(argv, capture_output=True, stdin=subprocess.DEVNULL)
    if done.returncode:
        raise SystemExit(f"raw client failed: {done!r}")


def check(result) -> None:
    if result.rc:
        raise SystemExit(f"command failed: {result!r}")


def seq_ours(host, count: int) -> float:
    t0 = time.perf_counter()
    for _ in range(count):
        check(host.run(*CMD))
    return (time.perf_counter() - t0) / count


def seq_raw(argv: list[str], count: int) -> float:
    t0 = time.perf_counter()
    for _ in range(count):
        run_raw(argv)
    return (time.perf_counter() - t0) / count


def gather_ours(host) -> float:
    async def main():
        t0 = time.perf_counter()
        for result in await asyncio.gather(*(host.a.run(*CMD) for _ in range(CONCURRENT))):
            check(result)
        return time.perf_counter() - t0
    return asyncio.run(main())


def pool_raw(argv: list[str], pool: ThreadPoolExecutor) -> float:
    t0 = time.perf_counter()
    list(pool.map(lambda _: run_raw(argv), range(CONCURRENT)))
    return time.perf_counter() - t0


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--count", type=int, default=40)
    args = parser.parse_args()

    with bench_server() as (root, server):
        t0 = time.perf_counter()
        host = _quorvane.Host._from_config(f"ssh://{server.alias('bench')}",
                                           str(server.client_config))
        connect = time.perf_counter() - t0
        [sock] = master_sockets(root / "state")
        argv = raw_client(sock)
        gather_ours(host)  # warm-up: the awaitable runtime's threads start here
        seq_raw(argv, 3)

        with ThreadPoolExecutor(RAW_AT_ONCE) as pool:
            methods = {
                "seq ours": lambda: seq_ours(host, args.count),
                "seq raw": lambda: seq_raw(argv, args.count),
                "gather ours": lambda: gather_ours(host),
                "pool raw": lambda: pool_raw(argv, pool),
            }
            names = list(methods)
            rounds: list[dict[str, float]] = []
            for r in range(args.rounds):
                order = names[r % len(names):] + names[:r % len(names)]
                rounds.append({name: methods[name]() for name in order})

        med = {name: statistics.median(x[name] for x in rounds) for name in names}
        seq_ratio = statistics.median(x["seq ours"] / x["seq raw"] for x in rounds)
        con_ratio = statistics.median(x["gather ours"] / x["pool raw"] for x in rounds)
        print(f"connect (master authenticated, in background): {connect * 1e3:.0f} ms")
        print(f"per command, Host.run:                  {med['seq ours'] * 1e3:7.2f} ms")
        print(f"per command, raw ssh client loop:       {med['seq raw'] * 1e3:7.2f} ms")
        print(f"  ratio ours / raw:                     {seq_ratio:7.3f}  (target <= 1.10)")
        print(f"{CONCURRENT} awaitable commands gathered:       {med['gather ours'] * 1e3:7.1f} ms")
        print(f"{CONCURRENT} raw clients, {RAW_AT_ONCE} at a time:         "
              f"{med['pool raw'] * 1e3:7.1f} ms")
        print(f"  ratio ours / raw:                     {con_ratio:7.3f}  (target <= 1.15)")
        print(f"({args.rounds} rounds, {args.count} sequential commands per round)")


if __name__ == "__main__":
    main()
