"""Command timeouts: `timeout=` on a command, and a host's `command_timeout`
for every command (probes' too). When it runs out the program is ended (a
local command with everything it started; a remote one through a direct
session, or one in a container, with its process group) and TimeoutError
raised with the usual notes; a command that finishes in time is not
touched."""

import asyncio
import os
import signal
import subprocess
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

import _quorvane
import quorvane
from processes import kill_all, processes_with, unique_duration, wait_for


def still_running(marker: str) -> list[str]:
    found = subprocess.run(["pgrep", "-f", marker], capture_output=True, text=True)
    return found.stdout.split()


def gone(marker: str) -> bool:
    # Killed processes disappear as soon as their parent reaps them.
    for _ in range(50):
        if not still_running(marker):
            return True
        time.sleep(0.1)
    return False


def _host(request, kind):
    if kind == "local":
        return quorvane.connect()
    sshd = request.getfixturevalue("sshd")
    return quorvane.connect(f"ssh://{sshd.alias('timeout-' + kind)}", sshd.client_config,
                            mux=kind.removeprefix("ssh-"))


@pytest.mark.parametrize("kind", ["local", "ssh-direct", "ssh-client"])
@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
def test_a_command_over_time_is_ended_and_raises(request, kind, awaitable, tmp_path):
    host = _host(request, kind)
    marker = f"qv-timeout-{uuid.uuid4().hex[:8]}"
    group_file = tmp_path / "group"
    # A child that outlives its shell unless its whole group is ended; the
    # shell writes its group's id (its own pid) first.
    words = ("bash", "-c", f'echo $$ > {group_file}; (exec -a {marker}-child sleep 30) & '
             f"exec -a {marker} sleep 30")
    with pytest.raises(TimeoutError) as ended:
        if awaitable:
            asyncio.run(asyncio.wait_for(host.a.run(*words, timeout=0.5), 20))
        else:
            host.run(*words, timeout=0.5)
    assert str(ended.value) == "the command timed out after 0.5 s"
    notes = ended.value.__notes__
    assert notes[0] == f"host: {host.connection}"
    assert notes[1].startswith("command: bash -c ")
    if kind == "ssh-client":
        assert notes[-1] == "the ssh client was ended; the remote program may still run"
        # What the test itself started, by the group its shell wrote down.
        os.killpg(int(group_file.read_text()), signal.SIGKILL)
    else:
        assert gone(marker), still_running(marker)


@pytest.mark.parametrize("path", ["engine", "namespaces"])
@pytest.mark.parametrize("limit", ["timeout", "command_timeout"])
def test_a_container_command_over_time_is_ended_with_its_group(make_container, path, limit):
    # A container of its own: the first open of a string decides its
    # command timeout.
    text = make_container().string(exec=path)
    host = quorvane.connect(text, command_timeout=4 if limit == "command_timeout" else None)
    marker = unique_duration()
    # A child in the program's group that outlives the program unless the
    # whole group is ended.
    words = ("sh", "-c", f"sleep {marker} & exec sleep {marker}")
    try:
        with ThreadPoolExecutor(1) as pool:
            call = pool.submit(host.run, *words, **({"timeout": 4} if limit == "timeout" else {}))
            # Both run before the time is up (the blocking call waits
            # without the interpreter lock, so this thread looks meanwhile).
            wait_for(lambda: len(processes_with(marker, "sleep")) == 2, "both sleeps to run")
            with pytest.raises(TimeoutError) as ended:
                call.result()
        assert str(ended.value) == "the command timed out after 4 s"
        notes = ended.value.__notes__
        assert notes[0] == f"host: {text}"
        assert notes[1] == f"command: sh -c 'sleep {marker} & exec sleep {marker}'"
        wait_for(lambda: not processes_with(marker, "sleep"), f"sleep {marker} to end")
        assert host.run("echo", "usable").stdout == "usable\n"
    finally:
        kill_all(processes_with(marker, "sleep"))


def test_a_host_wide_timeout_covers_probes_and_a_call_may_override_it(sshd, tmp_path):
    # A string of its own: the first open of a string decides its settings.
    host = quorvane.connect(f"ssh://{sshd.alias('timeout-host-wide')}", sshd.client_config,
                            command_timeout=0.5)
    assert host.file("/etc/passwd").exists() is True  # in time: untouched
    fifo = tmp_path / "no-writer"
    os.mkfifo(fifo)
    with pytest.raises(TimeoutError) as ended:
        host.file(str(fifo)).content()  # cat waits for a writer for ever
    assert str(ended.value) == "the command timed out after 0.5 s"
    assert ended.value.__notes__[1] == f"command: cat -- {fifo}"
    with pytest.raises(TimeoutError):
        host.check_output("sleep", "5")
    assert host.check_output("sh", "-c", "sleep 0.7; echo late", timeout=5) == "late"


def test_run_expect_and_check_output_take_a_timeout():
    host = quorvane.connect()
    with pytest.raises(TimeoutError):
        host.run_expect([0], "sleep", "5", timeout=0.2)

    async def awaited():
        with pytest.raises(TimeoutError):
            await host.a.check_output("sleep", "5", timeout=0.2)
        return await host.a.check_output("echo", "in time", timeout=5)

    assert asyncio.run(awaited()) == "in time"


@pytest.mark.parametrize("value, error", [(0, ValueError), (-1, ValueError), (float("inf"), ValueError),
                                          (float("nan"), ValueError), (True, TypeError), ("1", TypeError)])
def test_bad_timeouts_are_refused_before_anything_runs(value, error):
    with pytest.raises(error):
        _quorvane.Host._from_config("local://").run("true", timeout=value)
    with pytest.raises(error):
        _quorvane.Host._from_config(f"local://", command_timeout=value)


@pytest.mark.fresh_interpreter
def test_the_plugin_option_sets_the_hosts_command_timeout(pytester):
    pytester.makeini("[pytest]\nasyncio_default_fixture_loop_scope = function\nquorvane_command_timeout = 0.5\n")
    # The ini key, then the option (which wins).
    pytester.makepyfile(
        """
        import pytest

        def test_slow(quorvane_host):
            with pytest.raises(TimeoutError, match="after 0.5 s"):
                quorvane_host.run("sleep", "5")
        """
    )
    pytester.runpytest_subprocess().assert_outcomes(passed=1)
    result = pytester.runpytest_subprocess("--quorvane-command-timeout", "nope")
    assert "--command-timeout must be a positive number of seconds, not 'nope'" in result.stderr.str()
