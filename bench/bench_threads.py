"""Blocking calls from many threads, as ratios from one run.

    .venv/bin/python bench/bench_threads.py [--rounds N]

1. Eight threads each making one blocking `run("sleep", "0.5")` on one host,
   against one such call alone: local, SSH through clients, SSH direct. With
   the interpreter lock released while calls wait, the eight run side by side
   (target: at most 1.3 times one call).
2. A pool of eight threads over eight SSH hosts (aliases of one test sshd),
   twenty blocking probe calls per host, against the same calls gathered on
   one event loop (target: at most 1.3 times), and against pytest-testinfra's
   hosts making the same calls from the same pool, multiplexed through a
   ControlPath (target: ours at least twice as fast).
"""

from __future__ import annotations

import argparse
import asyncio
import statistics
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from bench_support import bench_server

import quorvane

THREADS = 8
HOSTS = 8
CALLS_PER_HOST = 20


def timed(work) -> float:
    started = time.perf_counter()
    work()
    return time.perf_counter() - started


def sleepers(host: quorvane.Host) -> tuple[float, float]:
    one = timed(lambda: host.run("sleep", "0.5"))
    with ThreadPoolExecutor(THREADS) as pool:
        eight = timed(lambda: list(pool.map(lambda _: host.run("sleep", "0.5"), range(THREADS))))
    return one, eight


def probe_calls(host) -> list[object]:
    """The per-host work: twenty probe calls, a mix of kinds."""
    answers = []
    for i in range(CALLS_PER_HOST // 4):
        answers += [host.file("/etc/passwd").mode(), host.user("root").uid(),
                    host.sysctl("kernel.ostype").value(), host.process().count("sshd")]
    return answers


async def gathered(hosts: list[quorvane.Host]) -> None:
    work = []
    for host in hosts:
        a = host.a
        for i in range(CALLS_PER_HOST // 4):
            work += [a.file("/etc/passwd").mode(), a.user("root").uid(),
                     a.sysctl("kernel.ostype").value(), a.process().count("sshd")]
    await asyncio.gather(*work)


def testinfra_calls(host) -> None:
    for i in range(CALLS_PER_HOST // 4):
        host.file("/etc/passwd").mode, host.user("root").uid
        host.sysctl("kernel.ostype"), host.process.filter(comm="sshd")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    rounds = parser.parse_args().rounds

    with bench_server() as (root, server):
        local = quorvane.connect()
        client = quorvane.connect(f"ssh://{server.alias('threads-client')}", server.client_config, mux="client")
        direct = quorvane.connect(f"ssh://{server.alias('threads-direct')}", server.client_config)
        print(f"1. {THREADS} threads x blocking run('sleep', '0.5') on one host, against one call "
              f"(median of {rounds}; target <= 1.3x):")
        for name, host in (("local", local), ("ssh client", client), ("ssh direct", direct)):
            results = [sleepers(host) for _ in range(rounds)]
            one = statistics.median(r[0] for r in results)
            eight = statistics.median(r[1] for r in results)
            print(f"   {name:<11} one {one * 1000:7.1f} ms   eight {eight * 1000:7.1f} ms   {eight / one:5.2f}x")

        hosts = [quorvane.connect(f"ssh://{server.alias(f'pool-{i}')}", server.client_config) for i in range(HOSTS)]
        import testinfra

        control = Path(tempfile.mkdtemp(prefix="qv-mux-", dir=root))
        mux_config = control / "ssh_config"
        mux_config.write_text(f"ControlPath {control}/cm-%C\nInclude {server.client_config}\n")
        theirs = [testinfra.get_host(f"ssh://{server.alias(f'pool-{i}')}", ssh_config=str(mux_config))
                  for i in range(HOSTS)]
        for host in theirs:  # masters up before timing
            host.run("true")
        times: dict[str, list[float]] = {"pool": [], "gather": [], "testinfra": []}
        for _ in range(rounds):
            with ThreadPoolExecutor(THREADS) as pool:
                times["pool"].append(timed(lambda: list(pool.map(probe_calls, hosts))))
            times["gather"].append(timed(lambda: asyncio.run(gathered(hosts))))
            with ThreadPoolExecutor(THREADS) as pool:
                times["testinfra"].append(timed(lambda: list(pool.map(testinfra_calls, theirs))))
        pool_t, gather_t, theirs_t = (statistics.median(times[k]) for k in ("pool", "gather", "testinfra"))
        print(f"2. {HOSTS} SSH hosts x {CALLS_PER_HOST} probe calls (median of {rounds}):")
        print(f"   thread pool of {THREADS}, blocking   {pool_t * 1000:8.1f} ms")
        print(f"   gathered on one event loop   {gather_t * 1000:8.1f} ms   pool/gather {pool_t / gather_t:5.2f}x "
              "(target <= 1.3x)")
        print(f"   testinfra, same pool, ControlPath {theirs_t * 1000:8.1f} ms   testinfra/ours "
              f"{theirs_t / pool_t:5.2f}x (target >= 2x)")


if __name__ == "__main__":
    main()
