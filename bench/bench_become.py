"""A probe under sudo against the same probe without, over SSH direct
sessions, in one run; and, with --baseline, each of them in this build
against an earlier build (bench/build_baseline.sh COMMIT), in the same run.

    .venv/bin/python bench/bench_become.py [--rounds N] [--count K] \\
        [--baseline NAME=build/baseline/site-SHORT]

Starts its own sshd on 127.0.0.1 (tests/sshd.py) in a namespace holding the
made-up accounts of tests/become_accounts.py and their sudoers. Each build
runs in a worker process of its own (one module per interpreter), with its
own master. Per round: K calls of `host.file("/etc/hostname").mode()` as the
connecting user, under `sudo -n` (a NOPASSWD rule) and under `sudo -S` with
the password (a rule that asks for it), for every build; the order of the
(build, method) pairs is rotated from round to round. Figures are medians
over rounds; ratios are medians of per-round ratios, against the plain probe
of the same build, and against the same method in the baseline build. What
sudo costs on the server (its start, the sudoers and PAM work) is most of
what the first ratio measures.
"""

from __future__ import annotations

import argparse
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import bench_support  # noqa: F401  (puts tests/ on the path)
from become_accounts import NOPASS, PASSWORD, USERS, WITHPASS, Accounts, missing_tools
from sshd import Keys, accounts_prelude, close_masters, start_sshd, stop_with_connections

KINDS = ("plain", "sudo -n", "sudo -S (password)")


def serve() -> None:
    """Told the server once (a JSON line), answers `KIND COUNT` lines with
    the seconds COUNT calls took."""
    import quorvane

    server = json.loads(sys.stdin.readline())

    def at(user: str, become: quorvane.Become | None) -> quorvane.Host:
        return quorvane.connect(f"ssh://{user}@{server['alias']}", server["config"], mux="direct",
                                become=become)

    hosts = dict(zip(KINDS, (at(NOPASS, None), at(NOPASS, quorvane.Become()),
                             at(WITHPASS, quorvane.Become(password=PASSWORD)))))
    probes = {kind: host.file("/etc/hostname") for kind, host in hosts.items()}
    for probe in probes.values():  # connect, and check each works
        probe.mode()
    print("ready", quorvane.__file__, flush=True)
    for line in sys.stdin:
        kind, count = line.rsplit(" ", 1)
        probe = probes[kind]
        started = time.perf_counter()
        for _ in range(int(count)):
            probe.mode()
        print(time.perf_counter() - started, flush=True)


class Worker:
    def __init__(self, name: str, site: str | None, server: dict[str, str]):
        self.name = name
        env = dict(os.environ)
        if site:
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [site, env.get("PYTHONPATH")]))
        self.process = subprocess.Popen([sys.executable, __file__, "--worker"], env=env, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.process.stdin.write(json.dumps(server) + "\n")
        self.process.stdin.flush()
        ready = self.process.stdout.readline().split()
        assert ready and ready[0] == "ready", f"{name}: the worker did not start"
        if site:
            assert ready[1].startswith(os.path.abspath(site)), f"{name} loaded {ready[1]}"

    def per_call(self, kind: str, count: int) -> float:
        self.process.stdin.write(f"{kind} {count}\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline()) / count

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--count", type=int, default=40)
    parser.add_argument("--baseline", metavar="NAME=SITE",
                        help="an earlier build's site directory (bench/build_baseline.sh)")
    options = parser.parse_args()
    if options.worker:
        return serve()
    reason = missing_tools()
    if reason:
        sys.exit(reason)

    root = Path(tempfile.mkdtemp(prefix="qv-bench-become-"))
    os.environ["XDG_STATE_HOME"] = str(root / "state")
    keys = Keys.generate(root / "keys")
    accounts = Accounts.make(root / "accounts")
    prelude, config = accounts_prelude(root, keys, {user: "/bin/dash" for user in USERS}, accounts.hashes)
    prelude += f" && mount --bind {shlex.quote(str(accounts.sudoers))} /etc/sudoers"
    server = start_sshd(root / "sshd", keys, extra=config, prelude=prelude)
    workers: list[Worker] = []
    try:
        where = {"alias": server.alias("bench"), "config": str(server.client_config)}
        workers.append(Worker("this build", None, where))
        if options.baseline:
            name, site = options.baseline.split("=", 1)
            workers.append(Worker(name, site, where))
        pairs = [(w, kind) for w in workers for kind in KINDS]
        times: dict[tuple[str, str], list[float]] = {(w.name, k): [] for w, k in pairs}
        of_plain: dict[tuple[str, str], list[float]] = {(w.name, k): [] for w, k in pairs}
        of_baseline: dict[str, list[float]] = {kind: [] for kind in KINDS}
        for round_number in range(options.rounds):
            at_round = round_number % len(pairs)
            measured = {}
            for w, kind in pairs[at_round:] + pairs[:at_round]:
                measured[w.name, kind] = w.per_call(kind, options.count)
                times[w.name, kind].append(measured[w.name, kind])
            for w, kind in pairs:
                of_plain[w.name, kind].append(measured[w.name, kind] /
                                                   measured[w.name, "plain"])
            if len(workers) == 2:
                for kind in KINDS:
                    of_baseline[kind].append(measured[workers[0].name, kind] /
                                             measured[workers[1].name, kind])
        print(f"{options.count} probe calls x {options.rounds} rounds, SSH direct sessions")
        for w, kind in pairs:
            line = (f"  {w.name:12s} {kind:20s} {statistics.median(times[w.name, kind]) * 1000:7.2f}"
                    f" ms/call   x{statistics.median(of_plain[w.name, kind]):.2f} of plain")
            if len(workers) == 2 and w is workers[0]:
                line += f"   x{statistics.median(of_baseline[kind]):.3f} of {workers[1].name}"
            print(line)
    finally:
        for w in workers:
            w.close()
        close_masters(root)
        stop_with_connections(server)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
