"""What the SSH benchmarks share: their own sshd, and CPU time counted across
the processes of a run (this one, its reaped children, and process trees
such as the server's, which share this machine's cores with us)."""

from __future__ import annotations

import contextlib
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from sshd import Keys, SshServer, close_masters, start_sshd  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def tree_cpu(root_pid: int) -> float:
    """CPU seconds of a process and its live descendants, with what their
    reaped children used."""
    parents: dict[int, int] = {}
    cpu: dict[int, float] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        pid = int(entry.name)
        parents[pid] = int(fields[1])
        cpu[pid] = sum(int(value) for value in fields[11:15]) / TICKS
    total = 0.0
    for pid in cpu:
        ancestor = pid
        while ancestor > 1 and ancestor != root_pid:
            ancestor = parents.get(ancestor, 1)
        if ancestor == root_pid:
            total += cpu[pid]
    return total


def own_cpu() -> float:
    """CPU seconds of this process and its reaped children (to the
    microsecond, where /proc counts in ticks)."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def measured(work: Callable[[], object], *trees: int) -> tuple[float, float, list[float]]:
    """Wall and own CPU seconds of work(), and the CPU seconds each of the
    process trees rooted at `trees` used meanwhile."""
    before = [tree_cpu(pid) for pid in trees]
    cpu, started = own_cpu(), time.perf_counter()
    work()
    wall, cpu = time.perf_counter() - started, own_cpu() - cpu
    return wall, cpu, [tree_cpu(pid) - used for pid, used in zip(trees, before)]


def rotated(names: list[str], round_number: int) -> list[str]:
    """The names in the order of this round: each one starts a round in turn,
    so none always runs first (or right after the same other)."""
    at = round_number % len(names)
    return names[at:] + names[:at]


def master_pid(socket: Path) -> int:
    """The pid of the master listening on `socket`, as `ssh -O check` says."""
    said = subprocess.run(["ssh", "-S", str(socket), "-O", "check", "none"],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL).stderr
    return int(said.split("(pid=", 1)[1].split(")", 1)[0])


@contextlib.contextmanager
def bench_server(extra: tuple[str, ...] = ()) -> Iterator[tuple[Path, SshServer]]:
    """A temporary root (the masters' state lives under it) and an sshd on
    127.0.0.1; every master opened meanwhile is closed afterwards."""
    root = Path(tempfile.mkdtemp(prefix="qv-bench-"))
    os.environ["XDG_STATE_HOME"] = str(root / "state")
    server = start_sshd(root / "sshd", Keys.generate(root / "keys"), extra=extra)
    try:
        yield root, server
    finally:
        close_masters(root)
        server.stop()
        shutil.rmtree(root, ignore_errors=True)
