"""quorvane.connect: hosts of every kind, and the generated client
configuration that carries the connect timeout."""

import os
import socket
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

import quorvane
from quorvane import _ssh_config


@pytest.fixture
def silent_port():
    """A TCP port that accepts connections (the kernel completes them) and
    never says a word: an SSH connect to it waits for a banner forever."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield listener.getsockname()[1]


def test_connect_local_and_over_ssh(sshd):
    local = quorvane.connect()
    assert repr(local) == "<Host local://>"
    assert local.check_output("id", "-un") == sshd.user
    remote = quorvane.connect(f"ssh://{sshd.alias('connect')}", sshd.client_config)
    assert remote.check_output("echo", "over ssh") == "over ssh"
    assert isinstance(remote.a, quorvane.AsyncHost)


def test_connect_passes_the_mux_mode_on(sshd):
    with pytest.raises(ValueError, match="^mux must be 'client' or 'direct', not 'proxy'$"):
        quorvane.connect("local://", mux="proxy")
    remote = quorvane.connect(f"ssh://{sshd.alias('connect-direct')}", sshd.client_config,
                              mux="direct")
    assert remote.check_output("echo", "direct") == "direct"


def test_connect_timeout_ends_a_connect_that_gets_no_answer(silent_port, tmp_path, ssh_state_dir):
    config = tmp_path / "ssh_config"
    config.write_text(f"Host silent-*\n  HostName 127.0.0.1\n  Port {silent_port}\n  BatchMode yes\n")
    started = time.monotonic()
    with pytest.raises(ConnectionError) as failure:
        quorvane.connect(f"ssh://silent-{uuid.uuid4().hex[:8]}", config, connect_timeout=1)
    # Generous: the point is that it ends at all, instead of hanging.
    assert time.monotonic() - started < 30
    assert any("timed out" in note for note in failure.value.__notes__), failure.value.__notes__


def test_generated_config_carries_the_given_file_as_it_is(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    given = tmp_path / "a dir with * and %h" / "ssh config"
    given.parent.mkdir()
    given.write_text("Host x\n  User y\n")
    # ssh checks the owner and mode of an included file, never of the file
    # it is given: a group-writable one must still work.
    given.chmod(0o664)
    generated = _ssh_config.generated_config(str(given), 2.5)
    lines = open(generated).read().splitlines()
    assert lines[1] == "ConnectTimeout 3"
    assert lines[-2:] == ["Host x", "  User y"]
    assert _ssh_config.generated_config(str(given), 2.5) == generated
    assert (tmp_path / "state" / "quorvane" / "ssh").stat().st_mode & 0o777 == 0o700
    assert os.stat(generated).st_mode & 0o777 == 0o600


def test_generated_config_ignores_a_relative_state_home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("XDG_STATE_HOME", "relative/state")
    monkeypatch.chdir(tmp_path)
    generated = _ssh_config.generated_config("/dev/null", 1)
    assert generated.startswith(str(tmp_path / ".local" / "state" / "quorvane" / "ssh") + "/")


def test_connect_takes_a_config_that_others_may_write(sshd, tmp_path):
    # ssh takes any file given with -F; an included one must not be writable
    # by others, so passing the caller's file on by Include would fail here.
    config = tmp_path / "ssh_config"
    config.write_text(sshd.client_config.read_text())
    config.chmod(0o666)
    host = quorvane.connect(f"ssh://{sshd.alias('writable-config')}", config)
    assert host.check_output("echo", "connected") == "connected"


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"connect_timeout": 0}, ValueError),
        ({"connect_timeout": float("nan")}, ValueError),
        ({"connect_timeout": "10"}, TypeError),
        ({"connect_timeout": True}, TypeError),
        ({"ssh_config": "/no/such/ssh_config"}, FileNotFoundError),
    ],
)
def test_connect_refuses_bad_arguments_before_running_anything(kwargs, error):
    with pytest.raises(error):
        quorvane.connect(f"ssh://never-opened-{uuid.uuid4().hex[:8]}", **kwargs)


def test_connect_refuses_a_connection_string_that_is_not_text():
    with pytest.raises(TypeError):
        quorvane.connect(b"local://")  # type: ignore[arg-type]


def test_generated_config_written_by_many_threads_at_once(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path))
    start = threading.Barrier(8)

    def write():
        start.wait()
        return _ssh_config.generated_config(None, 7)

    with ThreadPoolExecutor(8) as pool:
        paths = set(pool.map(lambda _: write(), range(8)))
    assert len(paths) == 1
    assert "ConnectTimeout 7" in open(paths.pop()).read()
