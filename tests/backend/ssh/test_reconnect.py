"""A host whose master died: the next commands share one new master (or its
failed connect, with a note), on both faces and in both mux modes; a command
that was running on the dead master, or whose output it had not all passed
on, fails and is never sent again."""

import asyncio
import os
import signal
import threading
from pathlib import Path

import pytest

import _quorvane
import quorvane
from processes import (exited, kill_all, master_pid, processes_with, unique_duration, until,
                       wait_for)
from sshd import start_sshd

MODES = ["client", "direct"]
FACES = ["blocking", "awaitable"]

# Commands sent at once to a host whose master has died.
AT_ONCE = 6

# Writes every ssh call's arguments down, a line each, then runs the real
# one. A master starts a second late, so that every command sent at once
# finds its connect still going on.
RECORDER = """#!/bin/sh
echo "$*" >> {log}
if [ "$1" = -E ]; then sleep 1; fi
exec /usr/bin/ssh "$@"
"""


class MasterStarts:
    """The masters started since the recorder went on PATH (a master's call
    starts with -E, any other with -S)."""

    def __init__(self, log: Path):
        self.log = log

    def argvs(self) -> list[list[str]]:
        lines = self.log.read_text().splitlines() if self.log.exists() else []
        return [line.split() for line in lines if line.startswith("-E ")]

    def __call__(self) -> int:
        return len(self.argvs())


@pytest.fixture
def server(tmp_path_factory, ssh_keys, ssh_state_dir):
    """A test server of this test alone: it is stopped and started again."""
    server = start_sshd(tmp_path_factory.mktemp("sshd-restart"), ssh_keys)
    yield server
    server.stop_with_connections()


@pytest.fixture
def master_starts(tmp_path, monkeypatch):
    """The masters the test has started so far, its first open included (an
    `ssh` first on PATH records its calls)."""
    log = tmp_path / "ssh-calls"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "ssh").write_text(RECORDER.format(log=log))
    (bin_dir / "ssh").chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    return MasterStarts(log)


def open_host(server, name: str, mux: str, state: Path):
    """The host and the control directory of its master."""
    before = control_dirs(state)
    host = _quorvane.Host._from_config(f"ssh://{server.alias(name)}", str(server.client_config),
                                       mux=mux)
    [directory] = control_dirs(state) - before
    return host, directory


def control_dirs(state: Path) -> set[Path]:
    return set(state.glob(".ssh-connection*"))


def kill_master(directory: Path) -> None:
    """Kills the master by the pid it reports, and waits until it is gone
    (it is a daemon: nothing here reaps it)."""
    pid = master_pid(directory / "master")
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: exited(pid), "the master to die")


def jobs() -> list:
    """Commands and probe calls, each a function of a host of either face."""
    calls = [lambda h, i=i: h.run("sh", "-c", 'echo "$0"', str(i)) for i in range(AT_ONCE - 2)]
    calls += [lambda h: h.file("/etc/passwd").exists(), lambda h: h.user().name()]
    return calls


def expected_answers(user: str) -> list:
    return [f"{i}\n" for i in range(AT_ONCE - 2)] + [True, user]


def plain(answer):
    return answer.stdout if hasattr(answer, "stdout") else answer


def all_at_once(host, face: str, calls: list) -> list:
    """Each call's answer, or the exception it raised, all started together:
    from threads of their own on the blocking face, as one gather on the
    awaitable one."""
    if face == "awaitable":
        async def gather():
            return await asyncio.gather(*(call(host.a) for call in calls), return_exceptions=True)
        return [plain(answer) for answer in asyncio.run(gather())]
    answers: list = [None] * len(calls)
    start = threading.Barrier(len(calls))

    def ask(i):
        start.wait()
        try:
            answers[i] = plain(calls[i](host))
        except BaseException as error:  # compared below, not lost in the thread
            answers[i] = error

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(len(calls))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return answers


@pytest.mark.parametrize("face", FACES)
@pytest.mark.parametrize("mux", MODES)
def test_commands_after_the_master_died_share_one_new_master(server, ssh_state_dir, master_starts,
                                                             mux, face):
    host, directory = open_host(server, f"died-{mux}-{face}", mux, ssh_state_dir)
    assert host.run("true").rc == 0
    kill_master(directory)
    before = control_dirs(ssh_state_dir)
    answers = all_at_once(host, face, jobs())
    assert answers == expected_answers(server.user)
    assert master_starts() == 2
    # The new master has a directory of its own; the dead one's goes.
    [fresh] = control_dirs(ssh_state_dir) - before
    assert (fresh / "master").is_socket()
    wait_for(lambda: not directory.exists(), "the dead master's directory to go")
    # Later commands use the new master.
    assert host.run("echo", "again").stdout == "again\n"
    assert master_starts() == 2


@pytest.mark.parametrize("face", FACES)
@pytest.mark.parametrize("mux", MODES)
def test_a_server_gone_fails_the_reconnect_once_and_a_restarted_one_is_reached(
        server, ssh_state_dir, master_starts, mux, face):
    name = f"restart-{mux}-{face}"
    host, directory = open_host(server, name, mux, ssh_state_dir)
    pid = master_pid(directory / "master")
    server.stop_with_connections()
    # Its connection gone, the master ends by itself.
    wait_for(lambda: exited(pid), "the master to end with its connection")
    answers = all_at_once(host, face, jobs())
    alias = server.alias(name)
    for answer in answers:
        assert isinstance(answer, ConnectionError), answer
        assert str(answer) == f"SSH connect to {alias} failed: failed to connect to the remote host"
        notes = answer.__notes__
        assert notes[0] == f"host: ssh://{alias}"
        assert notes[1].startswith("command: ssh -E ")
        assert notes[2] == "exit status: 255"
        assert "Connection refused" in notes[3]
        assert notes[-1] == f"the master connection to {alias} had died; reconnecting failed"
    # One connect, whose failure every waiting command shared.
    assert master_starts() == 2
    server.restart()
    # A later command tries again, and the machine is back.
    assert all_at_once(host, face, jobs()) == expected_answers(server.user)
    assert master_starts() == 3
    wait_for(lambda: not directory.exists(), "the dead master's directory to go")


# When the master dies under a command: while its program runs, or after
# its shell exited (the exit status relayed) while a child of the shell still
# holds the output open. The shell writes its pid to the file "$0"; the
# child sleeps for weeks ("$1"), so the output is never complete first.
# Only the latter has an exit status, so only it needs the note that says
# why the run failed all the same.
CUTS = {
    "while-running": ('echo start; echo $$ >> "$0"; exec sleep "$1"', False),
    "after-the-exit-status": ('echo start; sleep "$1" & echo $$ >> "$0"', True),
}
CUT_NOTE = "the master connection died before the command's output was complete"


@pytest.mark.parametrize("cut", CUTS)
@pytest.mark.parametrize("mux", MODES)
def test_a_command_cut_by_the_master_dying_fails_and_is_not_sent_again(
        server, ssh_state_dir, master_starts, tmp_path, mux, cut):
    script, after_exit = CUTS[cut]
    host, directory = open_host(server, f"{cut}-{mux}", mux, ssh_state_dir)
    ran = tmp_path / "ran"
    duration = unique_duration()

    def shell_pid():
        text = ran.read_text() if ran.exists() else ""
        return int(text) if text.endswith("\n") else None

    async def scenario():
        running = asyncio.ensure_future(host.a.run("sh", "-c", script, str(ran), duration))
        while shell_pid() is None:
            assert not running.done(), running
            await asyncio.sleep(0.02)
        if after_exit:
            await until(lambda: exited(shell_pid()), "the command's shell to exit")
            # Time for its exit status to travel sshd, master, us: a few
            # messages over loopback, far within this.
            await asyncio.sleep(0.3)
        kill_master(directory)
        with pytest.raises(OSError) as info:
            await running
        return info.value

    try:
        error = asyncio.run(scenario())
    finally:
        kill_all(processes_with(duration, "sleep"))
    assert not isinstance(error, ConnectionError)
    assert str(error) == "SSH command failed: the remote process has terminated"
    assert (CUT_NOTE in error.__notes__) == after_exit
    assert master_starts() == 1
    # The next command goes to a new master; the one that was cut never ran
    # again.
    assert host.run("echo", "next").stdout == "next\n"
    assert master_starts() == 2
    assert len(ran.read_text().splitlines()) == 1


def test_the_front_door_reconnects_with_its_generated_configuration(server, ssh_state_dir,
                                                                    master_starts):
    before = control_dirs(ssh_state_dir)
    host = quorvane.connect(f"ssh://{server.alias('front-door')}", server.client_config,
                            connect_timeout=7)
    [directory] = control_dirs(ssh_state_dir) - before
    kill_master(directory)
    assert host.check_output("echo", "back") == "back"
    first, second = master_starts.argvs()
    # The same configuration file, so the same ConnectTimeout.
    config = first[first.index("-F") + 1]
    assert second[second.index("-F") + 1] == config
    assert "ConnectTimeout 7" in Path(config).read_text().splitlines()
