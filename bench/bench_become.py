"""A probe under sudo against the same probe without, over SSH direct
sessions, in one run.

    .venv/bin/python bench/bench_become.py [--rounds N] [--count K]

Starts its own sshd on 127.0.0.1 (tests/sshd.py) in a namespace holding the
made-up accounts of tests/become_accounts.py and their sudoers. Per round:
K calls of `host.file("/etc/hostname").mode()` on one connection as the
connecting user, under `sudo -n` (a NOPASSWD rule) and under `sudo -S` with
the password (a rule that asks for it); the methods run in an order rotated
from round to round. Figures are medians over rounds, ratios medians of
per-round ratios against the plain probe. What sudo costs on the server
(its start, the sudoers and PAM work) is what the ratio measures: the
wrapper adds one shell's exec and a few bytes of output.
"""

from __future__ import annotations

import argparse
import os
import shlex
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import bench_support  # noqa: F401  (puts tests/ on the path)
from become_accounts import NOPASS, PASSWORD, USERS, WITHPASS, Accounts, missing_tools
from sshd import Keys, accounts_prelude, close_masters, start_sshd, stop_with_connections

import quorvane


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--count", type=int, default=40)
    options = parser.parse_args()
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
    try:
        def at(user: str, become: quorvane.Become | None) -> quorvane.Host:
            return quorvane.connect(f"ssh://{user}@{server.alias('bench')}", server.client_config,
                                    mux="direct", become=become)

        hosts = {
            "plain": at(NOPASS, None),
            "sudo -n": at(NOPASS, quorvane.Become()),
            "sudo -S (password)": at(WITHPASS, quorvane.Become(password=PASSWORD)),
        }
        for host in hosts.values():  # connect, and check each works
            host.file("/etc/hostname").mode()
        times: dict[str, list[float]] = {name: [] for name in hosts}
        ratios: dict[str, list[float]] = {name: [] for name in hosts}
        names = list(hosts)
        for round_number in range(options.rounds):
            at_round = round_number % len(names)
            measured = {}
            for name in names[at_round:] + names[:at_round]:
                probe = hosts[name].file("/etc/hostname")
                started = time.perf_counter()
                for _ in range(options.count):
                    probe.mode()
                measured[name] = (time.perf_counter() - started) / options.count
                times[name].append(measured[name])
            for name in names:
                ratios[name].append(measured[name] / measured["plain"])
        print(f"{options.count} probe calls x {options.rounds} rounds, SSH direct sessions")
        for name in names:
            print(f"  {name:20s} {statistics.median(times[name]) * 1000:7.2f} ms/call"
                  f"   x{statistics.median(ratios[name]):.2f} of plain")
    finally:
        close_masters(root)
        stop_with_connections(server)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
