"""Commands through our own control-socket sessions (mux="direct") against
`ssh` clients, and opening a fleet of hosts.

    .venv/bin/python bench/bench_mux.py [--rounds N] [--count K] [--hosts H]

Starts its own sshd on 127.0.0.1 (tests/sshd.py, MaxStartups raised for the
fleet). Every figure goes through a master of ours; only the client side
differs. Methods of a round run in an order rotated from round to round;
figures are medians over rounds, ratios medians of per-round ratios.

Per command: K x Host.run("true") on a direct host against K raw clients
`ssh -S <socket> -o BatchMode=yes -T -p 9 none -- true`, and the local CPU
(user + system, this process and its children) each costs.
10 in flight: 100 awaitable commands gathered on a direct host (9 run at
once: one session is kept for stopping cancelled commands) against 100 raw
clients run 10 at a time, as throughput.
Fleet: H hosts (distinct Host aliases) opened from 8 threads against one
open; then 10 probe calls on each host, all gathered on one event loop, on
direct hosts and on client hosts: wall time and local CPU per command.

Client, master and server share this machine's cores, so the CPU time of
each side is shown too, and with it the bound the cores set on each ratio:
what the ratio would be if both sides were bound by CPU alone (a ceiling for
the throughput ratio, a floor for the fleet's time ratio). Where a target
lies beyond that bound, the machine, not the waiting, limits the figure.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import _quorvane
from bench_support import bench_server, master_pid, measured, rotated

IN_FLIGHT = 10
GATHERED = 100
OPEN_THREADS = 8
PROBES_PER_HOST = 10


def raw_client(sock: Path) -> list[str]:
    return ["ssh", "-S", str(sock), "-o", "BatchMode=yes", "-T", "-p", "9", "none", "--", "true"]


def run_raw(argv: list[str]) -> None:
    done = subprocess.run(argv, capture_output=True, stdin=subprocess.DEVNULL)
    if done.returncode:
        raise SystemExit(f"raw client failed: {done!r}")


def seq_ours(host, count: int) -> None:
    for _ in range(count):
        if host.run("true").rc:
            raise SystemExit("command failed")


def gather_ours(host) -> None:
    async def main():
        results = await asyncio.gather(*(host.a.run("true") for _ in range(GATHERED)))
        if any(r.rc for r in results):
            raise SystemExit("command failed")
    asyncio.run(main())


def socket_of(state: Path) -> Path:
    [sock] = state.rglob(".ssh-connection*/master")
    return sock


def open_host(server, name: str, mux: str):
    return _quorvane.Host._from_config(f"ssh://{server.alias(name)}", str(server.client_config),
                                       mux=mux)


def probe_all(hosts) -> None:
    async def main():
        calls = [h.a.file("/etc/passwd").exists() for h in hosts for _ in range(PROBES_PER_HOST)]
        if not all(await asyncio.gather(*calls)):
            raise SystemExit("probe failed")
    asyncio.run(main())


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--hosts", type=int, default=100)
    args = parser.parse_args()
    cores = os.cpu_count() or 1

    with bench_server(extra=(f"MaxStartups {4 * args.hosts}",)) as (root, server):
        host = open_host(server, "bench-direct", "direct")
        sock = socket_of(root / "state")
        argv = raw_client(sock)
        # Both sides go through this one master; the server's CPU is that of
        # its whole process tree.
        trees = (master_pid(sock), server.process.pid)
        gather_ours(host)  # warm-up: the awaitable runtime's threads start here
        with ThreadPoolExecutor(IN_FLIGHT) as pool:
            methods = {
                "seq direct": lambda: seq_ours(host, args.count),
                "seq raw": lambda: [run_raw(argv) for _ in range(args.count)],
                "gather direct": lambda: gather_ours(host),
                "pool raw": lambda: list(pool.map(lambda _: run_raw(argv), range(GATHERED))),
            }
            rounds = [{name: measured(methods[name], *trees) for name in rotated(list(methods), r)}
                      for r in range(args.rounds)]

        def med(name, part=0, per=1):
            return statistics.median(x[name][part] for x in rounds) / per

        seq_ratio = statistics.median(x["seq direct"][0] / x["seq raw"][0] for x in rounds)
        throughput = statistics.median(x["pool raw"][0] / x["gather direct"][0] for x in rounds)
        n = args.count
        print(f"per command, direct Host.run:        {med('seq direct', 0, n) * 1e3:7.3f} ms, "
              f"local CPU {med('seq direct', 1, n) * 1e3:6.3f} ms  (target <= 0.2)")
        print(f"per command, raw ssh client:         {med('seq raw', 0, n) * 1e3:7.3f} ms, "
              f"local CPU {med('seq raw', 1, n) * 1e3:6.3f} ms")
        print(f"  ratio direct / raw:                {seq_ratio:7.3f}  (target <= 0.4)")
        print(f"{GATHERED} gathered direct ({IN_FLIGHT - 1} in flight):   "
              f"{med('gather direct') * 1e3:7.1f} ms")
        print(f"{GATHERED} raw clients, {IN_FLIGHT} at a time:       {med('pool raw') * 1e3:7.1f} ms")
        print(f"  throughput direct / raw:           {throughput:7.2f}x  (target >= 3.5)")
        # Where the CPU of a command goes, over many more commands than a
        # round has (the kernel counts other processes' CPU in ticks).
        with ThreadPoolExecutor(IN_FLIGHT) as pool:
            _, ours, (master, sshd) = measured(lambda: [gather_ours(host) for _ in range(10)],
                                               *trees)
            _, raw, _ = measured(lambda: list(pool.map(lambda _: run_raw(argv),
                                                       range(10 * GATHERED))))
        ours, raw, master, sshd = (x / (10 * GATHERED) for x in (ours, raw, master, sshd))
        print(f"  CPU per command (1000 more), ms: ours {ours * 1e3:.3f} (raw client "
              f"{raw * 1e3:.3f}), master {master * 1e3:.3f}, server {sshd * 1e3:.3f}")
        # With every process on these cores, no ratio can beat that of the
        # CPU each side needs per command.
        print(f"  CPU ceiling of the throughput ratio: {(raw + master + sshd) / (ours + master + sshd):5.2f}x"
              f"  (with no local CPU at all: {(raw + master + sshd) / (master + sshd):4.2f}x; {cores} cores)")

        # Fleet: one open, a few one after the other (what parallel opens
        # save), then many from several threads.
        one = measured(lambda: open_host(server, "fleet-single", "direct"), server.process.pid)
        few = 2 * OPEN_THREADS
        in_turn, *_ = measured(lambda: [open_host(server, f"fleet-seq-{i}", "direct")
                                        for i in range(few)])
        with ThreadPoolExecutor(OPEN_THREADS) as pool:
            at_once, *_ = measured(lambda: list(pool.map(
                lambda i: open_host(server, f"fleet-par-{i}", "direct"), range(few))))
        fleets = {}
        for mux in ("direct", "client"):
            names = [f"fleet-{mux}-{i}" for i in range(args.hosts)]
            with ThreadPoolExecutor(OPEN_THREADS) as pool:
                opened = measured(lambda: list(pool.map(lambda n: open_host(server, n, mux), names)),
                                  server.process.pid)
            fleets[mux] = ([open_host(server, n, mux) for n in names], opened)
        wall_one = one[0]
        print(f"one open:                            {wall_one * 1e3:7.1f} ms, CPU: "
              f"{one[1] * 1e3:.1f} ms ours (with the master's start), {one[2][0] * 1e3:.1f} ms server")
        print(f"{few} opens one after the other:       {in_turn * 1e3:7.1f} ms; from "
              f"{OPEN_THREADS} threads: {at_once * 1e3:7.1f} ms ({in_turn / at_once:4.2f}x faster)")
        for mux, (_, (wall, used, [sshd_used])) in fleets.items():
            floor = (used + sshd_used) / cores / wall_one
            print(f"{args.hosts} {mux} opens from {OPEN_THREADS} threads:     {wall * 1e3:7.1f} ms"
                  f"  ({wall / wall_one:5.2f}x one open{', target <= 3' if mux == 'direct' else ''};"
                  f" CPU floor {floor:5.2f}x)")
        calls = args.hosts * PROBES_PER_HOST
        probe_all(fleets["direct"][0][:1])  # warm-up
        figures = {mux: measured(lambda: probe_all(hosts)) for mux, (hosts, _) in fleets.items()}
        for mux, (wall, used, _) in figures.items():
            print(f"{calls} probe calls gathered, {mux:6}:   {wall * 1e3:7.1f} ms wall, "
                  f"{wall / calls * 1e3:6.3f} ms and {used / calls * 1e3:6.3f} ms CPU per command")
        print(f"  wall client / direct:              "
              f"{figures['client'][0] / figures['direct'][0]:7.2f}x")
        print(f"({args.rounds} rounds, {args.count} sequential commands per round, {cores} cores, "
              f"load average {os.getloadavg()[0]:.1f} at the end)")


if __name__ == "__main__":
    main()
