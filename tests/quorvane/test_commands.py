"""check_output, run_expect and exists, on both faces and both kinds of host."""

import pytest

import quorvane
from faces import on_face


@pytest.fixture(params=["local", "ssh"])
def front_host(request):
    if request.param == "local":
        return quorvane.connect()
    sshd = request.getfixturevalue("sshd")
    return quorvane.connect(f"ssh://{sshd.alias('commands')}", sshd.client_config)


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
def test_command_helpers(front_host, awaitable):
    def ask(use):
        return on_face(front_host, awaitable, use)

    assert ask(lambda h: h.check_output("printf", "%s\\n\\n", "two words")) == "two words"
    assert ask(lambda h: h.run_expect([0, 3], "sh", "-c", "exit 3")).rc == 3
    assert ask(lambda h: h.exists("sh")) is True
    # The name is never shell text: a name with shell syntax is just absent.
    assert ask(lambda h: h.exists("no-such-program; true")) is False

    with pytest.raises(quorvane.CommandFailed) as failed:
        ask(lambda h: h.check_output("sh", "-c", "echo oops >&2; exit 4"))
    assert str(failed.value) == (
        "command exited with status 4, expected 0: sh -c 'echo oops >&2; exit 4'\nstderr: oops"
    )
    assert failed.value.result.rc == 4 and isinstance(failed.value, AssertionError)

    with pytest.raises(quorvane.CommandFailed, match=r"status 0, expected one of \[1, 2\]"):
        ask(lambda h: h.run_expect((1, 2), "true"))
    with pytest.raises(OSError):
        ask(lambda h: h.check_output("no-such-program-here"))
