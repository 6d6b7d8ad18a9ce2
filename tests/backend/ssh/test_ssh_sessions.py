"""Server sessions held by cancelled commands, and the masters' end: a
command the server refuses waits (for as long as its caller does) rather
than failing, and every master a process opened is closed when it exits."""

import asyncio
import os
import signal
import subprocess
import time
import uuid

import pytest

import _quorvane
from helpers_scripts import cancel_then_exit, run_script
from processes import (exited, kill_all, master_pid, processes_with, ssh_clients_with,
                       unique_duration, until, wait_for)

# Longer than the old give-up time of the refusal retries (about nine seconds).
HELD_SECONDS = 12


@pytest.mark.asyncio
async def test_commands_wait_out_sessions_held_by_cancelled_ones(sshd, tmp_path):
    host = _quorvane.Host._from_config(f"ssh://{sshd.alias('held')}", str(sshd.client_config))
    marker = f"qv-held-{uuid.uuid4().hex}"
    # The shell stays (it has more to do after the sleep), so the marker shows
    # in its argv once its session is open.
    held = [host.a.run("sh", "-c", f"sleep {HELD_SECONDS}; :", marker) for _ in range(30)]
    await until(lambda: len(processes_with(marker, "sh")) == 10, "ten sessions held")
    for future in held:
        future.cancel()
    # The clients are gone; the server keeps their sessions until the sleeps end.
    await until(lambda: not ssh_clients_with(marker), "the clients to be killed")

    # One that is cancelled while it waits never runs.
    never = tmp_path / "never"
    waiting = host.a.run("touch", str(never))
    await asyncio.sleep(0.5)
    waiting.cancel()

    results = await asyncio.gather(*(host.a.run("echo", str(i)) for i in range(20)))
    assert [(r.rc, r.stdout) for r in results] == [(0, f"{i}\n") for i in range(20)]
    assert host.run("echo", "blocking").stdout == "blocking\n"
    assert not never.exists()


@pytest.mark.asyncio
async def test_cancels_stop_their_programs_while_every_session_is_held(sshd):
    host = _quorvane.Host._from_config(f"ssh://{sshd.alias('saturated')}",
                                       str(sshd.client_config), mux="direct").a
    marker = unique_duration()
    running = lambda: processes_with(marker, "sleep") + processes_with(marker, "sh")
    # As many long commands as the server has sessions; the shell stays too.
    held = [host.run("sh", "-c", 'sleep "$0"; :', marker) for _ in range(10)]
    try:
        await until(lambda: len(processes_with(marker, "sleep")) >= 9, "the sessions to be held")
        for future in held:
            future.cancel()
        await until(lambda: not running(), "every remote program to be stopped")
        # Their sessions are free again: the next commands run at once (the
        # bound only guards against waiting for ever).
        results = await asyncio.wait_for(
            asyncio.gather(*(host.run("echo", str(i)) for i in range(20))), 30)
        assert [(r.rc, r.stdout) for r in results] == [(0, f"{i}\n") for i in range(20)]
    finally:
        kill_all(running())


def test_a_server_that_refuses_every_session_is_an_error(sshd_no_sessions):
    server = sshd_no_sessions
    host = _quorvane.Host._from_config(f"ssh://{server.alias('none')}", str(server.client_config))
    with pytest.raises(OSError) as info:
        host.run("true")
    assert str(info.value) == "SSH command failed: the remote process has terminated"
    assert info.value.__notes__[-1] == "the server refuses every session on this connection"


def test_a_wait_for_a_session_ends_with_a_raising_signal_handler(sshd_no_sessions):
    server = sshd_no_sessions
    host = _quorvane.Host._from_config(f"ssh://{server.alias('none-int')}",
                                       str(server.client_config))

    class Interrupted(Exception):
        pass

    def interrupt(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 1)
        with pytest.raises(Interrupted):
            host.run("true")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# Opens two masters; a forked child that ends normally must leave them alone.
OPEN_TWO_AND_FORK = """
import os, sys, _quorvane
hosts = [_quorvane.Host._from_config("ssh://" + name, {config!r}) for name in {names!r}]
for host in hosts:
    host.run("true")
import pathlib
socks = sorted(str(p) for p in pathlib.Path({state!r}).glob(".ssh-connection*/master"))
print(*socks)
sys.stdout.flush()
pid = os.fork()
if pid == 0:
    sys.exit(0)  # runs the exit hooks of the child
os.waitpid(pid, 0)
print(*(host.run("echo", "alive").stdout.strip() for host in hosts))
"""


@pytest.mark.fresh_interpreter
def test_masters_are_closed_at_exit_and_not_by_a_forked_child(sshd, short_tmp):
    names = [sshd.alias("exit-1"), sshd.alias("exit-2")]
    env = dict(os.environ, XDG_STATE_HOME=str(short_tmp))
    script = OPEN_TWO_AND_FORK.format(config=str(sshd.client_config), names=names,
                                      state=str(short_tmp))
    process = subprocess.Popen([os.sys.executable, "-c", script], env=env, text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    socks = process.stdout.readline().split()
    assert len(socks) == 2
    pids = [master_pid(sock) for sock in socks]
    out, err = process.communicate(timeout=60)
    assert process.returncode == 0, err
    assert out == "alive alive\n"
    deadline = time.monotonic() + 10
    while not all(exited(pid) for pid in pids):
        assert time.monotonic() < deadline, "a master outlived its process"
        time.sleep(0.05)
    assert list(short_tmp.iterdir()) == []


@pytest.mark.fresh_interpreter
def test_a_master_that_does_not_answer_is_killed_at_exit(sshd, short_tmp):
    script = f"""
import os, signal, subprocess, re, _quorvane
host = _quorvane.Host._from_config("ssh://{sshd.alias('stopped')}", {str(sshd.client_config)!r})
host.run("true")
import pathlib
[sock] = pathlib.Path({str(short_tmp)!r}).glob(".ssh-connection*/master")
check = subprocess.run(["ssh", "-S", str(sock), "-O", "check", "none"], capture_output=True,
                       text=True)
pid = int(re.search(r"pid=(\\d+)", check.stderr).group(1))
os.kill(pid, signal.SIGSTOP)
print(pid, flush=True)
"""
    env = dict(os.environ, XDG_STATE_HOME=str(short_tmp))
    # A stopped master never answers `-O exit`: without a bound on the wait
    # the script would not end before its timeout.
    done = run_script(script, env=env, timeout=30)
    pid = int(done.stdout)
    try:
        assert done.returncode == 0, done.stderr
        assert list(short_tmp.iterdir()) == []
        deadline = time.monotonic() + 10
        while not exited(pid):
            assert time.monotonic() < deadline, "the stopped master was left behind"
            time.sleep(0.05)
    finally:
        if not exited(pid):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.fresh_interpreter
def test_no_master_starts_after_the_exit_hook(sshd, short_tmp):
    # Exit hooks run last registered first: this one runs after the module's.
    script = f"""
import atexit

def late():
    try:
        _quorvane.Host._from_config("ssh://{sshd.alias('late')}", {str(sshd.client_config)!r})
    except ConnectionError as e:
        print(e, *e.__notes__, sep="|")
    try:
        early.run("true")
    except OSError as e:
        print(e, e.__notes__[-1], sep="|")

atexit.register(late)
import _quorvane
early = _quorvane.Host._from_config("ssh://{sshd.alias('early')}", {str(sshd.client_config)!r})
early.run("true")
"""
    env = dict(os.environ, XDG_STATE_HOME=str(short_tmp))
    done = run_script(script, env=env, timeout=30)
    assert done.returncode == 0, done.stderr
    refused, closed = done.stdout.splitlines()
    assert refused == (f"SSH connect to {sshd.alias('late')} failed: the master connection failed|"
                       f"host: ssh://{sshd.alias('late')}|"
                       "the interpreter is exiting: a master started now would never close")
    assert closed == ("SSH command failed: the remote process has terminated|"
                      "the master connection was closed at interpreter exit")
    assert list(short_tmp.iterdir()) == []


@pytest.mark.fresh_interpreter
def test_programs_cancelled_just_before_exit_are_stopped(sshd, short_tmp):
    marker = unique_duration()
    env = dict(os.environ, XDG_STATE_HOME=str(short_tmp))
    try:
        # A program that ignores TERM takes the longest to stop: its KILL
        # comes after a grace, from the remote host itself.
        words = ["sh", "-c", 'trap "" TERM; sleep "$0"; :', marker]
        cancel_then_exit(f"ssh://{sshd.alias('cancel-exit')}", str(sshd.client_config), words,
                         marker, env=env)
        wait_for(lambda: not processes_with(marker, "sleep") + processes_with(marker, "sh"),
                 "the cancelled programs to be killed", 10)
    finally:
        kill_all(processes_with(marker, "sleep") + processes_with(marker, "sh"))
