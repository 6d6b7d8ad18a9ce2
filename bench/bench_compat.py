"""A testinfra-style suite over SSH: quorvane's compatible host (the switch,
`-p quorvane.testinfra`) against pytest-testinfra itself.

    .venv/bin/python bench/bench_compat.py [--rounds N] [--copies K] [--all-plugins]

The 15 checks of bench_plugin.py in testinfra's idiom, run unchanged as
whole `pytest` processes against a throwaway sshd on 127.0.0.1
(tests/sshd.py), a fresh host alias per run so that no run reuses another's
connection; once as they are and once with each check K times (a larger
suite: 15 x K checks). Suites per round, in an order rotated from round to
round:
  switch         -p quorvane.testinfra (testinfra's plugin is then not loaded)
  testinfra      testinfra's plugin with its defaults: a full ssh connection
                 per command
  testinfra+mux  testinfra multiplexing through one master (a ControlPath in
                 its ssh configuration); the master is closed after the run
  bare           the same test functions with no host and neither plugin:
                 pytest's own floor
Each pytest process loads only pytest and the plugin under test, as in the
environment of someone running their suite, with byte-code caching on (this
venv holds the test suite's tools too: its hypothesis plugin alone adds
0.6 s to every run, and with PYTHONDONTWRITEBYTECODE set pytest rewrites and
compiles every plugin module again each run); --all-plugins runs them with
every plugin installed here and the environment as it is.
Figures are medians over rounds: wall times; time above the bare run of the
same round (what the plugin, its connect and its checks add); and the cost
of one more check, (wall of 15 x K - wall of 15) / (15 x (K - 1)), which is
what a suite pays per check however it is started. Ratios testinfra /
switch (how many times faster the switch is) are medians of per-round
ratios, so that slow spells of a shared machine cancel out. Targets: >= 10x
against testinfra's default, >= 2x against testinfra with a ControlPath.
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_plugin import TESTINFRA_SUITE, Bench, bare_suite, trust_host_key  # noqa: E402
from bench_support import bench_server  # noqa: E402

TOOLS = ["bare", "switch", "testinfra", "testinfra+mux"]
# The plugins each run loads (with --all-plugins, every one installed here).
PLUGINS = {"bare": [], "switch": ["quorvane.plugin", "quorvane.testinfra"],
           "testinfra": ["testinfra.plugin"], "testinfra+mux": ["testinfra.plugin"]}
CHECKS = 15


def repeated(suite: str, copies: int) -> str:
    """`suite` with each test function `copies` times, renamed apart."""
    return "".join(re.sub(r"^def (test_\w+)\(", rf"def \1_{copy}(", suite, flags=re.M) for copy in range(copies))


class CompatBench(Bench):
    def __init__(self, root: Path, server, port: int, copies: int, all_plugins: bool) -> None:
        super().__init__(root, server, port)
        self.all_plugins = all_plugins
        if not all_plugins:
            # As in a user's environment: pytest and the plugin under test
            # (not this venv's test tools: hypothesis alone takes 0.6 s to
            # import at the end of every run), and byte-code written, so that
            # pytest's rewritten modules are compiled once, not every run.
            self.environment = {key: value for key, value in os.environ.items()
                                if key != "PYTHONDONTWRITEBYTECODE"}
            self.environment["PYTEST_DISABLE_PLUGIN_AUTOLOAD"] = "1"
        for size in (1, copies):
            for tool, text in (("bare", bare_suite()), ("testinfra", TESTINFRA_SUITE)):
                folder = root / f"suites-x{size}" / tool
                folder.mkdir(parents=True, exist_ok=True)
                (folder / f"test_{tool}_checks.py").write_text(repeated(text.replace("{port}", str(port)), size))

    def argv(self, tool: str, target: str):  # type: ignore[override]
        if tool == "switch":
            hosts = f"ssh://{self.alias('switch')}"
            argv, control = [f"--hosts={hosts}", f"--ssh-config={self.server.client_config}"], None
        else:
            argv, control = super().argv(tool, target)
            if not self.all_plugins:  # no plugin is loaded but those named here
                argv = [word for word in argv if word != "-p" and not word.startswith("no:")]
        if not self.all_plugins:
            argv = [word for name in PLUGINS[tool] for word in ("-p", name)] + argv
        elif tool == "switch":
            argv = ["-p", "quorvane.testinfra"] + argv
        return argv, control

    def timed(self, tool: str, size: int) -> float:
        # Every tool but bare runs testinfra's suite, as it is.
        suite = self.root / f"suites-x{size}" / ("bare" if tool == "bare" else "testinfra")
        return self.run(tool, "ssh", suite=suite, checks=CHECKS * size)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--copies", type=int, default=4)
    parser.add_argument("--all-plugins", action="store_true",
                        help="load every pytest plugin of this venv, with its environment as it is")
    args = parser.parse_args()
    sizes = (1, args.copies)
    with bench_server() as (root, server):
        trust_host_key(server.keys, server.port)
        bench = CompatBench(root, server, server.port, args.copies, args.all_plugins)
        for tool in TOOLS:  # warm-up: page cache, byte-code
            bench.timed(tool, 1)
        rounds = []
        for r in range(args.rounds):
            order = TOOLS[r % len(TOOLS):] + TOOLS[:r % len(TOOLS)]
            rounds.append({(tool, size): bench.timed(tool, size) for size in sizes for tool in order})
        plugins = "every plugin of this venv" if args.all_plugins else "only the plugin under test"
        print(f"testinfra-style checks over ssh://, one pytest process per run ({plugins}); "
              f"medians over {args.rounds} rounds")
        for size in sizes:
            print(f"\n{CHECKS * size} checks      wall (s)   above bare (s)")
            for tool in TOOLS:
                wall = statistics.median(x[tool, size] for x in rounds)
                above = statistics.median(x[tool, size] - x["bare", size] for x in rounds)
                print(f"  {tool:<14} {wall:8.2f}   {above:+8.2f}")
            for other in TOOLS[2:]:
                wall = statistics.median(x[other, size] / x["switch", size] for x in rounds)
                above = statistics.median((x[other, size] - x["bare", size]) / (x["switch", size] - x["bare", size])
                                          for x in rounds)
                print(f"  {other} / switch: wall {wall:6.2f}x, above bare {above:6.2f}x")

        more = CHECKS * (args.copies - 1)

        def per_check(x, tool):
            return (x[tool, args.copies] - x[tool, 1]) / more

        print(f"\none more check (from the {CHECKS} and {CHECKS * args.copies}-check runs)")
        for tool in TOOLS[1:]:
            print(f"  {tool:<14} {1000 * statistics.median(per_check(x, tool) for x in rounds):7.1f} ms")
        for other in TOOLS[2:]:
            ratio = statistics.median(per_check(x, other) / per_check(x, "switch") for x in rounds)
            print(f"  {other} / switch: {ratio:6.2f}x")


if __name__ == "__main__":
    main()
