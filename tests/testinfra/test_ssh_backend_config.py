"""The client configuration the testinfra layer's SSH backend writes for an
identity file and `-o` extra arguments: quoted as ssh_config reads quotes,
private, and gone when the process ends. Against the suite's real sshd."""

import os
import shutil
import stat
import subprocess
import sys
import textwrap

import pytest

from quorvane.testinfra import get_host
from quorvane.testinfra.backend import SshBackend


def extra_args(sshd) -> str:
    """What reaches the test sshd besides the key, nothing of ~/.ssh."""
    return (f"-o UserKnownHostsFile={sshd.keys.known_hosts} -o GlobalKnownHostsFile=/dev/null "
            "-o IdentitiesOnly=yes -o IdentityAgent=none -o ControlPath=/elsewhere")


@pytest.fixture
def spaced_key(sshd, tmp_path):
    """The client key under a path with a space, a `#` and a `%`."""
    key = tmp_path / "client key #1 100%h"
    shutil.copyfile(sshd.keys.client_key, key)
    key.chmod(0o600)
    return key


def test_an_identity_file_with_a_space_logs_in_through_a_private_file(sshd, spaced_key):
    host = get_host(f"ssh://{sshd.user}@127.0.0.1:{sshd.port}", ssh_identity_file=str(spaced_key),
                    ssh_config=os.devnull, ssh_extra_args=extra_args(sshd))
    assert host.check_output("id -un") == sshd.user
    config = host.backend.quorvane_ssh_config()
    assert stat.S_IMODE(os.stat(config).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(config)).st_mode) == 0o700
    # The control option is ours to set: the extra argument's is left out.
    assert "ControlPath" not in open(config).read()


@pytest.mark.parametrize(("identity", "extra", "complaint"), [
    ('/keys/a"b', None, r"ssh_identity_file: .* holds '\"'"),
    ("/keys/a\\b", None, r"ssh_identity_file: .* holds '\\\\'"),
    ("/keys/a\nIdentityFile /tmp/x", None, r"ssh_identity_file: .* holds '\\n'"),
    (None, "-o 'User=a\nProxyCommand=x'", r"ssh_extra_args: -o .* control character"),
    (None, "-o Match=all", r"ssh_extra_args: -o 'Match=all' names Match"),
])
def test_values_that_cannot_be_written_are_refused(identity, extra, complaint):
    backend = SshBackend("db1", ssh_identity_file=identity, ssh_extra_args=extra)
    with pytest.raises(ValueError, match=complaint):
        backend.quorvane_ssh_config()


@pytest.mark.fresh_interpreter
def test_nothing_is_left_behind_when_the_process_exits(sshd, spaced_key, short_tmp):
    # Short: the master's control socket lands under the state directory.
    temp, state = short_tmp / "t", short_tmp / "s"
    temp.mkdir()
    # Two hosts, two configurations: neither may stay.
    script = textwrap.dedent(f"""
        from quorvane.testinfra import get_host
        for more in ("", " -o ServerAliveInterval=30"):
            host = get_host("ssh://{sshd.user}@127.0.0.1:{sshd.port}", ssh_identity_file={str(spaced_key)!r},
                            ssh_config="/dev/null", ssh_extra_args={extra_args(sshd)!r} + more)
            assert host.check_output("id -un") == {sshd.user!r}
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "TMPDIR": str(temp), "XDG_STATE_HOME": str(state)})
    assert done.returncode == 0, done.stderr
    assert list(temp.iterdir()) == []
    assert [path for path in state.rglob("*") if path.is_file()] == []
