"""Ctrl-C during a blocking call: the interpreter's signal handlers run while
the call waits, and one that raises cancels the operation (as a cancelled
awaitable is cancelled) and its exception propagates."""

import os
import signal
import socket
import uuid
from pathlib import Path

import pytest

import _quorvane
from helpers_scripts import run_script
from processes import ssh_clients_with


class Interrupted(Exception):
    pass


@pytest.fixture
def alarm():
    """alarm(seconds, handler=None): SIGALRM after `seconds`; by default its
    handler raises Interrupted."""
    def raise_interrupted(signum, frame):
        raise Interrupted()

    previous = signal.getsignal(signal.SIGALRM)

    def arm(seconds: float, handler=raise_interrupted):
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, seconds)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def test_a_raising_handler_ends_a_local_call(local_host, alarm):
    alarm(0.3)
    with pytest.raises(Interrupted):
        local_host.run("sleep", "600")
    assert local_host.run("echo", "usable").stdout == "usable\n"


def test_a_raising_handler_ends_a_remote_call_and_its_client(sshd, alarm):
    host = _quorvane.Host._from_config(f"ssh://{sshd.alias('interrupt')}", str(sshd.client_config))
    marker = f"qv-int-{uuid.uuid4().hex}"
    clients = []

    def interrupt(signum, frame):
        clients.extend(ssh_clients_with(marker))
        raise Interrupted()

    alarm(0.5, interrupt)
    with pytest.raises(Interrupted):
        host.run("sh", "-c", "sleep 600", marker)
    # Killed and reaped by the time the call returns: no zombie is left.
    assert len(clients) == 1 and not Path(f"/proc/{clients[0]}").exists()
    assert host.run("echo", "usable").stdout == "usable\n"


def test_handlers_that_do_not_raise_run_while_the_call_waits(local_host, alarm):
    seen = []
    alarm(0.2, lambda signum, frame: seen.append(signum))
    assert local_host.run("sh", "-c", "sleep 1; echo done").stdout == "done\n"
    assert seen == [signal.SIGALRM]


def test_a_raising_handler_ends_a_connect_and_its_master(sshd, ssh_state_dir, alarm):
    # Accepts TCP and never says a word: ssh waits for the server's banner.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        port = silent.getsockname()[1]
        before = set(ssh_state_dir.iterdir())
        target = f"ssh://root@127.0.0.1:{port}"
        alarm(1)
        with pytest.raises(Interrupted):
            _quorvane.Host._from_config(target, str(sshd.client_config))
        assert set(ssh_state_dir.iterdir()) == before
        assert ssh_clients_with(str(port)) == []  # killed and reaped
        conn, _ = silent.accept()
        with conn:
            conn.settimeout(10)
            # Its greeting, then end of file: the master's connection is gone.
            assert conn.recv(4096).startswith(b"SSH-2.0-")
            assert conn.recv(4096) == b""
    # Nothing was cached: the same string may be opened again.
    with pytest.raises(ConnectionError):
        _quorvane.Host._from_config(target, str(sshd.client_config))


@pytest.mark.fresh_interpreter
def test_a_host_opened_by_another_thread_during_a_connect_does_not_deadlock(sshd, short_tmp):
    # The connect runs a signal handler that lets another thread run; that
    # thread opens a host while the first still holds the host cache.
    script = f"""
import signal, threading, time, _quorvane
def handler(signum, frame):
    time.sleep(0.2)
signal.signal(signal.SIGALRM, handler)
opened = []
def other():
    time.sleep(0.02)
    opened.append(_quorvane.Host._from_config("local://"))
worker = threading.Thread(target=other)
worker.start()
signal.setitimer(signal.ITIMER_REAL, 0.01)
host = _quorvane.Host._from_config("ssh://{sshd.alias('deadlock')}", {str(sshd.client_config)!r})
worker.join()
print(host.run("echo", "up").stdout.strip(), len(opened))
"""
    done = run_script(script, env=dict(os.environ, XDG_STATE_HOME=str(short_tmp)), timeout=60)
    assert (done.returncode, done.stdout) == (0, "up 1\n"), done.stderr
