"""A testinfra-style suite over SSH: quorvane's compatible host (the switch,
`-p quorvane.testinfra`) against pytest-testinfra itself.

    .venv/bin/python bench/bench_compat.py [--rounds N]

The 15 checks of bench_plugin.py in testinfra's idiom, run unchanged as
whole `pytest` processes against a throwaway sshd on 127.0.0.1
(tests/sshd.py), a fresh host alias per run so that no run reuses another's
connection. Suites per round, in an order rotated from round to round:
  switch         -p quorvane.testinfra (testinfra's plugin is then not loaded)
  testinfra      testinfra's plugin with its defaults: a full ssh connection
                 per command
  testinfra+mux  testinfra multiplexing through one master (a ControlPath in
                 its ssh configuration); the master is closed after the run
  bare           the same test functions with no host and neither plugin:
                 pytest's own floor
Figures are medians over rounds: wall times, time above the bare run of the
same round (what the plugin, its connect and its checks add), and ratios
testinfra / switch (how many times faster the switch is) of both, each the
median of per-round ratios so that slow spells of a shared machine cancel
out. Targets: >= 10x against testinfra's default, >= 2x against testinfra
with a ControlPath.
"""

from __future__ import annotations

import argparse
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_plugin import Bench, trust_host_key  # noqa: E402
from bench_support import bench_server  # noqa: E402

TOOLS = ["bare", "switch", "testinfra", "testinfra+mux"]


class CompatBench(Bench):
    def argv(self, tool: str, target: str):  # type: ignore[override]
        if tool == "switch":
            hosts = f"ssh://{self.alias('switch')}"
            return ["-p", "quorvane.testinfra", f"--hosts={hosts}", f"--ssh-config={self.server.client_config}"], None
        return super().argv(tool, target)

    def run(self, tool: str, target: str) -> float:
        # The switch runs testinfra's suite, as it is.
        if tool == "switch":
            self.suites.joinpath("switch").mkdir(exist_ok=True)
            source = self.suites / "testinfra" / "test_testinfra_checks.py"
            self.suites.joinpath("switch", "test_switch_checks.py").write_text(source.read_text())
        return super().run(tool, target)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with bench_server() as (root, server):
        trust_host_key(server.keys, server.port)
        bench = CompatBench(root, server, server.port)
        for tool in TOOLS:  # warm-up: page cache, byte-code
            bench.run(tool, "ssh")
        rounds = []
        for r in range(args.rounds):
            order = TOOLS[r % len(TOOLS):] + TOOLS[:r % len(TOOLS)]
            rounds.append({tool: bench.run(tool, "ssh") for tool in order})
        print(f"15 testinfra-style checks over ssh://, one pytest process per run; medians over {args.rounds} rounds")
        print("                 wall (s)   above bare (s)")
        for tool in TOOLS:
            wall = statistics.median(x[tool] for x in rounds)
            above = statistics.median(x[tool] - x["bare"] for x in rounds)
            print(f"  {tool:<14} {wall:8.2f}   {above:+8.2f}")
        for other in TOOLS[2:]:
            wall = statistics.median(x[other] / x["switch"] for x in rounds)
            above = statistics.median((x[other] - x["bare"]) / (x["switch"] - x["bare"]) for x in rounds)
            print(f"  {other} / switch: wall {wall:6.2f}x, above bare {above:6.2f}x")


if __name__ == "__main__":
    main()
