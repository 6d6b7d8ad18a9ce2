"""Process: the process table from `ps`, on canned and on real output."""

import os

import pytest

PS_LIST = (
    "    1 root     init     /sbin/init splash\n"
    "  812 root     sshd     sshd:   /usr/sbin/sshd -D  \n"
    "  900 alice    bash     -bash\n"
    "  901 alice    tmux: server tmux new -s x\n"
    "  902 bob      sleep\n"
    "  903 bob\n"
    "junk\n"
)


def test_list_parses_every_line_with_three_tokens(faced_local, stub_tools):
    ps = stub_tools("ps", PS_LIST)
    records = faced_local.process().list()
    assert records == [
        {"pid": "1", "user": "root", "comm": "init", "args": "/sbin/init splash"},
        {"pid": "812", "user": "root", "comm": "sshd", "args": "sshd:   /usr/sbin/sshd -D"},
        {"pid": "900", "user": "alice", "comm": "bash", "args": "-bash"},
        {"pid": "901", "user": "alice", "comm": "tmux:", "args": "server tmux new -s x"},
        {"pid": "902", "user": "bob", "comm": "sleep", "args": ""},
    ]
    assert ps.calls == [["-eo", "pid,user,comm,args", "--no-headers"]]


@pytest.mark.parametrize(
    "kwargs, pids",
    [
        ({}, ["1", "812", "900", "901", "902"]),
        ({"user": None, "comm": None}, ["1", "812", "900", "901", "902"]),
        ({"user": "alice"}, ["900", "901"]),
        ({"comm": "bash"}, ["900"]),
        ({"user": "bob", "comm": "sleep"}, ["902"]),
        ({"user": "alice", "comm": "sleep"}, []),
        ({"comm": "tmux: server"}, []),
    ],
)
def test_filter(faced_local, stub_tools, kwargs, pids):
    stub_tools("ps", PS_LIST)
    assert [r["pid"] for r in faced_local.process().filter(**kwargs)] == pids


def test_pids_count_and_exists_compare_whole_command_columns(faced_local, stub_tools):
    ps = stub_tools("ps", "  901 tmux: server\n  905 tmux\n  x9 tmux\n  906 tmuxx\n")
    process = faced_local.process()
    assert process.pids("tmux: server") == [901]
    assert process.pids(comm="tmux") == [905]
    assert ps.calls[-1] == ["-eo", "pid,comm", "--no-headers"]
    stub_tools("ps", "bash\n  bash \nbashful\n")
    assert (process.count("bash"), process.count("bas"), process.exists("bash")) == (2, 0, True)
    assert process.exists("bas") is False
    assert ps.calls == [["-eo", "comm", "--no-headers"]] * 4


@pytest.mark.parametrize("comm", ["x", ""])
def test_a_failing_ps_gives_empty_answers(faced_local, stub_tools, comm):
    stub_tools("ps", "", "ps: broken\n", rc=1)
    process = faced_local.process()
    answers = (process.list(), process.pids(comm), process.count(comm), process.exists(comm))
    assert answers == ([], [], 0, False)


def test_real_ps_sees_this_process(faced_local):
    process = faced_local.process()
    assert os.getpid() in process.pids("python3.13") + process.pids("python")
    assert any(r["pid"] == str(os.getpid()) for r in process.filter(user="root"))


@pytest.mark.parametrize(
    "call, message, note",
    [
        (lambda p: p.filter(user=5), "'int' object is not an instance of 'str'", "while processing 'user'"),
        (lambda p: p.pids(None), "'None' is not an instance of 'str'", "while processing 'comm'"),
        (lambda p: p.count(), "Process.count() missing 1 required positional argument: 'comm'", None),
    ],
)
def test_argument_errors(local_host, call, message, note):
    with pytest.raises(TypeError) as info:
        call(local_host.process())
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)


def test_repr(local_host):
    assert (repr(local_host.process()), repr(local_host.a.process())) == ("<Process>", "<AsyncProcess>")
