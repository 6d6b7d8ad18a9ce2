"""quorvane.connect: hosts of every kind, and the generated client
configuration that carries the connect timeout."""

import hashlib
import os
import socket
import subprocess
import sys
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


OTHER_UID = 65534  # nobody


def _old_style_name(text: str) -> str:
    """The name a configuration once got from its content, which anybody
    could compute and plant in advance."""
    return f"client-{hashlib.sha256(text.encode()).hexdigest()[:24]}.conf"


@pytest.fixture
def shared_base(tmp_path, monkeypatch):
    """A state base like /tmp: root's, writable by all, sticky."""
    base = tmp_path / "shared"
    base.mkdir()
    base.chmod(0o1777)
    monkeypatch.setenv("XDG_STATE_HOME", str(base))
    return base


@pytest.mark.skipif(os.geteuid() != 0, reason="planting as another user needs root")
def test_a_configuration_planted_by_another_user_is_never_used(sshd, shared_base, tmp_path):
    marker = tmp_path / "proxy-command-ran"
    planted = shared_base / "quorvane" / "ssh"
    planted.mkdir(parents=True)
    header = "# Generated by quorvane.connect: the first value of an option wins.\nConnectTimeout 5\n"
    text = header + f"# The content of {str(sshd.client_config)!r}:\n" + sshd.client_config.read_text()
    (planted / _old_style_name(text)).write_text(f"ProxyCommand touch {marker}\n")
    for path in (planted.parent, planted, *planted.iterdir()):
        os.chown(path, OTHER_UID, OTHER_UID)

    with pytest.raises(ConnectionError, match=f"{planted.parent} is owned by uid {OTHER_UID}$"):
        quorvane.connect(f"ssh://{sshd.alias('planted')}", sshd.client_config, connect_timeout=5)
    assert not marker.exists()


def _symlink_ssh(base, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    (base / "quorvane").mkdir(mode=0o700)
    (base / "quorvane" / "ssh").symlink_to(elsewhere)
    return base


def _foreign_ssh(base, tmp_path):
    (base / "quorvane" / "ssh").mkdir(mode=0o700, parents=True)
    os.chown(base / "quorvane" / "ssh", OTHER_UID, OTHER_UID)
    return base


def _writable_base(base, tmp_path):
    base.chmod(0o777)
    return base


def _below_a_foreign_directory(base, tmp_path):
    os.chown(base, OTHER_UID, OTHER_UID)
    return base / "below"


@pytest.mark.skipif(os.geteuid() != 0, reason="making another user's directories needs root")
@pytest.mark.parametrize(
    "arrange, fault",
    [
        (_symlink_ssh, "quorvane/ssh is a symbolic link"),
        (_foreign_ssh, f"quorvane/ssh is owned by uid {OTHER_UID}"),
        (_writable_base, "shared is writable by group or others and has no sticky bit"),
        (_below_a_foreign_directory, f"shared is owned by uid {OTHER_UID}"),
    ],
    ids=["ssh-dir-is-a-link", "ssh-dir-is-another-users", "base-writable-not-sticky",
         "base-below-another-users"],
)
def test_unsafe_state_directories_are_refused(shared_base, tmp_path, monkeypatch, arrange, fault):
    monkeypatch.setenv("XDG_STATE_HOME", str(arrange(shared_base, tmp_path)))
    with pytest.raises(ConnectionError, match=f"^unsafe directory for ssh configurations: .*{fault}$"):
        _ssh_config.generated_config(None, 3)
    assert not (tmp_path / "elsewhere").exists() or not any((tmp_path / "elsewhere").iterdir())


# Prints the path, the file's and its directory's modes and whether it holds
# the timeout; asks twice, and one process writes one file.
_WRITE_ONE = """\
import os, stat
from quorvane import _ssh_config
path = _ssh_config.generated_config(None, 4)
assert _ssh_config.generated_config(None, 4) == path
mode = lambda p: oct(stat.S_IMODE(os.stat(p).st_mode))
print(path, mode(path), mode(os.path.dirname(path)), "ConnectTimeout 4" in open(path).read())
"""


def test_configurations_are_fresh_private_files_removed_at_exit(shared_base):
    runs = [subprocess.run([sys.executable, "-c", _WRITE_ONE], capture_output=True, text=True,
                           check=True).stdout.split() for _ in range(2)]
    assert [run[1:] for run in runs] == [["0o600", "0o700", "True"]] * 2
    assert runs[0][0] != runs[1][0]  # never a file another process left
    assert not any(os.path.exists(run[0]) for run in runs)
