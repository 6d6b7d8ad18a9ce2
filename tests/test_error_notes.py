"""Every OSError of a host operation says, in notes, on which host, what ran,
how it ended and the tail of what it printed on standard error; the
messages themselves stay as they were."""

import shlex

import pytest

import _quorvane
from faces import on_face

NO_PROGRAM = "qv-no-such-program"


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
@pytest.mark.parametrize(
    "use, message, command, status, stderr",
    [
        (lambda h: h.user("qv-nosuch").uid(),
         "failed to parse uid: cannot parse integer from empty string",
         "id -u qv-nosuch", 1, "no such user"),
        (lambda h: h.file("/no/such file").mode(),
         "failed to parse mode: cannot parse integer from empty string",
         "stat -Lc '%a' '/no/such file'", 1, "No such file or directory"),
        (lambda h: h.sysctl("qv.no.such.key").value(), None,
         "sysctl -n qv.no.such.key", None, "qv/no/such/key"),
        (lambda h: h.mountpoint("/no/such").device(), None,
         "findmnt --json --target /no/such", 1, None),
        (lambda h: h.run(NO_PROGRAM, "a b"), None, f"{NO_PROGRAM} 'a b'", None, None),
    ],
    ids=["user-uid", "file-mode", "sysctl", "findmnt", "missing-program"],
)
def test_notes_name_host_command_status_and_stderr(any_host, awaitable, use, message, command,
                                                   status, stderr):
    with pytest.raises(OSError) as info:
        on_face(any_host, awaitable, use)
    if message:
        assert str(info.value) == message
    host, ran, *rest = info.value.__notes__
    assert host == "host: " + repr(any_host)[len("<Host "):-1]
    assert ran == f"command: {command}"
    notes = dict(note.split(": ", 1) for note in rest)
    if status is not None:
        assert notes["exit status"] == str(status)
    if stderr is not None:
        assert stderr in notes["stderr"]


def test_a_program_that_cannot_start_is_named_locally(local_host):
    with pytest.raises(OSError) as info:
        local_host.run(NO_PROGRAM, "x")
    assert str(info.value) == "No such file or directory (os error 2)"
    assert info.value.__notes__ == ["host: local://", f"command: {NO_PROGRAM} x"]


def test_remote_notes_carry_the_shells_complaint(sshd):
    host = _quorvane.Host._from_config(f"ssh://{sshd.alias('any')}", str(sshd.client_config))
    with pytest.raises(OSError) as info:
        host.run(NO_PROGRAM)
    assert str(info.value) == "SSH command failed: the remote command could not be executed"
    host_note, command, status, stderr = info.value.__notes__
    assert (host_note, command, status) == (f"host: ssh://{sshd.alias('any')}",
                                            f"command: {NO_PROGRAM}", "exit status: 127")
    assert stderr.startswith("stderr: ") and "not found" in stderr


def test_the_stderr_note_is_the_bounded_tail(local_host, stub_tools):
    lines = [f"complaint {i:05} " + "x" * 40 for i in range(2000)]
    stub_tools("id", "", "\n".join(lines) + "\n\n", rc=1)
    with pytest.raises(OSError) as info:
        local_host.user("big").uid()
    stderr = info.value.__notes__[-1]
    assert stderr.startswith("stderr: complaint ")
    tail = stderr[len("stderr: "):].split("\n")
    assert tail == lines[-len(tail):]  # whole lines, the last ones, in order
    assert 1024 < len(stderr) <= 2100


def test_a_bad_socket_spec_names_the_host(any_host):
    with pytest.raises(OSError) as info:
        any_host.socket("tcp://localhost").is_listening()
    assert str(info.value) == "missing port in tcp spec: localhost"
    assert info.value.__notes__ == [f"host: {shlex.split(repr(any_host)[1:-1])[1]}"]
