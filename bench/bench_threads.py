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

from bench_support import bench_server, master_pid, measured, rotated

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


def probe_calls(host, share: int = 1) -> list[object]:
    """The per-host work: twenty probe calls, a mix of kinds (or `1/share`
    of them)."""
    answers = []
    for i in range(CALLS_PER_HOST // 4 // share):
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


async def chains(hosts: list[quorvane.Host]) -> None:
    """The pool's pattern on one loop: each host's calls in turn, the hosts
    side by side."""
    async def chain(a) -> None:
        for i in range(CALLS_PER_HOST // 4):
            await a.file("/etc/passwd").mode()
            await a.user("root").uid()
            await a.sysctl("kernel.ostype").value()
            await a.process().count("sshd")

    await asyncio.gather(*(chain(host.a) for host in hosts))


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
        sockets = sorted((root / "state").rglob(".ssh-connection*/master"))
        trees = (*(master_pid(sock) for sock in sockets), server.process.pid)
        asyncio.run(gathered(hosts))  # warm-up: the awaitable runtime's threads start here
        with ThreadPoolExecutor(THREADS) as pool, ThreadPoolExecutor(2 * THREADS) as wide:
            methods = {
                "pool": lambda: list(pool.map(probe_calls, hosts)),
                "wide pool": lambda: list(wide.map(lambda host: probe_calls(host, 2), hosts + hosts)),
                "gather": lambda: asyncio.run(gathered(hosts)),
                "chains": lambda: asyncio.run(chains(hosts)),
                "testinfra": lambda: list(pool.map(testinfra_calls, theirs)),
            }
            # name -> (wall, CPU here, CPU of the masters and the server)
            runs = [{name: measured(methods[name], *trees) for name in rotated(list(methods), r)}
                    for r in range(rounds)]
        figures = {name: (statistics.median(run[name][0] for run in runs),
                          statistics.median(run[name][1] + sum(run[name][2]) for run in runs),
                          statistics.median(run[name][1] for run in runs))
                   for name in methods}
        pool_t, gather_t, chains_t, theirs_t = (figures[k][0] for k in ("pool", "gather", "chains", "testinfra"))
        calls = HOSTS * CALLS_PER_HOST

        def cpu(name: str) -> str:
            return (f"CPU {figures[name][1] / calls * 1000:5.2f} ms a call "
                    f"({figures[name][2] / calls * 1000:4.2f} here)")

        print(f"2. {HOSTS} SSH hosts x {CALLS_PER_HOST} probe calls (median of {rounds}; CPU here, "
              "in the masters and the server):")
        print(f"   thread pool of {THREADS}, blocking       {pool_t * 1000:8.1f} ms   {cpu('pool')}")
        print(f"   gathered on one event loop       {gather_t * 1000:8.1f} ms   {cpu('gather')}   "
              f"pool/gather {pool_t / gather_t:5.2f}x (target <= 1.3x)")
        print(f"   {HOSTS} chains on one event loop     {chains_t * 1000:8.1f} ms   {cpu('chains')}   "
              f"pool/chains {pool_t / chains_t:5.2f}x")
        print(f"   thread pool of {2 * THREADS}, two a host  {figures['wide pool'][0] * 1000:8.1f} ms   "
              f"{cpu('wide pool')}   wide pool/gather {figures['wide pool'][0] / gather_t:5.2f}x")
        print(f"   testinfra, same pool, ControlPath {theirs_t * 1000:8.1f} ms   testinfra/ours "
              f"{theirs_t / pool_t:5.2f}x (target >= 2x)")


if __name__ == "__main__":
    main()
