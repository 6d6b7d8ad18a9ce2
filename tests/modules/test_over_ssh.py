"""The probes of the running machine over SSH, on both faces: the same tools
answer through the remote login shell, so these check that each probe's
command line survives quoting and that its answers read the same."""

import re

import pytest

import _quorvane
from faces import FacedHost
from errors import raises_message


@pytest.fixture(params=["blocking", "awaitable"])
def remote(request, sshd):
    host = _quorvane.Host._from_config(f"ssh://{sshd.alias('probes')}", str(sshd.client_config))
    return FacedHost(host, request.param == "awaitable")


def test_process(remote):
    process = remote.process()
    sshd = process.filter(comm="sshd")
    # The server's own processes run as root (sessions of other accounts,
    # from tests running at the same time, may show too).
    assert any(record["user"] == "root" for record in sshd)
    assert process.exists("sshd") is True
    assert process.count("sshd") == len(process.pids("sshd")) >= 1
    assert process.exists("no such command") is False


def test_socket(remote, sshd):
    assert remote.socket(f"tcp://127.0.0.1:{sshd.port}").is_listening() is True
    assert remote.socket(f"tcp://127.0.0.1:{sshd.port + 1}").is_listening() is False
    assert remote.socket("unix:///no/such.sock").is_listening() is False
    with raises_message(OSError, "^missing port in tcp spec: localhost$"):
        remote.socket("tcp://localhost").is_listening()


def test_mountpoint(remote):
    root = remote.mountpoint("/")
    assert root.exists() is True and root.filesystem() and root.options()
    with raises_message(OSError, r"^findmnt failed for '/no such/dir': "):
        remote.mountpoint("/no such/dir").device()


def test_sysctl(remote):
    assert remote.sysctl("kernel.ostype").value() == "Linux"
    assert remote.sysctl("no.such.key").exists() is False
    with raises_message(OSError, r"^sysctl failed for 'no\.such\.key': sysctl: .*\n$"):
        remote.sysctl("no.such.key").value()


def test_environment(remote):
    env = remote.environment()
    assert env.get("HOME") == "/root"
    assert env.exists("PATH") is True
    assert (env.get("QV_NOT_SET"), env.exists("QV_NOT_SET")) == (None, False)
    assert env.get("it's $HOME") is None  # one argument word, not shell text


@pytest.mark.parametrize(
    "path, exists, content",
    [
        ("/etc/hostname", True, None),
        ("/no/such 'file'", False, "cat failed for '/no/such 'file'': cat: "),
        ("$HOME", False, "cat failed for '$HOME': cat: "),
    ],
)
def test_file(remote, path, exists, content):
    probe = remote.file(path)
    assert probe.exists() is exists
    if content is not None:
        with raises_message(OSError, "^" + re.escape(content)):
            probe.content()
    else:
        assert probe.content() == open(path).read()


def test_user(remote):
    me, root = remote.user(), remote.user("root")
    assert (me.name(), me.uid(), root.home(), root.shell() != "") == ("root", 0, "/root", True)
    assert remote.user("no-such-user").exists() is False
