"""Container hosts against a real podman: opening, the two ways commands run
(through the engine, and by entering the container's namespaces), what each
reports, and that both agree."""

import asyncio
import os
import signal
import time

import pytest
from errors import raises_message
from faces import on_face
from helpers_scripts import cancel_then_exit
from processes import kill_all, processes_with, unique_duration, until, wait_for

import _quorvane
from containers import podman

PATHS = ["engine", "namespaces"]


def host(text: str):
    return _quorvane.Host._from_config(text)


def outcome(h, *words):
    """What a command gives, as plain data: its result or its failure."""
    try:
        result = h.run(*words)
    except OSError as error:
        return (type(error).__name__, str(error))
    return (result.rc, result.stdout, result.stderr)


def in_container(container, *words) -> str:
    return podman("exec", container.name, *words).stdout


# Commands whose every outcome the two paths must agree on: output, status,
# identity, environment, limits, capabilities, namespaces, failures to start.
SAME_ON_BOTH_PATHS = {
    "identity": ("id",),
    "output-apart": ("sh", "-c", "printf 'out\\n'; printf 'err' >&2; exit 3"),
    "words-unchanged": ("printf", "[%s]", "a b", "it's", "$HOME", "*", "", "\\", "ü€", "-n"),
    "environment": ("sh", "-c", "env | grep -v '^PWD=' | sort"),
    "working-directory": ("pwd",),
    "hostname": ("hostname",),
    "pid-namespace": ("sh", "-c", "ps -o pid,comm | grep -c 'sleep'"),
    "limits": ("sh", "-c", "ulimit -n; ulimit -u"),
    "capabilities": ("grep", "^Cap", "/proc/self/status"),
    "no-stdin": ("sh", "-c", "cat; echo end"),
    "exit-127-of-its-own": ("sh", "-c", "exit 127"),
    "signal-ends-it": ("sh", "-c", "kill -TERM $$"),
    "missing-program": ("no-such-program",),
    "missing-path": ("/nonexistent/prog",),
    "empty-program": ("",),
    "not-executable": ("/srv/not-executable",),
    "a-directory": ("/etc",),
    "script": ("/srv/tool.sh", "x y"),
    "mounts": ("sh", "-c", "grep -c ' / ' /proc/self/mountinfo"),
}


@pytest.mark.parametrize("user", [None, "app", "1000", "www:shared", "4242"])
@pytest.mark.parametrize("case", sorted(SAME_ON_BOTH_PATHS))
def test_both_paths_give_the_same_results(container, user, case):
    words = SAME_ON_BOTH_PATHS[case]
    engine = outcome(host(container.string(user, "engine")), *words)
    direct = outcome(host(container.string(user, "namespaces")), *words)
    if case == "environment":
        assert "container=podman" in engine[1]
    assert direct == engine


def test_start_failures_are_those_of_a_local_program(container):
    for path in PATHS:
        h = host(container.string(exec=path))
        for program, errno in [("no-such-program", 2), ("/srv/not-executable", 13)]:
            with raises_message(OSError, rf"^{os.strerror(errno)} \(os error {errno}\)$") as info:
                h.run(program)
            assert f"host: {container.string(exec=path)}" in "\n".join(info.value.__notes__)


@pytest.mark.parametrize("path", PATHS)
def test_every_byte_arrives(container, path):
    h = host(container.string(exec=path))
    script = "head -c 3000000 /dev/zero | tr '\\0' o; head -c 2000000 /dev/zero | tr '\\0' e >&2"
    result = h.run("sh", "-c", script)
    assert (result.stdout, result.stderr) == ("o" * 3000000, "e" * 2000000)
    result = h.run("printf", "no newline")
    assert result.stdout == "no newline"
    assert h.run("printf", "1\\n2").stdout == "1\n2"


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
def test_probes_see_the_container(container, path, awaitable):
    h = host(container.string(exec=path))

    def ask(use):
        return on_face(h, awaitable, use)

    assert ask(lambda t: t.file("/srv/data.txt").content()) == "line one\nline two\n"
    assert ask(lambda t: t.file("/srv/data.txt").mode()) == 0o640
    assert ask(lambda t: t.file("/home/app").uid()) == 1000
    assert ask(lambda t: t.file("/etc/os-release").contains("quorvane-test")) is True
    assert ask(lambda t: t.user().name()) == "root"
    assert ask(lambda t: t.user("app").home()) == "/home/app"
    assert ask(lambda t: t.user("app").groups()) == ["app", "extra", "shared"]
    assert ask(lambda t: t.user("nobody").exists()) is False
    assert ask(lambda t: t.process().pids("sleep")) == [1]
    assert ask(lambda t: t.process().exists("httpd")) is True
    assert ask(lambda t: t.socket("tcp://*:8080").is_listening()) is True  # its own network
    assert ask(lambda t: t.socket("tcp://*:22").is_listening()) is False
    hostname = in_container(container, "hostname").strip()
    assert ask(lambda t: t.sysctl("kernel.hostname").value()) == hostname
    assert ask(lambda t: t.environment().get("container")) == "podman"
    assert ask(lambda t: t.environment().get("HOSTNAME")) is None
    served = ask(lambda t: t.run("wget", "-qO-", "http://127.0.0.1:8080/"))
    assert served.stdout == "served from the container\n"


@pytest.mark.parametrize("path", PATHS)
def test_a_user_given_in_the_string(container, path):
    h = host(container.string("app", path))
    assert repr(h) == f"<Host {container.string('app', path)}>"
    assert h.user().name() == "app"
    assert h.run("sh", "-c", 'echo "$HOME"; id -G').stdout == "/home/app\n1000 2000 2001\n"
    denied = h.run("cat", "/srv/data.txt")  # root's, mode 0640
    assert (denied.rc, denied.stdout) == (1, "")
    assert "Permission denied" in denied.stderr


def test_an_unknown_user(container):
    text = container.string("nobody")
    h = host(text)  # the engine alone can tell, on every command
    with raises_message(OSError, r"^podman command failed: the engine could not run") as info:
        h.run("true")
    assert "nobody" in "\n".join(info.value.__notes__)
    with raises_message(ConnectionError, r"its namespaces cannot be entered") as info:
        host(container.string("nobody", "namespaces"))
    assert "no user nobody in the container" in info.value.__notes__


def test_hosts_are_named_by_their_string(container):
    text = container.string()
    assert repr(host(text)) == f"<Host {text}>"
    assert repr(host(text).a) == f"<AsyncHost {text}>"
    assert repr(host(text).file("/x")) == "<File /x>"


def test_an_unknown_container_cannot_be_opened():
    name = "qv-no-such-container-here"
    with raises_message(ConnectionError, rf"^podman connect to {name} failed: no such container$") \
            as info:
        host(f"podman://{name}")
    notes = info.value.__notes__
    assert f"host: podman://{name}" in notes
    assert f"command: podman inspect --type container {name}" in notes
    assert any(note.startswith("exit status: ") and note != "exit status: 0" for note in notes)
    assert any("no such" in note.lower() for note in notes)


def test_a_stopped_container(make_container):
    container = make_container()
    opened = {path: host(container.string(exec=path)) for path in PATHS}
    container.stop()
    with raises_message(ConnectionError, r"failed: the container is not running$") as info:
        host(container.string())
    assert "its state: exited" in info.value.__notes__
    for path, h in opened.items():
        assert host(container.string(exec=path)) is not None  # cached: no second look
        with raises_message(OSError, r"^podman command failed: the container is not running$"):
            h.run("true")
    podman("start", container.name)
    for h in opened.values():  # restarted: a new first process, reached through the engine
        assert h.run("cat", "/etc/os-release").rc == 0


def test_a_removed_container(make_container):
    container = make_container()
    h = host(container.string(exec="engine"))
    container.remove()
    with raises_message(OSError, r"^podman command failed: the container is not running$") as info:
        h.run("true")
    assert "exit status: 125" in info.value.__notes__


@pytest.mark.parametrize("text,reason", [
    ("podman://", "empty container name"),
    ("podman://-it", "container name starts with '-': -it"),
    ("docker://--user=root@web", "user starts with '-': --user=root"),
    ("podman://web?exec=fast", "unknown option: exec=fast"),
])
def test_malformed_container_strings(text, reason):
    with raises_message(ValueError, f"^bad URI: {reason}$"):
        host(text)


def test_a_container_without_a_shell(make_container):
    container = make_container()
    podman("exec", container.name, "rm", "/bin/sh")
    h = host(container.string(exec="engine"))
    assert h.run("id", "-u").stdout == "0\n"
    with raises_message(OSError, rf"^{os.strerror(2)} \(os error 2\)$"):
        h.run("no-such-program")
    with raises_message(OSError, rf"^{os.strerror(13)} \(os error 13\)$"):
        h.run("/srv/not-executable")
    assert h.run("printenv", "PWD").rc == 1


def _sleepers(container, marker: str) -> list[str]:
    listing = in_container(container, "ps", "-eo", "pid,args", "--no-headers")
    return [line for line in listing.splitlines() if marker in line]


# Far less than the ten seconds a cancel once took on the engine path; a
# bound against waiting for a timer, not a measurement.
CANCEL_BOUND = 5


@pytest.mark.asyncio
@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("when", ["at-once", "once-running"])
async def test_a_cancelled_command_stops_inside_the_container(container, path, when):
    h = host(container.string(exec=path))
    marker = unique_duration()
    task = asyncio.ensure_future(h.a.run("sleep", marker))
    try:
        if when == "once-running":
            # Its pid line was read long before the cancel comes.
            await until(lambda: processes_with(marker, "sleep"), "the sleep to run")
            await asyncio.sleep(0.3)
        cancelled_at = time.monotonic()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The future is done at once; the kill follows it.
        await until(lambda: not _sleepers(container, marker), f"sleep {marker} to end")
        assert time.monotonic() - cancelled_at < CANCEL_BOUND
    finally:
        kill_all(processes_with(marker, "sleep"))


class Interrupted(Exception):
    pass


@pytest.mark.parametrize("path", PATHS)
def test_an_interrupted_blocking_command_stops_inside_the_container(container, path):
    h = host(container.string(exec=path))
    marker = f"{os.getpid()}.8{len(path)}"

    interrupted_at = []

    def interrupt(signum, frame):
        interrupted_at.append(time.monotonic())
        raise Interrupted()

    previous = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 1.0)
    try:
        with pytest.raises(Interrupted):
            h.run("sleep", marker)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # The call returns once the program is killed.
    assert time.monotonic() - interrupted_at[0] < CANCEL_BOUND
    wait_for(lambda: not _sleepers(container, marker), f"sleep {marker} to end")
    assert h.run("echo", "usable").stdout == "usable\n"


@pytest.mark.asyncio
@pytest.mark.parametrize("path", PATHS)
async def test_concurrent_commands(container, path):
    h = host(container.string(exec=path))
    results = await asyncio.gather(*(h.a.run("echo", str(n)) for n in range(6)))
    assert [r.stdout for r in results] == [f"{n}\n" for n in range(6)]


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("path", PATHS)
def test_programs_cancelled_just_before_exit_are_stopped(container, path):
    marker = unique_duration()
    try:
        cancel_then_exit(container.string(exec=path), "", ["sleep", marker], marker)
        assert processes_with(marker, "sleep") == []
    finally:
        kill_all(processes_with(marker, "sleep"))
