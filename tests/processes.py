"""Finding the processes a test started, by a word of their argv, and telling
when they are gone (masters are daemons: nobody here reaps them)."""

import asyncio
import os
import re
import signal
import subprocess
import time
import uuid
from pathlib import Path


def processes_with(marker: str, program: str) -> list[int]:
    """Pids of running `program`s (by name) that have `marker` as one argument."""
    pids = []
    for entry in Path("/proc").iterdir():
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if Path(argv[0].decode()).name == program and marker.encode() in argv:
            pids.append(int(entry.name))
    return pids


def ssh_clients_with(marker: str) -> list[int]:
    return processes_with(marker, "ssh")


def exited(pid: int) -> bool:
    """Absent, or a zombie."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def master_pid(sock) -> int:
    check = subprocess.run(["ssh", "-S", str(sock), "-O", "check", "none"], capture_output=True,
                           text=True, stdin=subprocess.DEVNULL)
    return int(re.search(r"pid=(\d+)", check.stderr).group(1))


async def until(condition, what: str, limit: float = 30):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, f"still waiting for {what}"
        await asyncio.sleep(0.02)


def wait_for(condition, what: str, limit: float = 20):
    deadline = time.monotonic() + limit
    while not condition():
        assert time.monotonic() < deadline, f"still waiting for {what}"
        time.sleep(0.02)


def unique_duration() -> str:
    """A sleep duration (weeks) no other process has in its argv: it marks
    the processes of one test."""
    return f"4{uuid.uuid4().int % 10**6:06d}.5"


def kill_all(pids: list[int]) -> None:
    """Kills what a failed test left running (its sleeps would last weeks)."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def give_up_and_expect_gone(host, script: str, stop: str, timeout: float, sleeps: int) -> None:
    """Runs `sh -c script` on `host` (each `{0}` in it a fresh sleep duration
    that marks its sleeps), gives it up by a timeout or, once its `sleeps`
    sleeps run, by a cancel (`stop`), and waits until none of them is left."""
    import pytest

    duration = unique_duration()
    words = ("sh", "-c", script.format(duration))
    try:
        if stop == "timeout":
            with pytest.raises(TimeoutError):
                host.run(*words, timeout=timeout)
        else:
            async def cancelled():
                task = asyncio.ensure_future(host.a.run(*words))
                await until(lambda: len(processes_with(duration, "sleep")) == sleeps, "the program to start")
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task

            asyncio.run(cancelled())
        wait_for(lambda: not processes_with(duration, "sleep"), "the program's whole group to be stopped")
    finally:
        kill_all(processes_with(duration, "sleep"))
