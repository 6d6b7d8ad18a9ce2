"""Runs small Python scripts in a fresh interpreter that imports the module."""

import subprocess
import sys
import textwrap


def run_script(source: str, timeout: float = 60, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=timeout,
        **kwargs,
    )
