"""The SSH backend against a real sshd: the ssh command lines, quoting through
a real remote shell, exit statuses, connect failures, control directories and
commands queued on one master."""

import asyncio
import os
import re
import shlex
import signal
import stat
import time
import uuid
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _quorvane
from helpers_scripts import run_script
from processes import exited, master_pid, ssh_clients_with, until
from sshd import free_port

CONNECT_FAILED = "failed to connect to the remote host"
MASTER_PREFIX = ["-M", "-f", "-N", "-o", "ControlPersist=yes", "-o", "BatchMode=yes",
                 "-o", "StrictHostKeyChecking=accept-new"]
CONTROL_DIR_NAME = re.compile(r"\.ssh-connection[A-Za-z0-9]{6}")

STUB = """#!/bin/sh
# Records every call, then acts as QV_STUB_MODE says.
printf '%s\\0' "$#" "$@" >> "$QV_STUB_LOG"
case "$QV_STUB_MODE" in
  fail)
    if [ "$1" = -E ]; then
      for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo "stub log line $i" >> "$2"; done
    fi
    echo "stub refuses" >&2
    exit 255 ;;
  signal) kill -9 $$ ;;
esac
exec /usr/bin/ssh "$@"
"""


class StubSsh:
    """An `ssh` first on PATH that records each argument list."""

    def __init__(self, root: Path, monkeypatch):
        self.log = root / "calls"
        self._monkeypatch = monkeypatch
        bin_dir = root / "bin"
        bin_dir.mkdir()
        (bin_dir / "ssh").write_text(STUB)
        (bin_dir / "ssh").chmod(0o755)
        monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
        monkeypatch.setenv("QV_STUB_LOG", str(self.log))
        self.mode("pass")

    def mode(self, mode: str) -> None:
        self._monkeypatch.setenv("QV_STUB_MODE", mode)

    def calls(self) -> list[list[str]]:
        if not self.log.exists():
            return []
        words = self.log.read_bytes().split(b"\0")[:-1]
        calls = []
        while words:
            count = int(words[0])
            calls.append([w.decode() for w in words[1:1 + count]])
            words = words[1 + count:]
        return calls


@pytest.fixture
def stub_ssh(tmp_path, monkeypatch):
    return StubSsh(tmp_path, monkeypatch)


@pytest.fixture
def open_ssh(sshd):
    """Opens a host on the test server; each distinct name is its own master."""
    def open_host(name: str, connection_string: str | None = None):
        target = connection_string or f"ssh://{sshd.alias(name)}"
        return _quorvane.Host._from_config(target, str(sshd.client_config))
    return open_host


@pytest.fixture(scope="module")
def ssh_host(sshd):
    return _quorvane.Host._from_config(f"ssh://{sshd.alias('shared')}", str(sshd.client_config))


def control_dirs(state: Path) -> set[Path]:
    return set(state.glob(".ssh-connection*"))


def control_dir_of(argv: list[str]) -> Path:
    directory = Path(argv[1]).parent
    assert argv[:4] == ["-E", f"{directory}/log", "-S", f"{directory}/master"]
    return directory


# ---------------------------------------------------------------------------
# Command lines.

@pytest.mark.parametrize(
    "connection_string, config, connects, tail",
    [
        ("ssh://{alias}", True, True, ["-F", "{config}", "--", "{alias}"]),
        ("ssh://{user}@{alias}:{port}", True, True,
         ["-p", "{port}", "-l", "{user}", "-F", "{config}", "--", "{alias}"]),
        ("ssh://{alias}:+0{port}", True, True, ["-p", "{port}", "-F", "{config}", "--", "{alias}"]),
        ("ssh://@{alias}", True, False, ["-l", "", "-F", "{config}", "--", "{alias}"]),
        ("ssh://someone@far.invalid:2222", False, False,
         ["-p", "2222", "-l", "someone", "--", "far.invalid"]),
    ],
    ids=["config-only", "user-port-config", "port-normalised", "empty-user", "no-config"],
)
def test_master_command_line(sshd, ssh_state_dir, stub_ssh, connection_string, config, connects,
                             tail):
    alias = sshd.alias(f"argv-{uuid.uuid4().hex[:8]}")
    fill = dict(alias=alias, port=sshd.port, user=sshd.user, config=sshd.client_config)
    target = connection_string.format(**fill)
    before = control_dirs(ssh_state_dir)
    # Cases that must not reach a real server (or ~/.ssh) stop in the stub.
    stub_ssh.mode("pass" if connects else "fail")

    if connects:
        _quorvane.Host._from_config(target, str(sshd.client_config) if config else None)
    else:
        with pytest.raises(ConnectionError):
            _quorvane.Host._from_config(target, str(sshd.client_config) if config else None)

    argv, *after = stub_ssh.calls()
    directory = control_dir_of(argv)
    assert argv[4:] == MASTER_PREFIX + [word.format(**fill) for word in tail]
    # A master that started is asked its pid, to be sure of ending it at exit.
    assert after == ([["-S", f"{directory}/master", "-o", "BatchMode=yes", "-O", "check", "none"]]
                     if connects else [])
    assert directory.parent == ssh_state_dir
    assert CONTROL_DIR_NAME.fullmatch(directory.name)
    if connects:
        assert control_dirs(ssh_state_dir) - before == {directory}
        assert stat.S_IMODE(directory.stat().st_mode) == 0o700
        assert (directory / "master").is_socket()
    else:
        assert control_dirs(ssh_state_dir) == before


def test_command_line_of_a_command(open_ssh, stub_ssh):
    host = open_ssh("argv-command")
    directory = control_dir_of(stub_ssh.calls()[0])
    result = host.run("printf", "%s|", "a b", "it's")
    assert result.stdout == "a b|it's|"
    assert stub_ssh.calls()[2] == [
        "-S", f"{directory}/master", "-o", "BatchMode=yes", "-T", "-p", "9", "none", "--",
        "printf", "'%s|'", "'a b'", "'it'\\''s'",
    ]


# ---------------------------------------------------------------------------
# Quoting, through the remote login shell.

HARD_ARGS = ["", " ", "a b", "it's", "'", '"', "$HOME", "${x:-y}", "!", "a!b", "!!", "\\",
             "back\\slash\\", "new\nline", "\t", "*", "~", "-n", "--", "a;b|c&", "`id`", "$(id)",
             "日本語 ü", "'\"'\"'"]


def echo_back(host, args):
    return host.run("printf", "%s\\0", *args).stdout


@pytest.mark.parametrize("arg", HARD_ARGS)
def test_an_argument_reaches_the_remote_program_unchanged(ssh_host, arg):
    assert echo_back(ssh_host, [arg, "x"]) == f"{arg}\0x\0"


@settings(max_examples=60, deadline=None)
@given(st.lists(st.text(st.characters(blacklist_categories=["Cs"], blacklist_characters="\0")),
                min_size=1, max_size=4))
def test_any_arguments_round_trip(ssh_host, args):
    assert echo_back(ssh_host, args) == "".join(arg + "\0" for arg in args)


@pytest.mark.parametrize("mux", ["client", "direct"])
@pytest.mark.parametrize("word", [b"\xe9", b"caf\xe9 '\xff\xfe'", b"$(id)\x80"])
def test_bytes_words_and_output_cross_unchanged(sshd, mux, word):
    host = _quorvane.Host._from_config(f"ssh://{sshd.alias('bytes-' + mux)}", str(sshd.client_config), mux=mux)
    result = host.run("sh", "-c", b"printf '%s' \"$1\"; printf '%s' \"$1\" >&2", "sh", word)
    assert (result.stdout_bytes, result.stderr_bytes) == (word, word)


@pytest.mark.parametrize("program", ["A=1", "done", "if"])
def test_a_program_word_is_only_ever_a_program_name(ssh_host, local_host, program):
    # Bare, `A=1 echo hi` would run echo; `done` would be a syntax error.
    for host in (local_host, ssh_host):
        with pytest.raises(OSError):
            host.run(program, "echo", "hi")
    with pytest.raises(OSError) as info:
        ssh_host.run(program, "echo", "hi")
    assert info.value.__notes__[1:3] == [f"command: '{program}' echo hi", "exit status: 127"]


# ---------------------------------------------------------------------------
# Exit statuses.

@pytest.mark.parametrize(
    "script, rc",
    [("echo out; echo err >&2", 0), ("echo out; echo err >&2; exit 1", 1),
     ("echo out; echo err >&2; exit 254", 254)],
)
def test_other_statuses_are_results(ssh_host, script, rc):
    result = ssh_host.run("sh", "-c", script)
    assert (result.rc, result.stdout, result.stderr) == (rc, "out\n", "err\n")


@pytest.mark.parametrize(
    "argv, filler, status, stderr",
    [
        (["sh", "-c", "exit 127"], "the remote command could not be executed", 127, None),
        (["no-such-program"], "the remote command could not be executed", 127, "not found"),
        # The program is one word: its blank is not a separator.
        (["true x"], "the remote command could not be executed", 127, "not found"),
        (["sh", "-c", "echo out; exit 255"], "the remote process has terminated", 255, None),
        # The remote ssh reports no status for a process killed by a signal.
        (["sh", "-c", "kill -9 $$"], "the remote process has terminated", 255, None),
    ],
)
def test_127_and_255_are_errors(ssh_host, argv, filler, status, stderr):
    with pytest.raises(OSError) as info:
        ssh_host.run(*argv)
    assert type(info.value) is OSError
    assert str(info.value) == f"SSH command failed: {filler}"
    notes = info.value.__notes__
    assert notes[:3] == ["host: ssh://qv-shared", f"command: {shlex.join(argv)}",
                         f"exit status: {status}"]
    if stderr is None:
        assert notes[3:] == []
    else:
        [text] = notes[3:]
        assert text.startswith("stderr: ") and stderr in text


@pytest.mark.parametrize(
    "client, expected",
    [("signal", -1), ("fail", "the remote process has terminated"),
     ("missing", "the local ssh command could not be executed")],
)
def test_the_local_client_ending(open_ssh, sshd, stub_ssh, monkeypatch, tmp_path, client,
                                 expected):
    host = open_ssh(f"client-{client}")
    if client == "missing":
        monkeypatch.setenv("PATH", str(tmp_path / "bin-without-ssh"))
    else:
        stub_ssh.mode(client)
    if isinstance(expected, int):
        assert host.run("true").rc == expected
        return
    with pytest.raises(OSError) as info:
        host.run("true")
    assert str(info.value) == f"SSH command failed: {expected}"
    report = ["exit status: 255", "stderr: stub refuses"] if client == "fail" else []
    assert info.value.__notes__ == [f"host: ssh://{sshd.alias(f'client-{client}')}",
                                    "command: true"] + report


def test_a_dead_master_is_replaced_once(open_ssh, ssh_state_dir):
    before = control_dirs(ssh_state_dir)
    host = open_ssh("killed")
    [directory] = control_dirs(ssh_state_dir) - before
    pid = master_pid(directory / "master")
    os.kill(pid, signal.SIGKILL)
    # Its socket is closed once it has exited; nothing here may reap it.
    deadline = time.monotonic() + 30
    while not exited(pid):
        assert time.monotonic() < deadline, "the master did not die"
        time.sleep(0.01)
    # The first command opens a new master and the second uses it.
    assert [host.run("echo", str(i)).stdout for i in range(2)] == ["0\n", "1\n"]
    [fresh] = control_dirs(ssh_state_dir) - before - {directory}
    assert master_pid(fresh / "master") != pid


# ---------------------------------------------------------------------------
# Connecting.

@pytest.mark.parametrize(
    "connection_string, host, note",
    [
        ("ssh://root@127.0.0.1:{closed}", "127.0.0.1", "Connection refused"),
        ("ssh://no-such-host.invalid", "no-such-host.invalid", "Could not resolve hostname"),
        ("ssh://root@127.0.0.1:{password_port}", "127.0.0.1", "Permission denied"),
        ("ssh://{alias}", "{alias}", None),
    ],
    ids=["refused", "unknown-host", "password-only", "no-ssh-on-path"],
)
def test_connect_failures(sshd, sshd_password_only, ssh_state_dir, monkeypatch, tmp_path,
                          connection_string, host, note):
    fill = dict(closed=free_port(), password_port=sshd_password_only.port,
                alias=sshd.alias("unreachable"))
    if note is None:
        monkeypatch.setenv("PATH", str(tmp_path))
    target = connection_string.format(**fill)
    before = control_dirs(ssh_state_dir)
    for _ in range(2):  # nothing is cached: the second open tries again
        with pytest.raises(ConnectionError) as info:
            _quorvane.Host._from_config(target, str(sshd.client_config))
        assert str(info.value) == f"SSH connect to {host.format(**fill)} failed: {CONNECT_FAILED}"
        notes = info.value.__notes__
        assert notes[0] == f"host: {target}"
        assert notes[1].startswith("command: ssh -E ") and notes[1].endswith(" " + host.format(**fill))
        if note:  # ssh ran and said why
            assert notes[2] == "exit status: 255" and note in notes[3]
        else:
            assert notes[2:] == []
        assert control_dirs(ssh_state_dir) == before


def test_a_failed_open_notes_the_log_tail_and_is_retried(sshd, stub_ssh):
    target = f"ssh://{sshd.alias('retry')}"
    stub_ssh.mode("fail")
    with pytest.raises(ConnectionError) as info:
        _quorvane.Host._from_config(target, str(sshd.client_config))
    notes = info.value.__notes__
    assert notes[0] == f"host: {target}" and notes[2] == "exit status: 255"
    assert notes[3] == "stderr: " + "\n".join(f"stub log line {i}" for i in range(1, 13))
    stub_ssh.mode("pass")
    host = _quorvane.Host._from_config(target, str(sshd.client_config))
    assert host.run("echo", "up").stdout == "up\n"
    # Two masters started (the failed one and the retry), the check of the
    # second, then the command.
    assert [call[0] for call in stub_ssh.calls()] == ["-E", "-E", "-S", "-S"]


def test_cache_keys_are_exact_strings(open_ssh, sshd, ssh_state_dir):
    before = control_dirs(ssh_state_dir)
    plain = open_ssh("cache")
    with_port = open_ssh("cache", f"ssh://{sshd.alias('cache')}:{sshd.port}")
    again = open_ssh("cache")
    assert len(control_dirs(ssh_state_dir) - before) == 2
    assert [h.run("echo", "ok").stdout for h in (plain, with_port, again)] == ["ok\n"] * 3


# ---------------------------------------------------------------------------
# Where control directories go (fresh processes: the base is chosen once).

# Masters are closed when the interpreter exits, so a script reports the
# sockets it made while it still runs.
REPORT_SOCKETS = """
import pathlib
print(*sorted(pathlib.Path({root!r}).rglob(".ssh-connection*/master")), sep="\\n")
"""

OPEN_ONE = """
import os, _quorvane
_quorvane.Host._from_config("ssh://{alias}", {config!r}).run("true")
""" + REPORT_SOCKETS


@pytest.mark.parametrize(
    "environment, expected_parent",
    [
        ({"XDG_STATE_HOME": "relative/state"}, "cwd"),
        ({"XDG_STATE_HOME": ""}, "cwd"),
        ({"XDG_STATE_HOME": "{tmp}/xdg/deeper"}, "xdg/deeper"),
        ({"XDG_STATE_HOME": None}, "home/.local/state"),
    ],
    ids=["xdg-relative", "xdg-empty", "xdg-absolute-created", "home"],
)
def test_control_base_directory(sshd, short_tmp, environment, expected_parent):
    cwd, home = short_tmp / "cwd", short_tmp / "home"
    cwd.mkdir()
    home.mkdir()
    env = dict(os.environ, HOME=str(home))
    for name, value in environment.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value.format(tmp=short_tmp)
    done = run_script(OPEN_ONE.format(alias=sshd.alias("base"), config=str(sshd.client_config),
                                      root=str(short_tmp)), cwd=cwd, env=env)
    assert done.returncode == 0, done.stderr
    [sock] = map(Path, done.stdout.split())
    assert sock.parent.parent == (cwd if expected_parent == "cwd" else short_tmp / expected_parent)


ONCE_PER_PROCESS = """
import os, _quorvane
def open_host(name):
    return _quorvane.Host._from_config("ssh://" + name, {config!r})
os.environ["XDG_STATE_HOME"] = "/proc/qv-not-creatable"
try:
    open_host({first!r})
except ConnectionError as e:
    print(e)
os.environ["XDG_STATE_HOME"] = {first_base!r}
open_host({first!r}).run("true")
os.environ["XDG_STATE_HOME"] = {second_base!r}
open_host({second!r}).run("true")
""" + REPORT_SOCKETS


@pytest.mark.fresh_interpreter
def test_the_base_is_chosen_by_the_first_successful_connect(sshd, short_tmp):
    first, second = short_tmp / "first", short_tmp / "second"
    script = ONCE_PER_PROCESS.format(config=str(sshd.client_config), first=sshd.alias("once-1"),
                                     second=sshd.alias("once-2"), first_base=str(first),
                                     second_base=str(second), root=str(short_tmp))
    done = run_script(script)
    assert done.returncode == 0, done.stderr
    failure, *sockets = done.stdout.splitlines()
    assert failure == f"SSH connect to {sshd.alias('once-1')} failed: {CONNECT_FAILED}"
    assert [Path(s).parent.parent for s in sockets] == [first, first]
    assert not second.exists()


# ---------------------------------------------------------------------------
# Many commands on one master.

@pytest.mark.asyncio
async def test_fifty_concurrent_awaitable_commands_all_succeed(open_ssh):
    host = open_ssh("fifty").a
    results = await asyncio.gather(
        *(host.run("sh", "-c", 'sleep 0.1; echo "$0"', str(i)) for i in range(50)))
    assert [(r.rc, r.stdout) for r in results] == [(0, f"{i}\n") for i in range(50)]


@pytest.mark.asyncio
async def test_a_server_allowing_fewer_sessions_only_slows_commands(sshd_two_sessions):
    server = sshd_two_sessions
    host = _quorvane.Host._from_config(f"ssh://{server.alias('two')}", str(server.client_config))
    results = await asyncio.gather(
        *(host.a.run("sh", "-c", 'sleep 0.1; echo "$0"', str(i)) for i in range(12)))
    assert [(r.rc, r.stdout) for r in results] == [(0, f"{i}\n") for i in range(12)]


@pytest.mark.asyncio
async def test_cancelled_waiters_leave_the_queue(open_ssh, tmp_path):
    host = open_ssh("queue").a
    marker = f"qv-hold-{uuid.uuid4().hex}"
    holders = [host.run("sh", "-c", "sleep 3", marker) for _ in range(10)]
    await until(lambda: len(ssh_clients_with(marker)) == 10, "ten running clients")
    touched = [tmp_path / f"waiter-{i}" for i in range(5)]
    waiters = [host.run("touch", str(path)) for path in touched]
    await asyncio.sleep(0.2)  # let them reach the queue
    for waiter in waiters:
        waiter.cancel()
    assert [r.rc for r in await asyncio.gather(*holders)] == [0] * 10
    # Had a cancelled waiter kept its place or a channel, these would hang.
    after = await asyncio.wait_for(asyncio.gather(*(host.run("true") for _ in range(20))), 60)
    assert [r.rc for r in after] == [0] * 20
    assert [path for path in touched if path.exists()] == []


@pytest.mark.asyncio
async def test_a_cancelled_command_kills_its_client(open_ssh):
    host = open_ssh("kill-client").a
    marker = f"qv-kill-{uuid.uuid4().hex}"
    # Writes until its channel is gone, so it ends with the killed client.
    future = host.run("sh", "-c", "while echo; do sleep 0.1; done", marker)
    await until(lambda: len(ssh_clients_with(marker)) == 1, "the client")
    [pid] = ssh_clients_with(marker)
    future.cancel()
    # Gone from /proc: killed and also reaped (a zombie would stay listed).
    await until(lambda: not Path(f"/proc/{pid}").exists(), "the client to be killed and reaped")
    assert (await host.run("echo", "still usable")).stdout == "still usable\n"


@pytest.mark.asyncio
async def test_a_blocking_call_waits_its_turn_behind_awaitable_ones(open_ssh):
    host = open_ssh("mixed")
    marker = f"qv-mixed-{uuid.uuid4().hex}"
    futures = [host.a.run("sh", "-c", "sleep 0.3", marker) for _ in range(30)]
    await until(lambda: len(ssh_clients_with(marker)) == 10, "ten running clients")
    # Queued behind twenty awaitable commands, on its own thread's io_context.
    assert host.run("echo", "blocking").stdout == "blocking\n"
    assert [r.rc for r in await asyncio.gather(*futures)] == [0] * 30
