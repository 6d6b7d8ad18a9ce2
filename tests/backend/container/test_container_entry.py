"""Entering a container's namespaces, against a real podman container and a
root attacker inside it: nothing of the process that starts a command
(memory, environment, descriptors, session, terminal) can be reached from
the container, ids that are no real ids never run, and the container's user
database is read with limits.

The attacks run against a separate interpreter (container_victim.py), in a
session of its own, so that one that works cannot hurt the test session."""

import asyncio
import json
import os
import re
import subprocess
import sys
import uuid
from pathlib import Path

import pytest
from errors import raises_message
from processes import wait_for

import _quorvane
from containers import podman

PATHS = ["engine", "namespaces"]
VICTIM = str(Path(__file__).with_name("container_victim.py"))
ATTACKER_SOURCE = Path(__file__).with_name("container_attacker.c")
# Commands run while the attacker watches; each is a fresh process to go after.
ATTACKED_COMMANDS = 1500


def host(text: str):
    return _quorvane.Host._from_config(text)


def victim(mode: str, *words: str, env=None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, VICTIM, mode, *words], capture_output=True, text=True,
                          env=env, start_new_session=True, timeout=120)


@pytest.fixture(scope="session")
def attacker(tmp_path_factory) -> Path:
    """The attacker program, static, so that it runs in the busybox image."""
    binary = tmp_path_factory.mktemp("attacker") / "attacker"
    subprocess.run(["gcc", "-static", "-O2", "-o", str(binary), str(ATTACKER_SOURCE)], check=True,
                   capture_output=True)
    return binary


@pytest.fixture
def hostile(make_container, attacker):
    """A container of the test's own with the attacker program at /attacker."""
    container = make_container()
    podman("cp", str(attacker), f"{container.name}:/attacker")
    return container


@pytest.mark.fresh_interpreter
def test_a_container_root_reaches_nothing_of_ours_before_exec(hostile, tmp_path):
    marker, secret = f"qv-marker-{uuid.uuid4().hex}", f"qv-secret-{uuid.uuid4().hex}"
    directory = tmp_path / "host-only"
    directory.mkdir()
    (directory / "secret").write_text(secret)
    watcher = subprocess.Popen(
        ["podman", "exec", hostile.name, "/attacker", "watch", marker, "secret", secret, "300"],
        stdout=subprocess.PIPE, text=True)
    try:
        assert watcher.stdout.readline() == "watching\n"
        done = victim("commands", hostile.string(exec="namespaces"), str(ATTACKED_COMMANDS),
                      str(directory), str(directory / "secret"),
                      env=dict(os.environ, QV_MARKER=marker))
    finally:
        podman("exec", hostile.name, "touch", "/tmp/qv-stop")
        report = watcher.communicate(timeout=60)[0]
    assert (done.returncode, done.stdout) == (0, f"ran {ATTACKED_COMMANDS}\n"), done.stderr
    print(report)
    counts = dict(re.findall(r"(\w+)=(\S+)", report))
    assert int(counts["processes"]) > ATTACKED_COMMANDS // 10, report  # it did see them
    assert counts["hits"] == "0", report


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("path", PATHS)
def test_a_command_cannot_signal_our_process_group(container, path):
    done = victim("kill-group", container.string(exec=path))
    # The shell is killed (128 + SIGTERM): it leads its own process group.
    assert (done.returncode, done.stdout) == (0, "survived 143 bystander alive\n"), done.stderr


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("path", PATHS)
def test_a_command_cannot_reach_our_terminal(hostile, path):
    done = victim("terminal", hostile.string(exec=path), "/attacker")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("typed='' no terminal: "), done.stdout


# Pids the engine could report once the container's first process has gone
# and its pid has been reused.
def _host_process(container, another, sleeper):
    return sleeper.pid


def _engine_monitor(container, another, sleeper):
    return int(podman("inspect", "-f", "{{.State.ConmonPid}}", container.name).stdout)


def _another_container(container, another, sleeper):
    return int(podman("inspect", "-f", "{{.State.Pid}}", another.name).stdout)


@pytest.mark.parametrize("pid_of,reason", [
    (_host_process, "its first process shares our namespaces"),
    (_engine_monitor, "its first process shares our namespaces"),
    (_another_container, "its first process is not in the container's cgroup"),
], ids=["host-process", "engine-monitor", "another-container"])
def test_a_reused_pid_leads_nowhere(make_container, stub_tools, pid_of, reason):
    # Containers of the test's own: a host of the session's would be cached.
    container, another = make_container(), make_container()
    sleeper = subprocess.Popen(["sleep", "60"])
    try:
        [inspected] = json.loads(podman("inspect", "--type", "container", container.name).stdout)
        inspected["State"]["Pid"] = pid_of(container, another, sleeper)
        stub_tools("podman", stdout=json.dumps([inspected]))
        with raises_message(ConnectionError, "its namespaces cannot be entered$") as info:
            host(container.string("app", "namespaces"))
        assert reason in info.value.__notes__
    finally:
        sleeper.kill()
        sleeper.wait()


@pytest.mark.fresh_interpreter
def test_we_stay_dumpable(container):
    done = victim("dumpable", container.string("app", "namespaces"))
    assert (done.returncode, done.stdout) == (0, "dumpable 1\n"), done.stderr


@pytest.mark.parametrize("user,reason", [
    ("4294967295", "user id out of range: 4294967295"),
    ("0:4294967295", "group id out of range: 4294967295"),
    ("app:4294967295", "group id out of range: 4294967295"),
    ("4294967295:4294967295", "user id out of range: 4294967295"),
    ("4294967296", "user id out of range: 4294967296"),
    ("0:99999999999999999999", "group id out of range: 99999999999999999999"),
    ("-1", "user starts with '-': -1"),
    ("app:-1", "group starts with '-': -1"),
])
@pytest.mark.parametrize("path", PATHS)
def test_ids_that_are_no_ids_are_refused(container, user, reason, path):
    with raises_message(ValueError, f"^bad URI: {re.escape(reason)}$"):
        host(container.string(user, path))


# Lines of the container's user database whose ids are no real ids.
BAD_ID_LINES = {
    "/etc/passwd": ["evil:x:4294967295:4294967295::/:/bin/sh", "half:x:1002:4294967295::/:/bin/sh"],
    "/etc/group": ["bad:x:4294967295:app"],
}


@pytest.fixture
def bad_ids(make_container):
    container = make_container()
    for path, lines in BAD_ID_LINES.items():
        podman("exec", container.name, "sh", "-c", f"printf '%s\\n' {' '.join(lines)} >> {path}")
    return container


@pytest.mark.parametrize("user,reason", [
    ("evil", "user evil has an id out of range in the container's /etc/passwd"),
    ("half", "user half has an id out of range in the container's /etc/passwd"),
    ("1002", "user half has an id out of range in the container's /etc/passwd"),
    ("app", "group bad has an id out of range in the container's /etc/group"),
    ("www:bad", "group bad has an id out of range in the container's /etc/group"),
])
def test_ids_from_the_user_database_that_are_no_ids(bad_ids, user, reason):
    with raises_message(ConnectionError, "its namespaces cannot be entered$") as info:
        host(bad_ids.string(user, "namespaces"))
    assert reason in info.value.__notes__
    # The engine refuses them too; by default the engine is what is left.
    for path in ["engine", None]:
        with raises_message(OSError, "^podman command failed: the engine could not run"):
            host(bad_ids.string(user, path)).run("id", "-u")
    assert host(bad_ids.string("www", "namespaces")).run("id", "-u").stdout == "1001\n"


# How the container's user database is made hostile: what /etc/passwd or
# /etc/group becomes, and the note that says what is wrong with it. Opening
# fails by default too: the engine would not do better (podman exec waits on
# a FIFO for ever).
HOSTILE_FILES = {
    "zero": ("ln -sf /dev/zero {path}", "not a regular file"),
    "urandom": ("ln -sf /dev/urandom {path}", "not a regular file"),
    "fifo": ("rm {path} && mkfifo {path}", "not a regular file"),
    "directory": ("rm {path} && mkdir {path}", "not a regular file"),
    "huge": ("dd if=/dev/zero of={path} bs=1M count=5 2>/dev/null", "larger than 4 MiB"),
    "kernel-file": ("ln -sf /proc/1/environ {path}", "not a regular file"),
}


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("path", ["/etc/passwd", "/etc/group"])
@pytest.mark.parametrize("kind", sorted(HOSTILE_FILES))
def test_a_hostile_user_database(make_container, path, kind):
    container = make_container()
    making, note = HOSTILE_FILES[kind]
    podman("exec", container.name, "sh", "-c", making.format(path=path))
    for exec in [None, "namespaces"]:
        done = victim("open", container.string(exec=exec))
        lines = done.stdout.splitlines()
        assert lines[:2] == ["ConnectionError",
                             f"podman connect to {container.name} failed: "
                             f"the container's {path} cannot be read"], done.stdout + done.stderr
        assert note in lines, done.stdout
        maxrss_kib = int(lines[-1].split()[1])
        assert maxrss_kib < 256 * 1024, done.stdout  # nothing like the file was held


def test_a_failure_before_exec_names_its_stage(make_container):
    container = make_container("--workdir", "/home/app")
    podman("exec", container.name, "rmdir", "/home/app")
    h = host(container.string("app", "namespaces"))
    with raises_message(OSError, rf"^{os.strerror(2)} \(os error 2\)$") as info:
        h.run("true")
    assert "entering the container: changing to the working directory" in info.value.__notes__
    podman("exec", "--workdir", "/", container.name, "mkdir", "/home/app")
    assert h.run("pwd").stdout == "/home/app\n"  # nothing was left in a bad state


def _sleepers(container, marker: str) -> list[str]:
    listing = podman("exec", container.name, "ps", "-eo", "pid,args", "--no-headers").stdout
    return [line for line in listing.splitlines() if marker in line]


def test_a_cancelled_command_takes_what_it_started_along(container):
    # The program leads a process group of its own: cancelling kills the group.
    h = host(container.string(exec="namespaces"))
    marker = f"{os.getpid()}.77"

    async def start_and_cancel():
        task = asyncio.ensure_future(h.a.run("sh", "-c", f"sleep {marker} & sleep {marker}; wait"))
        while len(_sleepers(container, marker)) < 2:
            await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(start_and_cancel())
    wait_for(lambda: not _sleepers(container, marker), f"both sleep {marker} to end")
