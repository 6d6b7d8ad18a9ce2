"""Privilege in a container, through real sudo, doas and su: the test image
run with this machine's /usr (read-only) and made-up accounts, sudoers and
doas.conf mounted over its /etc, reached on both ways in (the engine's
`exec -i`, and entering the namespaces with the password on the entry
program's standard input)."""

import pytest
from become_accounts import NOPASS, NORIGHTS, PASSWORD, USERS, WITHPASS, Accounts, missing_tools, write
from containers import GROUP, PASSWD, Container
from processes import give_up_and_expect_gone

import quorvane

PATHS = ["engine", "namespaces"]
BOUND = 20


@pytest.fixture(scope="module")
def box(tmp_path_factory, podman_image):
    reason = missing_tools()
    if reason:
        pytest.skip(reason)
    root = tmp_path_factory.mktemp("container-become")
    accounts = Accounts.make(root)
    ids = range(3000, 3000 + len(USERS))
    passwd = write(root / "passwd", PASSWD + "".join(
        f"{user}:x:{uid}:{uid}::/tmp:/bin/sh\n" for user, uid in zip(USERS, ids)), 0o644)
    group = write(root / "group", GROUP + "".join(f"{user}:x:{uid}:\n" for user, uid in zip(USERS, ids)),
                  0o644)
    shadow = write(root / "shadow", "root:*:19000:0:99999:7:::\n" + "".join(
        f"{user}:{accounts.hashes[user]}:19000:0:99999:7:::\n" for user in USERS), 0o600)
    mounts = {"/usr": "/usr", "/usr/lib/x86_64-linux-gnu": "/lib/x86_64-linux-gnu",
              "/etc/pam.d": "/etc/pam.d", "/etc/security": "/etc/security",
              "/etc/login.defs": "/etc/login.defs", str(passwd): "/etc/passwd",
              str(group): "/etc/group", str(shadow): "/etc/shadow",
              str(accounts.sudoers): "/etc/sudoers", str(accounts.doas_conf): "/etc/doas.conf"}
    options = [word for source, target in mounts.items() for word in ("-v", f"{source}:{target}:ro,suid")]
    running = Container(podman_image, *options)
    yield running
    running.remove()


def connect(box, user, path, become) -> quorvane.Host:
    return quorvane.connect(box.string(user, path), command_timeout=BOUND, become=become)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    ("user", "become"),
    [
        (NOPASS, quorvane.Become()),
        (WITHPASS, quorvane.Become(password=PASSWORD)),
        (NOPASS, quorvane.Become("doas")),
        (None, quorvane.Become("su", NOPASS)),
    ],
    ids=["sudo-nopasswd", "sudo-password", "doas-nopass", "su-from-root"],
)
def test_the_method_runs_commands_as_the_user(box, path, user, become):
    host = connect(box, user, path, become)
    assert host.check_output("id", "-un") == become.user
    assert host.user().name() == become.user
    assert host.run("cat").stdout == ""


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    ("user", "become", "said"),
    [
        (WITHPASS, quorvane.Become(password="wrong-pw-93b"), "incorrect password attempt"),
        (NORIGHTS, quorvane.Become(password=PASSWORD), "is not in the sudoers file"),
        (WITHPASS, quorvane.Become("doas"), "doas"),
        (NORIGHTS, quorvane.Become("su"), "su"),
    ],
    ids=["sudo-wrong-password", "sudo-no-rights", "doas-needs-password", "su-needs-password"],
)
def test_refusals_are_permission_errors(box, path, user, become, said):
    host = connect(box, user, path, become)
    with pytest.raises(PermissionError) as refused:
        host.run("id", "-un")
    text = "\n".join([str(refused.value), *refused.value.__notes__])
    assert str(refused.value).startswith(f"{become.method} refused to run the command as root on ")
    assert said in text and PASSWORD not in text


@pytest.mark.parametrize("stop", ["timeout", "cancel"])
@pytest.mark.parametrize(("path", "program"), [("engine", "forking-ignoring-term"),
                                               ("namespaces", "forking-ignoring-term"),
                                               ("namespaces", "leader-gone")])
def test_a_timeout_or_cancel_leaves_nothing_running_as_root(box, path, stop, program):
    # The container's user may not signal root's programs itself; a forking
    # program that ignores TERM takes the KILL that follows, and one that is
    # gone itself leaves what it started holding its output (the engine
    # closes the method's input once the method has exited: there, as over
    # SSH, such leftovers are not reached).
    host = connect(box, WITHPASS, path, quorvane.Become(password=PASSWORD))
    script = {"forking-ignoring-term": "trap '' TERM; sleep {0} & sleep {0} & wait",
              "leader-gone": "sleep {0} & sleep {0} & echo started"}[program]
    give_up_and_expect_gone(host, script, stop, timeout=2, sleeps=2)
