"""The local backend: how children are started, fed, drained and reaped."""

import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from errors import raises_message


@pytest.mark.parametrize("program", ["no-such-program-anywhere", "", "/nonexistent/dir/prog"])
def test_a_program_that_cannot_start_is_an_oserror(local_host, program):
    with pytest.raises(OSError) as info:
        local_host.run(program)
    assert str(info.value) == f"{os.strerror(2)} (os error 2)"


def test_not_executable_reports_its_errno(local_host, tmp_path):
    script = tmp_path / "script"
    script.write_text("#!/bin/sh\n")
    with raises_message(OSError, rf"^{os.strerror(13)} \(os error 13\)$"):
        local_host.run(str(script))


@pytest.mark.parametrize(
    "arg", ["a b", "it's", '"q"', "$HOME", "*", "a;b|c", "", "\n", "ü€", "-n", "\\"]
)
def test_arguments_reach_the_program_unchanged(local_host, arg):
    result = local_host.run(sys.executable, "-c", "import sys; print(repr(sys.argv[1:]))", arg, "x")
    assert result.stdout == repr([arg, "x"]) + "\n"


def test_the_child_starts_as_a_clean_process(local_host):
    # Python ignores SIGPIPE and SIGXFSZ and children would inherit that; the
    # mask must be empty; no descriptor beyond 0-2 may leak (ls itself holds
    # one for the directory it reads).
    status = local_host.run("grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status").stdout.split()
    assert status[:2] == ["SigBlk:", "0" * 16]
    ignored = int(status[3], 16)
    for number in (signal.SIGPIPE, signal.SIGXFSZ):
        assert not ignored & (1 << (number - 1)), number
    fds = local_host.run("ls", "/proc/self/fd").stdout.split()
    assert sorted(fds) == ["0", "1", "2", "3"]


@pytest.mark.asyncio
@pytest.mark.parametrize("face", ["blocking", "awaitable"])
async def test_megabytes_on_both_pipes_do_not_stall(local_host, face):
    script = "head -c 3000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2"
    if face == "blocking":
        result = local_host.run("sh", "-c", script)
    else:
        result = await local_host.a.run("sh", "-c", script)
    assert result.stdout == "o" * 3000000
    assert result.stderr == "e" * 3000000


@pytest.mark.fresh_interpreter
def test_standard_input_is_inherited():
    code = textwrap.dedent("""
        import _quorvane
        print(_quorvane.Host._from_config("").run("cat").stdout, end="")
    """)
    done = subprocess.run(
        [sys.executable, "-c", code], input="from the parent\n", capture_output=True, text=True
    )
    assert (done.returncode, done.stdout) == (0, "from the parent\n")


def test_environment_and_working_directory_are_inherited(local_host, tmp_path, monkeypatch):
    monkeypatch.setenv("QV_PROBE", "value 1")
    monkeypatch.chdir(tmp_path)
    assert local_host.run("sh", "-c", 'echo "$QV_PROBE"; pwd').stdout == f"value 1\n{tmp_path}\n"


def _is_zombie_or_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z", False
    except FileNotFoundError:
        return False, True


@pytest.mark.asyncio
async def test_a_cancelled_command_runs_on_and_is_reaped(local_host, tmp_path):
    pidfile, marker = tmp_path / "pid", tmp_path / "finished"
    future = local_host.a.run("sh", "-c", f"echo $$ > {pidfile}; sleep 0.4; touch {marker}")
    while not pidfile.exists() or not pidfile.read_text().strip():
        await asyncio.sleep(0.01)
    future.cancel()
    pid = int(pidfile.read_text())
    deadline = time.monotonic() + 10
    gone = False
    while time.monotonic() < deadline and not gone:
        await asyncio.sleep(0.05)
        zombie, gone = _is_zombie_or_gone(pid)
    assert marker.exists(), "the child was killed instead of left running"
    assert gone, "the child was left as a zombie"
