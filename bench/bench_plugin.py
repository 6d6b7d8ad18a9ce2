"""One 15-check suite through quorvane's pytest plugin and through
pytest-testinfra's, side by side.

    .venv/bin/python bench/bench_plugin.py [--rounds N]

The same checks (files, users, processes, a listening socket, a sysctl, a
command) are written once per plugin, each in its own idiom, and run as
whole `pytest` processes: interpreter start, plugin loading, connecting and
the checks all count, as they do for someone running their suite. Targets:
local://, and ssh:// to a throwaway sshd on 127.0.0.1 (tests/sshd.py), a
fresh host alias per run so that no run reuses another's connection.

Suites per round, in an order rotated from round to round:
  bare        the same 15 test functions with no host at all: pytest's own
              floor (both plugins left out)
  quorvane    quorvane's plugin (testinfra's left out: -p no:<its entry point>)
  testinfra   testinfra's plugin (quorvane's left out), its defaults: over SSH
              a full ssh connection per command
  testinfra+mux  (ssh only) testinfra multiplexing through one master: a
              ControlPath in its ssh configuration (its ssh backend already
              asks for ControlMaster=auto); the master is closed after the run
Figures are medians over rounds: wall times, time above the bare run of the
same round (what the plugin, its connects and its checks add), and ratios of
wall times, each the median of per-round ratios (both sides from the same
round, so slow spells of a shared machine cancel out).
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from importlib.metadata import entry_points
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from bench_support import bench_server  # noqa: E402
from sshd import Keys  # noqa: E402

# {port} is the test sshd's: it listens there on both targets (the local
# host and the sshd's namespace share the network).
QUORVANE_SUITE = '''
def test_passwd_is_a_file(host):
    assert host.file("/etc/passwd").is_file()

def test_passwd_mode(host):
    assert host.file("/etc/passwd").mode() == 0o644

def test_passwd_owner(host):
    assert host.file("/etc/passwd").user() == "root"

def test_passwd_has_root(host):
    assert host.file("/etc/passwd").contains("^root:")

def test_etc_is_a_directory(host):
    assert host.file("/etc").is_directory()

def test_bin_is_usr_bin(host):
    assert host.file("/bin").linked_to() == "/usr/bin"

def test_env_is_executable(host):
    assert host.file("/usr/bin/env").mode() & 0o111

def test_root_exists(host):
    assert host.user("root").exists()

def test_root_uid(host):
    assert host.user("root").uid() == 0

def test_root_home(host):
    assert host.user("root").home() == "/root"

def test_root_groups(host):
    assert "root" in host.user("root").groups()

def test_sshd_runs(host):
    assert host.process().filter(comm="sshd")

def test_sshd_listens(host):
    assert host.socket("tcp://127.0.0.1:{port}").is_listening()

def test_kernel_is_linux(host):
    assert host.sysctl("kernel.ostype").value() == "Linux"

def test_uname(host):
    assert host.check_output("uname", "-s") == "Linux"
'''

TESTINFRA_SUITE = '''
def test_passwd_is_a_file(host):
    assert host.file("/etc/passwd").is_file

def test_passwd_mode(host):
    assert host.file("/etc/passwd").mode == 0o644

def test_passwd_owner(host):
    assert host.file("/etc/passwd").user == "root"

def test_passwd_has_root(host):
    assert host.file("/etc/passwd").contains("^root:")

def test_etc_is_a_directory(host):
    assert host.file("/etc").is_directory

def test_bin_is_usr_bin(host):
    assert host.file("/bin").linked_to == "/usr/bin"

def test_env_is_executable(host):
    assert host.file("/usr/bin/env").mode & 0o111

def test_root_exists(host):
    assert host.user("root").exists

def test_root_uid(host):
    assert host.user("root").uid == 0

def test_root_home(host):
    assert host.user("root").home == "/root"

def test_root_groups(host):
    assert "root" in host.user("root").groups

def test_sshd_runs(host):
    assert host.process.filter(comm="sshd")

def test_sshd_listens(host):
    assert host.socket("tcp://127.0.0.1:{port}").is_listening

def test_kernel_is_linux(host):
    assert host.sysctl("kernel.ostype") == "Linux"

def test_uname(host):
    assert host.check_output("uname -s") == "Linux"
'''


def bare_suite() -> str:
    names = [line[4:line.index("(")] for line in QUORVANE_SUITE.splitlines() if line.startswith("def ")]
    return "".join(f"def {name}():\n    pass\n\n" for name in names)


def plugin_names() -> tuple[str, str]:
    """The entry-point names pytest registers the two plugins under (for -p no:NAME)."""
    by_module = {ep.value.split(".")[0]: ep.name for ep in entry_points(group="pytest11")}
    return by_module["quorvane"], by_module["testinfra"]


class Bench:
    def __init__(self, root: Path, server, port: int) -> None:
        self.root = root
        self.server = server
        self.port = port
        self.runs = 0
        # The pytest processes' environment (None: this one's).
        self.environment: dict[str, str] | None = None
        self.quorvane, self.testinfra = plugin_names()
        self.suites = root / "suites"
        for name, text in (("quorvane", QUORVANE_SUITE), ("testinfra", TESTINFRA_SUITE)):
            (self.suites / name).mkdir(parents=True)
            (self.suites / name / f"test_{name}_checks.py").write_text(text.replace("{port}", str(port)))
        (self.suites / "bare").mkdir()
        (self.suites / "bare" / "test_bare_checks.py").write_text(bare_suite())

    def alias(self, tool: str) -> str:
        self.runs += 1
        return self.server.alias(f"bench-{tool}-{self.runs}")

    def argv(self, tool: str, target: str) -> tuple[list[str], Path | None]:
        """The pytest arguments of one run, and a control directory to close after it."""
        config = f"--ssh-config={self.server.client_config}"
        if tool == "bare":
            return ["-p", f"no:{self.quorvane}", "-p", f"no:{self.testinfra}"], None
        if tool == "quorvane":
            hosts = "local://" if target == "local" else f"ssh://{self.alias(tool)}"
            return ["-p", f"no:{self.testinfra}", f"--hosts={hosts}", *([config] if target == "ssh" else [])], None
        hosts = "local://" if target == "local" else f"ssh://{self.alias('testinfra')}"
        argv = ["-p", f"no:{self.quorvane}", f"--hosts={hosts}", *([config] if target == "ssh" else [])]
        if tool == "testinfra+mux":
            # testinfra's ssh backend asks for ControlMaster=auto on every
            # command; a ControlPath in the configuration (the plugin passes no
            # extra ssh arguments) makes that one master per host.
            control = Path(tempfile.mkdtemp(prefix="qv-mux-"))
            mux_config = control / "ssh_config"
            mux_config.write_text(f"ControlPath {control}/cm-%C\nInclude {self.server.client_config}\n")
            argv[-1] = f"--ssh-config={mux_config}"
            return argv, control
        return argv, None

    def run(self, tool: str, target: str, suite: Path | None = None, checks: int = 15) -> float:
        """Wall seconds of one pytest run of `tool` (on its own suite unless
        `suite` names one), which must pass `checks` tests."""
        argv, control = self.argv(tool, target)
        suite = suite or self.suites / ("testinfra" if tool.startswith("testinfra") else tool)
        command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *argv, str(suite)]
        t0 = time.perf_counter()
        done = subprocess.run(command, cwd=suite, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              env=self.environment)
        elapsed = time.perf_counter() - t0
        if control is not None:
            for socket in control.glob("cm-*"):
                subprocess.run(["ssh", "-S", str(socket), "-O", "exit", "none"],
                               stdin=subprocess.DEVNULL, capture_output=True)
            shutil.rmtree(control, ignore_errors=True)
        if done.returncode != 0 or f"{checks} passed" not in done.stdout:
            raise SystemExit(f"{tool} on {target} failed:\n{' '.join(command)}\n{done.stdout}{done.stderr}")
        return elapsed


def trust_host_key(keys: Keys, port: int) -> None:
    # testinfra's ssh runs without BatchMode: an unknown host key would prompt.
    host_key = keys.host_key.with_suffix(".pub").read_text().split()
    with open(keys.known_hosts, "a") as out:
        out.write(f"[127.0.0.1]:{port} {host_key[0]} {host_key[1]}\n")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    with bench_server() as (root, server):
        trust_host_key(server.keys, server.port)
        bench = Bench(root, server, server.port)
        plans = {"local": ["bare", "quorvane", "testinfra"],
                 "ssh": ["bare", "quorvane", "testinfra", "testinfra+mux"]}
        for target, tools in plans.items():  # warm-up: page cache, byte-code
            for tool in tools:
                bench.run(tool, target)
        rounds: list[dict[tuple[str, str], float]] = []
        for r in range(args.rounds):
            figures = {}
            for target, tools in plans.items():
                order = tools[r % len(tools):] + tools[:r % len(tools)]
                for tool in order:
                    figures[target, tool] = bench.run(tool, target)
            rounds.append(figures)

        print(f"15 checks, one pytest process per run; medians over {args.rounds} rounds")
        for target, tools in plans.items():
            print(f"\n{target}://          wall (s)   above bare (s)")
            for tool in tools:
                wall = statistics.median(x[target, tool] for x in rounds)
                above = statistics.median(x[target, tool] - x[target, "bare"] for x in rounds)
                print(f"  {tool:<14} {wall:8.2f}   {above:+8.2f}")
            for other in tools[2:]:
                ratio = statistics.median(x[target, "quorvane"] / x[target, other] for x in rounds)
                print(f"  wall ratio quorvane / {other:<14} {ratio:6.3f}")


if __name__ == "__main__":
    main()
