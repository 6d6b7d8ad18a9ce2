"""Privilege over SSH against the real sudo and su of a test server whose
namespace holds made-up accounts (tests/become_accounts.py): one that may do
anything without a password, one that must give it, one that may do nothing,
and two with bash and rc files that print things. The password travels on
standard input through both ways into the master (an `ssh` client's stdin,
and the descriptor handed to the master), when sudo asks for it; and what
the other processes of the login account can read of it is tried."""

import asyncio
import re
import shlex
import threading

import pytest
from become_accounts import (NOPASS, NORIGHTS, PASSWORD, SUDOERS, USERS, WITHPASS, Accounts, missing_tools,
                             write)
from processes import give_up_and_expect_gone, kill_all, processes_with, unique_duration, wait_for
from sshd import ACCOUNTS_DIR, accounts_prelude, start_sshd, stop_with_connections

import quorvane

MODES = ["direct", "client"]
# Long enough for any real refusal; a method that waited for a password
# would end as a TimeoutError instead of a PermissionError.
BOUND = 20

# bash logins whose ~/.bashrc (which bash reads for every command sshd
# starts) prints on both streams: one may do anything without a password;
# the other may not, and its rc file prints lines like the wrapper's.
GREETER, FORGER = "qv-greeter", "qv-forger"
RC_FILES = {
    GREETER: "echo 'Welcome to the test server'; echo 'motd' >&2\n",
    FORGER: "echo quorvane-became; echo quorvane-became-0123456789abcdef0123456789abcdef; "
            "echo quorvane-became >&2\n",
}


@pytest.fixture(scope="module")
def server(tmp_path_factory, ssh_keys, ssh_state_dir):
    reason = missing_tools()
    if reason:
        pytest.skip(reason)
    root = tmp_path_factory.mktemp("sshd-become")
    accounts = Accounts.make(root / "accounts")
    sudoers = write(root / "sudoers", SUDOERS + f"{GREETER} ALL=(ALL:ALL) NOPASSWD: ALL\n"
                    f"{FORGER} ALL=(ALL:ALL) ALL\n", 0o440)
    shells = {user: "/bin/dash" for user in USERS} | {GREETER: "/bin/bash", FORGER: "/bin/bash"}
    prelude, config = accounts_prelude(root, ssh_keys, shells,
                                       {**accounts.hashes, FORGER: accounts.hashes[WITHPASS]})
    for user, text in RC_FILES.items():
        prelude += f" && printf %s {shlex.quote(text)} > {ACCOUNTS_DIR}/{user}/.bashrc"
    prelude += f" && mount --bind {shlex.quote(str(sudoers))} /etc/sudoers"
    running = start_sshd(root, ssh_keys, extra=config, prelude=prelude)
    yield running
    stop_with_connections(running)


def connect(server, user: str, mode: str, become=None) -> quorvane.Host:
    return quorvane.connect(f"ssh://{user}@{server.alias('become-' + mode)}", server.client_config,
                            mux=mode, command_timeout=BOUND, become=become)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(("user", "password"), [(NOPASS, None), (WITHPASS, PASSWORD), (NOPASS, PASSWORD)])
def test_sudo_reads_what_only_root_may(server, mode, user, password):
    plain = connect(server, user, mode)
    host = connect(server, user, mode, quorvane.Become(password=password))
    with pytest.raises(OSError):
        plain.file("/etc/shadow").content()
    assert f"{WITHPASS}:" in host.file("/etc/shadow").content()
    assert (host.user().name(), plain.user().name()) == ("root", user)
    with plain.sudo(password=password):
        assert plain.check_output("id", "-u") == "0"
    # Whether sudo read the password or left it unread, the program reads
    # the null device.
    assert host.run("cat").stdout == ""


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    ("user", "password", "said"),
    [
        (WITHPASS, None, "a password is required"),
        # One attempt only, however long the password (up to what sudo
        # reads at once), and named for what it is.
        (WITHPASS, "wrong-pw-93b", ": incorrect password\n.*sudo: 1 incorrect password attempt"),
        (WITHPASS, "w" * 1022, ": incorrect password\n.*sudo: 1 incorrect password attempt"),
        (NORIGHTS, PASSWORD, "is not in the sudoers file"),
    ],
    ids=["no-password", "wrong-password", "longest-wrong-password", "no-rights"],
)
def test_sudo_refusals_are_permission_errors(server, mode, user, password, said):
    host = connect(server, user, mode, quorvane.Become(password=password))
    for call in (lambda: host.run("true"), lambda: host.file("/etc/shadow").content()):
        with pytest.raises(PermissionError) as refused:
            call()
        text = "\n".join([str(refused.value), *refused.value.__notes__])
        assert str(refused.value).startswith(f"sudo refused to run the command as root on ssh://{user}@")
        assert re.search(said, text, re.S), text
        assert (password or PASSWORD) not in text


@pytest.mark.parametrize("mode", MODES)
def test_su_without_a_password(server, mode):
    as_root = connect(server, server.user, mode, quorvane.Become("su", NOPASS))
    assert as_root.check_output("id", "-un") == NOPASS
    assert as_root.user().name() == NOPASS
    refused = connect(server, NORIGHTS, mode, quorvane.Become("su", "root"))
    with pytest.raises(PermissionError, match="^su refused to run the command as root on ssh://"):
        refused.check_output("id", "-un")


def test_concurrent_commands_each_get_their_password_and_a_timeout_stops_the_program(server):
    host = connect(server, WITHPASS, "direct", quorvane.Become(password=PASSWORD))

    async def many():
        return await asyncio.gather(*(host.a.check_output("id", "-u") for _ in range(12)))

    assert asyncio.run(many()) == ["0"] * 12
    duration = unique_duration()
    try:
        with pytest.raises(TimeoutError):
            host.run("sleep", duration, timeout=1)
        # The stop reaches the program, root's, through sudo, which passes
        # the signal on.
        wait_for(lambda: not processes_with(duration, "sleep"), "the program under sudo to stop")
    finally:
        kill_all(processes_with(duration, "sleep"))


# Run by the login user while commands under sudo run: every pipe any
# process shows under /proc/*/fd that this account may open is read, without
# waiting, for as long as the commands run; what was read is printed in hex.
# A pipe of its own, holding a canary, shows that such reading works.
SNOOP = r"""
import glob, os, subprocess, sys, time
canary = subprocess.Popen(["sleep", "30"], stdin=subprocess.PIPE)
canary.stdin.write(b"canary-5d1\n"); canary.stdin.flush()
stop = time.monotonic() + float(sys.argv[1]); seen = b""
while time.monotonic() < stop:
    for path in glob.glob("/proc/[0-9]*/fd/*"):
        try:
            if not os.readlink(path).startswith("pipe:"): continue
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            seen += os.read(fd, 65536)
        except OSError:
            pass
        os.close(fd)
canary.kill()
print(seen.hex())
"""


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("user", [NOPASS, WITHPASS])
def test_no_process_of_the_login_user_nor_the_program_ever_reads_the_password(server, mode, user):
    host = connect(server, user, mode, quorvane.Become(password=PASSWORD))
    snooper = connect(server, user, mode)
    found = {}
    snooping = threading.Thread(target=lambda: found.update(
        text=bytes.fromhex(snooper.check_output("python3", "-c", SNOOP, "6"))))
    snooping.start()
    try:
        for _ in range(12):
            # The program (root, so it may) reads what its parent sudo was
            # given on standard input, until it is stopped.
            run = host.run("sh", "-c", "timeout 0.2 cat /proc/$PPID/fd/0; id -u")
            assert (run.rc, run.stdout) == (0, "0\n")
    finally:
        snooping.join()
    assert b"canary-5d1" in found["text"]
    assert PASSWORD.encode() not in found["text"]


@pytest.mark.parametrize("mode", MODES)
def test_rc_file_chatter_is_neither_a_refusal_nor_output(server, mode):
    host = connect(server, GREETER, mode, quorvane.Become())
    assert host.user().name() == "root"
    result = host.run("sh", "-c", "echo out; echo err >&2; exit 3")
    assert (result.rc, result.stdout, result.stderr) == (3, "out\n", "err\n")
    assert host.file("/etc/shadow").exists()
    # Its plain commands still show what the rc file printed: only the
    # privilege wrapper drops it.
    assert connect(server, GREETER, mode).run("true").stdout == "Welcome to the test server\n"


@pytest.mark.parametrize("mode", MODES)
def test_an_rc_file_printing_lines_like_the_wrappers_does_not_hide_a_refusal(server, mode):
    host = connect(server, FORGER, mode, quorvane.Become())
    for call in (host.user().name, host.file("/etc/shadow").exists, lambda: host.run("true")):
        with pytest.raises(PermissionError, match="a password is required"):
            call()


# Programs of root's that a stop must reach: one that forks (the shell and
# two sleeps), and one that ignores TERM (so it takes the KILL that follows).
STUBBORN = {
    "forking": "sleep {0} & sleep {0} & wait",
    "ignoring-term": "trap '' TERM; sleep {0}",
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("program", STUBBORN)
@pytest.mark.parametrize("stop", ["timeout", "cancel"])
def test_a_timeout_or_cancel_leaves_nothing_running_as_root(server, mode, program, stop):
    host = connect(server, WITHPASS, mode, quorvane.Become(password=PASSWORD))
    sleeps = STUBBORN[program].count("sleep {0}")
    give_up_and_expect_gone(host, STUBBORN[program], stop, timeout=1, sleeps=sleeps)
