"""host.environ and host.process_table: the real env and ps of this machine
(locally and over SSH, on both faces) and of the test container, whose
first process is known; canned output for what cannot be arranged."""

import os

import pytest

import quorvane
from faces import FacedHost
from probe_faces import faced, faced_front  # noqa: F401
from quorvane.probes.environ import parse_env0
from quorvane.probes.process_table import format_option, parse_ps

# -- Environ ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "output, variables",
    [
        ("A=1\0B=two\nlines\0", {"A": "1", "B": "two\nlines"}),
        ("EQ=a=b\0EMPTY=\0", {"EQ": "a=b", "EMPTY": ""}),
        ("", {}),
        ("A=1\0\n", {"A": "1"}),
        ("A=1\0garbage\0", ValueError),
        ("=x\0", ValueError),
    ],
)
def test_parse_env0(output, variables):
    if variables is ValueError:
        with pytest.raises(ValueError):
            parse_env0(output)
    else:
        assert parse_env0(output) == variables


def test_the_environment_commands_see(faced):
    variables = faced.environ().variables()
    assert variables["HOME"] == faced.environment().get("HOME")
    assert "PATH" in variables


def test_env_failing_carries_notes(faced_front, stub_tools):
    stub_tools("env", "", "env: invalid option -- '0'\n", 125)
    with pytest.raises(OSError) as failed:
        faced_front.environ().variables()
    assert str(failed.value) == "env could not list the environment"
    assert failed.value.__notes__[1:] == ["command: env -0", "exit status: 125", "stderr: env: invalid option -- '0'"]


# -- ProcessTable ---------------------------------------------------------------------

PS = (
    "    PID    PPID COMMAND  %CPU                     STARTED COMMAND\n"
    "      1       0 systemd   0.0 Mon Dec 14 03:00:00 2026 /sbin/init splash\n"
    "    812       1 sshd      1.5 Mon Dec 14 03:00:02 2026 sshd: /usr/sbin/sshd -D [listener] 0 of 10-100\n"
)


@pytest.mark.parametrize(
    "output, fields, records",
    [
        (PS, ["pid", "ppid", "comm", "pcpu"],
         [{"pid": 1, "ppid": 0, "comm": "systemd", "pcpu": 0.0, "lstart": "Mon Dec 14 03:00:00 2026",
           "args": "/sbin/init splash"},
          {"pid": 812, "ppid": 1, "comm": "sshd", "pcpu": 1.5, "lstart": "Mon Dec 14 03:00:02 2026",
           "args": "sshd: /usr/sbin/sshd -D [listener] 0 of 10-100"}]),
        ("  PID STARTED COMMAND\n", ["pid"], []),
        ("", ["pid"], []),
        ("  PID STARTED COMMAND\n    1 Mon Dec 14\n", ["pid"], ValueError),
    ],
)
def test_parse_ps(output, fields, records):
    if records is ValueError:
        with pytest.raises(ValueError):
            parse_ps(output, fields)
    else:
        assert parse_ps(output, fields) == records


@pytest.mark.parametrize(
    "fields, option",
    [(["pid", "comm"], "pid:50,comm:50,lstart,args"), ([], "lstart,args"), (["args", "user"], "user:50,lstart,args"),
     (["pid,ppid"], ValueError), (["%cpu"], ValueError), ([""], ValueError)],
)
def test_format_option(fields, option):
    if option is ValueError:
        with pytest.raises(ValueError):
            format_option(fields)
    else:
        assert format_option(fields) == option


def test_this_process_in_the_real_table(faced):
    table = faced.process_table()
    me = [r for r in table.records(["pid", "ppid", "user"]) if r["pid"] == os.getpid()]
    assert [(r["ppid"], type(r["user"])) for r in me] == [(os.getppid(), str)]
    record = table.record(os.getpid(), ["ppid", "args"])
    assert record["ppid"] == os.getppid() and record["lstart"] == me[0]["lstart"]
    assert table.record(2**22 + 12345, ["comm"]) is None  # above pid_max's ceiling: no process


@pytest.fixture(params=[False, True], ids=["blocking", "awaitable"])
def faced_container(request, container):
    return FacedHost(quorvane.connect(container.string()), request.param)


def test_the_first_process_of_the_container(faced_container):
    first = faced_container.process_table().record(1, ["ppid", "comm", "euid"])
    assert (first["ppid"], first["comm"], first["euid"], first["args"]) == (0, "sleep", 0, "sleep infinity")


def test_ps_refusing_a_field_is_an_error(faced_front):
    with pytest.raises(OSError) as failed:
        faced_front.process_table().record(1, ["qvnosuchfield"])
    assert str(failed.value) == "ps failed for pid 1"
    assert "qvnosuchfield" in failed.value.__notes__[-1]
    with pytest.raises(OSError, match="^ps could not list the processes"):
        faced_front.process_table().records(["qvnosuchfield"])


@pytest.mark.parametrize("pid", [0, -1, True, "1", 1.0])
def test_a_pid_is_a_positive_int(faced_front, pid):
    with pytest.raises(ValueError):
        faced_front.process_table().record(pid, ["comm"])
