"""Direct commands under each login shell an account may have (bash, dash,
busybox ash, zsh): the process-group report leaves results exactly those of
an `ssh` client, and a cancel stops the remote program under every one of
them, a program that ignores TERM included."""

import asyncio
import os
import signal
import uuid

import pytest

import _quorvane
from processes import processes_with, until
from sshd import LOGIN_SHELLS

SHELLS = list(LOGIN_SHELLS)


@pytest.fixture(scope="module")
def shell_hosts(sshd_login_shells):
    """shell -> {mux: host}, logged in as that shell's account."""
    server, users = sshd_login_shells

    def open_as(shell, mux):
        target = f"ssh://{users[shell]}@{server.alias(f'{shell}-{mux}')}"
        return _quorvane.Host._from_config(target, str(server.client_config), mux=mux)

    return {shell: {mux: open_as(shell, mux) for mux in ("client", "direct")} for shell in SHELLS}


def outcome(host, argv):
    try:
        result = host.run(*argv)
    except OSError as error:
        return type(error), str(error), error.__notes__[1:]
    return result.rc, result.stdout, result.stderr


# Where shells differ: who runs the program (in place, or forked, which
# dash does), how a death by signal, a missing program or a builtin's
# failure shows.
CASES = {
    "exit-status": ["sh", "-c", "echo out; echo err >&2; exit 3"],
    "signal": ["sh", "-c", "echo before; kill -9 $$"],
    "not-found": ["/no/such/program"],
    "builtin": ["command", "-v", "sh"],
    "builtin-fails": ["cd", "/no/such/dir"],
    "words": ["printf", "[%s]", "a b", "it's", "$HOME", "*", "", "!x", "-n"],
    "login-name": ["id", "-un"],
    "fake-report": ["sh", "-c", "printf 'qv-pgid-0000000000000000:42 \\n' >&2; echo x >&2"],
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
@pytest.mark.parametrize("shell", SHELLS)
def test_direct_results_are_the_clients_under_every_shell(shell_hosts, shell, case):
    hosts = shell_hosts[shell]
    # Three times: a host's first command reports its group in one form,
    # later ones in the form its shell was found to allow.
    client, direct = ([outcome(hosts[mux], case) for _ in range(3)] for mux in ("client", "direct"))
    assert direct == client


PROGRAMS = {
    "sleep": lambda marker: ["sleep", marker],
    "shell-and-sleep": lambda marker: ["sh", "-c", 'sleep "$0"; :', marker],
    "ignores-term": lambda marker: ["sh", "-c", 'trap "" TERM; sleep "$0"; :', marker],
}


@pytest.mark.asyncio
@pytest.mark.parametrize("program", PROGRAMS.values(), ids=PROGRAMS.keys())
@pytest.mark.parametrize("shell", SHELLS)
async def test_a_cancel_stops_the_remote_program_under_every_shell(shell_hosts, shell, program):
    host = shell_hosts[shell]["direct"]
    # A duration no other process has in its argv, and the shell's $0.
    marker = f"4{uuid.uuid4().int % 10**6:06d}.5"
    running = lambda: processes_with(marker, "sleep") + processes_with(marker, "sh")
    future = host.a.run(*program(marker))
    try:
        await until(lambda: processes_with(marker, "sleep"), "the remote sleep")
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await future
        await until(lambda: not running(), "the remote program to be stopped")
    finally:
        for pid in running():  # a failure leaves nothing behind for days
            os.kill(pid, signal.SIGKILL)
    assert outcome(host, CASES["exit-status"]) == (3, "out\n", "err\n")
