"""Privilege on this machine, through its real sudo and su: which calls take
it (every probe, Python-defined or native, and every command helper, looked
up when called), who else sees it (no other task, no other thread), what the
command log shows, and how a refusal differs from a failing program. The
tests run as root, who may become anyone without a password; the accounts
that must give one are in tests/backend/ssh and tests/backend/container."""

import asyncio
import logging
import shutil
import threading

import pytest
from processes import give_up_and_expect_gone

import quorvane
from quorvane.probe import F, Operation, Probe, expect, probe_method

pytestmark = pytest.mark.skipif(shutil.which("sudo") is None,
                                reason="sudo is not installed (scripts/setup.sh installs it)")

OTHER = "nobody"


class WhoAmI(Probe[F]):
    """A probe defined in Python: the user its command runs as."""

    @probe_method
    def name(self) -> Operation[str]:
        result = yield from expect(("id", "-un"))
        return result.stdout.strip()


def every_way_of_asking(host) -> dict[str, object]:
    """Who each kind of call runs as: native probes, a Python probe, and each
    command helper."""
    return {
        "native probe": host.user().name(),
        "python probe": WhoAmI(host).name(),
        "run": host.run("id", "-un").stdout.strip(),
        "run_expect": host.run_expect([0], "id", "-un").stdout.strip(),
        "check_output": host.check_output("id", "-un"),
        "exists": host.exists("id"),
    }


def as_user(name: str) -> dict[str, object]:
    return {"native probe": name, "python probe": name, "run": name, "run_expect": name,
            "check_output": name, "exists": True}


@pytest.mark.parametrize("method", ["sudo", "su"])
def test_every_call_inside_the_block_runs_as_the_user(method):
    host = quorvane.connect()
    made_before = (host.user(), WhoAmI(host))
    with host.sudo(OTHER, method=method) as same:
        assert same is host
        assert every_way_of_asking(host) == as_user(OTHER)
        # What counts is when a method is called, not when its probe was made.
        assert [made_before[0].name(), made_before[1].name()] == [OTHER, OTHER]
        with host.sudo("daemon", method=method):
            assert host.check_output("id", "-un") == "daemon"
        assert host.check_output("id", "-un") == OTHER
    assert every_way_of_asking(host) == as_user("root")


def test_a_host_connected_with_become_takes_it_everywhere_and_shares_the_connection():
    become = quorvane.Become("su", OTHER)
    host = quorvane.connect("local://", become=become)
    plain = quorvane.connect("local://")
    assert host.become == become and plain.become is None
    assert every_way_of_asking(host) == as_user(OTHER)
    assert every_way_of_asking(plain) == as_user("root")
    assert host.native._connection == plain.native._connection

    async def awaited():
        return await host.a.check_output("id", "-un"), await host.a.user().name()

    assert asyncio.run(awaited()) == (OTHER, OTHER)
    # The block's method is the host's own unless it names one.
    with host.sudo("daemon"):
        assert host.check_output("id", "-un") == "daemon"


def test_concurrent_tasks_never_see_each_others_privilege():
    host = quorvane.connect().a

    async def inside(entered: asyncio.Event, other_done: asyncio.Event) -> list[str]:
        with host.sudo(OTHER):
            entered.set()
            await other_done.wait()
            seen = [await host.check_output("id", "-un"), await host.user().name()]
            # Tasks started inside the block inherit it.
            seen += await asyncio.gather(host.check_output("id", "-un"), WhoAmI(host).name())
            return seen

    async def outside(entered: asyncio.Event, other_done: asyncio.Event) -> list[str]:
        await entered.wait()
        seen = [await host.check_output("id", "-un"), await host.user().name()]
        other_done.set()
        return seen

    async def main():
        entered, other_done = asyncio.Event(), asyncio.Event()
        return await asyncio.gather(inside(entered, other_done), outside(entered, other_done))

    assert asyncio.run(main()) == [[OTHER] * 4, ["root", "root"]]


def test_other_threads_never_see_a_threads_privilege():
    host = quorvane.connect()
    entered, other_done = threading.Event(), threading.Event()
    seen: dict[str, str] = {}

    def inside():
        with host.sudo(OTHER):
            entered.set()
            other_done.wait()
            seen["inside"] = host.check_output("id", "-un")

    def outside():
        entered.wait()
        seen["outside"] = host.user().name()
        other_done.set()

    threads = [threading.Thread(target=inside), threading.Thread(target=outside)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert seen == {"inside": OTHER, "outside": "root"}


@pytest.mark.parametrize("method", ["sudo", "su"])
def test_a_failing_program_is_not_a_refusal(method):
    host = quorvane.connect()
    with host.sudo(OTHER, method=method):
        result = host.run("sh", "-c", "echo out; echo err >&2; exit 3")
        assert (result.rc, result.stdout, result.stderr) == (3, "out\n", "err\n")
        assert host.run("sh", "-c", "kill -TERM $$").rc != 0
        with pytest.raises(TimeoutError):
            host.run("sleep", "30", timeout=0.3)


@pytest.mark.parametrize(("method", "said"), [("sudo", "unknown user"), ("su", "does not exist")])
def test_a_refusal_is_a_permission_error_naming_the_method_and_host(method, said):
    host = quorvane.connect()
    with host.sudo("qv-no-such-user", method=method):
        for call in (lambda: host.run("true"), lambda: host.user().name(), lambda: WhoAmI(host).name()):
            with pytest.raises(PermissionError) as refused:
                call()
            message = str(refused.value)
            assert message.startswith(f"{method} refused to run the command as qv-no-such-user on local://")
            assert said in message + "\n".join(refused.value.__notes__)


@pytest.mark.parametrize("method", ["su", "doas"])
def test_su_and_doas_with_a_password_are_refused_where_asked_for(method):
    become = quorvane.Become(method, "root", "pw")
    with pytest.raises(ValueError, match=f"^{method} with a password needs a terminal; use sudo$"):
        quorvane.connect("local://", become=become)
    host = quorvane.connect()
    with pytest.raises(ValueError, match="needs a terminal"):
        with host.sudo(password="pw", method=method):
            pass
    assert host.check_output("id", "-un") == "root"


def test_the_password_reaches_neither_the_program_nor_the_log(caplog):
    caplog.set_level(logging.DEBUG, logger="quorvane")
    password = "pw-that-must-not-show-4e1"
    host = quorvane.connect("local://", become=quorvane.Become(user=OTHER, password=password))
    # root needs no password: sudo leaves it unread, and the program reads
    # the null device, never what sudo left.
    assert host.run("cat").stdout == ""
    assert host.a is not None and password not in repr(host.become)
    logged = [record.getMessage() for record in caplog.records]
    assert logged and not [line for line in logged if password in line]
    # Nor does a program of root's that reads what its parent sudo was
    # given on standard input: sudo never asked for it, so it was never
    # written.
    as_root = quorvane.connect("local://", become=quorvane.Become(password=password))
    peek = as_root.run("sh", "-c", "timeout 0.3 cat /proc/$PPID/fd/0; id -u")
    assert (peek.stdout, password in peek.stderr) == ("0\n", False)
    assert logged[0].startswith("local://: sudo -S -p '[quorvane: sudo password, key ")
    assert "' -u nobody -- /bin/sh -c " in logged[0]
    assert "exec cat </dev/null" in logged[0]


# A forking program that ignores TERM (the group takes the KILL after), and
# one that is gone itself while what it started keeps its output open.
STUBBORN = {
    "forking-ignoring-term": "trap '' TERM; sleep {0} & sleep {0} & wait",
    "leader-gone": "sleep {0} & sleep {0} & echo started",
}


@pytest.mark.parametrize("method", ["sudo", "su"])
@pytest.mark.parametrize("stop", ["timeout", "cancel"])
@pytest.mark.parametrize("program", STUBBORN)
def test_a_timeout_or_cancel_stops_the_users_whole_group(method, stop, program):
    host = quorvane.connect(become=quorvane.Become(method, OTHER))
    give_up_and_expect_gone(host, STUBBORN[program], stop, timeout=0.5, sleeps=2)
