"""Runs small Python scripts in a fresh interpreter that imports the module."""

import subprocess
import sys
import textwrap
import time

from processes import processes_with, wait_for


def run_script(source: str, timeout: float = 60, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )


# Starts the command of argv[3:] twice on the host of argv[1] (an SSH host in
# direct mode, with argv[2] as ssh_config), waits for a line on standard
# input (the caller has seen both run), cancels both and exits at once.
CANCEL_THEN_EXIT = """
import asyncio, sys, _quorvane
target, config, *words = sys.argv[1:]
options = {"mux": "direct"} if target.startswith("ssh://") else {}
host = _quorvane.Host._from_config(target, config or None, **options)

async def main():
    futures = [host.a.run(*words) for _ in range(2)]
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    for future in futures:
        future.cancel()

asyncio.run(main())
"""


def cancel_then_exit(target: str, config: str, words: list[str], marker: str, **kwargs) -> float:
    """Runs CANCEL_THEN_EXIT once the commands run (each has a `sleep`
    with `marker` in its argv, found among this machine's processes, as a
    container's are too); the seconds from the cancel to the end of the
    process."""
    process = subprocess.Popen([sys.executable, "-c", CANCEL_THEN_EXIT, target, config, *words],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, **kwargs)
    try:
        wait_for(lambda: len(processes_with(marker, "sleep")) == 2, "both sleeps to run", 60)
        cancelled_at = time.monotonic()
        _, err = process.communicate("go\n", timeout=60)
        took = time.monotonic() - cancelled_at
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, err
    return took
