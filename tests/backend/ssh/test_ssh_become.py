"""Privilege over SSH against the real sudo and su of a test server whose
namespace holds made-up accounts (tests/become_accounts.py): one that may do
anything without a password, one that must give it, one that may do nothing.
The password travels on standard input through both ways into the master
(an `ssh` client's stdin, and the descriptor handed to the master)."""

import asyncio
import shlex

import pytest
from become_accounts import NOPASS, NORIGHTS, PASSWORD, USERS, WITHPASS, Accounts, missing_tools
from processes import kill_all, processes_with, unique_duration, wait_for
from sshd import accounts_prelude, start_sshd, stop_with_connections

import quorvane

MODES = ["direct", "client"]
# Long enough for any real refusal; a method that waited for a password
# would end as a TimeoutError instead of a PermissionError.
BOUND = 20


@pytest.fixture(scope="module")
def server(tmp_path_factory, ssh_keys, ssh_state_dir):
    reason = missing_tools()
    if reason:
        pytest.skip(reason)
    root = tmp_path_factory.mktemp("sshd-become")
    accounts = Accounts.make(root / "accounts")
    prelude, config = accounts_prelude(root, ssh_keys, {user: "/bin/dash" for user in USERS},
                                       accounts.hashes)
    prelude += f" && mount --bind {shlex.quote(str(accounts.sudoers))} /etc/sudoers"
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
        (WITHPASS, "wrong-pw-93b", "incorrect password attempt"),
        (NORIGHTS, PASSWORD, "is not in the sudoers file"),
    ],
    ids=["no-password", "wrong-password", "no-rights"],
)
def test_sudo_refusals_are_permission_errors(server, mode, user, password, said):
    host = connect(server, user, mode, quorvane.Become(password=password))
    for call in (lambda: host.run("true"), lambda: host.file("/etc/shadow").content()):
        with pytest.raises(PermissionError) as refused:
            call()
        text = "\n".join([str(refused.value), *refused.value.__notes__])
        assert str(refused.value).startswith(f"sudo refused to run the command as root on ssh://{user}@")
        assert said in text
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
