"""quorvane.connect: hosts of every kind, and the generated client
configuration that carries the connect timeout."""

import socket
import time
import uuid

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


def test_generated_config_includes_the_given_file_through_a_plain_path(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    odd = tmp_path / "a dir with * and %h" / "ssh config"
    odd.parent.mkdir()
    odd.write_text("Host x\n")
    generated = _ssh_config.generated_config(str(odd), 2.5)
    lines = open(generated).read().splitlines()
    assert lines[1] == "ConnectTimeout 3"
    include = lines[2].removeprefix("Include ").strip('"')
    assert not set(include) & set('*?[%$~" ')
    assert open(include).read() == "Host x\n"
    # The same arguments give the same file; the directory is private.
    assert _ssh_config.generated_config(str(odd), 2.5) == generated
    assert (tmp_path / "state" / "quorvane" / "ssh").stat().st_mode & 0o777 == 0o700


def test_generated_config_without_a_file_includes_what_ssh_reads_by_default(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path))
    text = open(_ssh_config.generated_config(None, 10)).read()
    assert text.splitlines()[1:] == [
        "ConnectTimeout 10",
        'Include "~/.ssh/config"',
        'Include "/etc/ssh/ssh_config"',
    ]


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
