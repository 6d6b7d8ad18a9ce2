"""The command log: every command that runs, through the native module or the
front door, on either face, is a DEBUG record of the "quorvane" logger (host,
command line, exit status, duration); "quorvane.wire" adds the first bytes of
its output. Nothing is kept while the level is off."""

import asyncio
import logging
import re

import pytest

import _quorvane
import quorvane

LINE = re.compile(r"^(?P<host>\S+): (?P<command>.*) -> (?P<outcome>exit -?\d+|failed: .*) in \d+\.\d{3} s$", re.S)


def commands(caplog, name="quorvane"):
    return [LINE.match(record.getMessage()).groupdict() for record in caplog.records
            if record.name == name]


def test_commands_of_both_layers_and_faces_are_logged(caplog):
    caplog.set_level(logging.DEBUG, logger="quorvane")
    native = _quorvane.Host._from_config("local://")
    host = quorvane.connect()
    native.run("echo", "a b")
    host.file("/etc/passwd").mode()
    with pytest.raises(OSError):
        host.run("qv-no-such-program")

    async def awaited():
        await host.a.check_output("sh", "-c", "echo out; echo err >&2")

    asyncio.run(awaited())
    assert commands(caplog) == [
        {"host": "local://", "command": "echo 'a b'", "outcome": "exit 0"},
        {"host": "local://", "command": "stat -Lc '%a' /etc/passwd", "outcome": "exit 0"},
        {"host": "local://", "command": "qv-no-such-program",
         "outcome": "failed: No such file or directory (os error 2)"},
        {"host": "local://", "command": "sh -c 'echo out; echo err >&2'", "outcome": "exit 0"},
    ]
    wire = [record.getMessage() for record in caplog.records if record.name == "quorvane.wire"]
    assert wire == [
        "local://: echo 'a b' stdout: b'a b\\n'",
        "local://: stat -Lc '%a' /etc/passwd stdout: b'644\\n'",
        "local://: sh -c 'echo out; echo err >&2' stdout: b'out\\n'",
        "local://: sh -c 'echo out; echo err >&2' stderr: b'err\\n'",
    ]


def test_over_ssh_the_host_is_named(caplog, sshd):
    caplog.set_level(logging.INFO, logger="quorvane.wire")
    caplog.set_level(logging.DEBUG, logger="quorvane")
    host = quorvane.connect(f"ssh://{sshd.alias('log')}", sshd.client_config)
    host.run("sh", "-c", "exit 3")
    assert commands(caplog) == [{"host": f"ssh://{sshd.alias('log')}", "command": "sh -c 'exit 3'",
                                 "outcome": "exit 3"}]
    assert not [record for record in caplog.records if record.name == "quorvane.wire"]


def test_nothing_is_kept_while_the_level_is_off(caplog):
    host = quorvane.connect()
    caplog.set_level(logging.INFO, logger="quorvane")
    host.run("echo", "unseen")
    caplog.set_level(logging.DEBUG, logger="quorvane")
    host.run("echo", "seen")
    assert [entry["command"] for entry in commands(caplog)] == ["echo seen"]
