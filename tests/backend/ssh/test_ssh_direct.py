"""Commands through the master's control socket without `ssh` clients
(mux="direct"): the same results, errors and notes as the client path, a
cancel that stops the remote program, and opens of many hosts at once."""

import asyncio
import socket
import struct
import os
import signal
import stat
import threading
import time
import uuid
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _quorvane
from processes import exited, master_pid, processes_with, until, wait_for
from sshd import start_sshd

MODES = ["client", "direct"]


def open_mode(server, name: str, mux: str):
    return _quorvane.Host._from_config(f"ssh://{server.alias(name)}", str(server.client_config),
                                       mux=mux)


@pytest.fixture(scope="module")
def hosts(sshd):
    """One host per mode on the shared test server."""
    return {mux: open_mode(sshd, f"parity-{mux}", mux) for mux in MODES}


@pytest.fixture(scope="module")
def noisy_sshd(tmp_path_factory, ssh_keys, ssh_state_dir):
    """A server whose login shell prints a line on stderr before every
    command, as a chatty ~/.bashrc does."""
    root = tmp_path_factory.mktemp("sshd-noisy")
    (root / "home").mkdir()
    (root / "home" / ".bashrc").write_text("echo 'welcome from bashrc' >&2\n")
    server = start_sshd(root, ssh_keys)
    yield server
    server.stop()


def outcome(host, argv):
    """What a call gives, in a form two hosts can be compared by: the result,
    or the error with its notes (but the first, which names the host)."""
    try:
        result = host.run(*argv)
    except OSError as error:
        return type(error), str(error), error.__notes__[1:]
    return result.rc, result.stdout, result.stderr, result.command


BIG = 20_000_000
BOTH_STREAMS = (f"yes out | head -c {BIG} & yes err | head -c {BIG} >&2; wait",)
PARITY_CASES = {
    "exit-0": ["sh", "-c", "echo out; echo err >&2"],
    "exit-1": ["sh", "-c", "echo out; echo err >&2; exit 1"],
    "exit-3": ["sh", "-c", "printf x; exit 3"],
    "exit-126": ["sh", "-c", "exit 126"],
    "exit-127": ["sh", "-c", "echo gone >&2; exit 127"],
    "exit-255": ["sh", "-c", "echo out; exit 255"],
    "not-found": ["/no/such/program"],
    "signal": ["sh", "-c", "echo before; kill -9 $$"],
    "builtin": ["command", "-v", "sh"],
    "nul-and-invalid-utf8": ["printf", "a\\0b\\377c\\0"],
    "err-nul-and-invalid-utf8": ["sh", "-c", "printf 'e\\0\\377\\n' >&2"],
    "program-writes-at-once": ["sh", "-c", "printf 'qv-pgid-not-ours:1\\n' >&2; echo x >&2"],
    "both-streams-20MB": ["sh", "-c", *BOTH_STREAMS],
}


@pytest.mark.parametrize("argv", PARITY_CASES.values(), ids=PARITY_CASES.keys())
def test_both_modes_give_the_same_results(hosts, argv):
    client, direct = (outcome(hosts[mux], argv) for mux in MODES)
    assert direct == client


@pytest.mark.parametrize("case", ["signal", "not-found", "builtin"])
def test_a_new_hosts_first_and_later_commands_give_the_same_results(sshd, hosts, case):
    # The first command learns which login shell runs the commands, and
    # later ones report their process group in a cheaper way under it.
    argv = PARITY_CASES[case]
    fresh = open_mode(sshd, f"fresh-{case}", "direct")
    assert [outcome(fresh, argv) for _ in range(3)] == [outcome(hosts["client"], argv)] * 3


def test_a_non_executable_file_fails_alike(hosts, tmp_path):
    program = tmp_path / "not-executable"
    program.write_text("#!/bin/sh\necho never\n")
    program.chmod(0o644)
    client, direct = (outcome(hosts[mux], [str(program)]) for mux in MODES)
    assert client[0] == 126 and client[2].endswith(f"{program}: Permission denied\n")
    assert direct == client


def test_the_login_shells_own_noise_reaches_the_caller_alike(noisy_sshd):
    argv = ["sh", "-c", "echo out; echo err >&2"]
    client, direct = (outcome(open_mode(noisy_sshd, f"noisy-{mux}", mux), argv) for mux in MODES)
    assert client == (0, "out\n", "welcome from bashrc\nerr\n", "sh -c echo out; echo err >&2")
    assert direct == client


def test_the_locale_travels_like_the_clients(hosts, monkeypatch):
    monkeypatch.setenv("LANG", "C.UTF-8")
    monkeypatch.setenv("LC_TIME", "C")
    # The test server accepts no environment, so both hosts see the server's
    # defaults; what matters is that neither mode differs.
    argv = ["sh", "-c", 'echo "${LANG-unset} ${LC_TIME-unset}"']
    assert outcome(hosts["direct"], argv) == outcome(hosts["client"], argv)


@settings(max_examples=60, deadline=None)
@given(st.lists(st.text(st.characters(blacklist_categories=["Cs"], blacklist_characters="\0")),
                min_size=1, max_size=4))
def test_any_arguments_round_trip_directly(hosts, args):
    assert hosts["direct"].run("printf", "%s\\0", *args).stdout == "".join(a + "\0" for a in args)


def ssh_calls(state: Path) -> list[str]:
    """The first argument of every `ssh` the stub ran."""
    calls = state / "calls"
    return [line.split()[0] for line in calls.read_text().splitlines()] if calls.exists() else []


def test_direct_commands_start_no_ssh_client(sshd, barrier_ssh):
    state = barrier_ssh(1)
    host = open_mode(sshd, f"no-client-{uuid.uuid4().hex[:8]}", "direct")
    assert host.run("echo", "hi").stdout == "hi\n"
    # The master, its pid check, and nothing per command.
    assert ssh_calls(state) == ["-E", "-S"]


def test_mux_is_keyword_only_and_checked(sshd, barrier_ssh):
    state = barrier_ssh(1)
    with pytest.raises(TypeError, match="^mux must be str, not int$"):
        _quorvane.Host._from_config("local://", mux=1)
    with pytest.raises(ValueError, match="^mux must be 'client' or 'direct', not 'proxy'$"):
        _quorvane.Host._from_config("local://", mux="proxy")
    with pytest.raises(TypeError, match="takes from 1 to 2 positional arguments but 3 were given"):
        _quorvane.Host._from_config("local://", None, "direct")
    assert _quorvane.Host._from_config("local://", mux="direct").run("true").rc == 0
    # A host opened again with another mode is the cached one.
    target = f"ssh://{sshd.alias(f'cached-mode-{uuid.uuid4().hex[:8]}')}"
    _quorvane.Host._from_config(target, str(sshd.client_config), mux="client")
    again = _quorvane.Host._from_config(target, str(sshd.client_config), mux="direct")
    again.run("true")
    assert ssh_calls(state) == ["-E", "-S", "-S"]


@pytest.mark.parametrize("mux", MODES)
def test_a_socket_nobody_listens_on_gives_the_clients_messages(sshd, ssh_state_dir, mux):
    before = set(ssh_state_dir.glob(".ssh-connection*"))
    host = open_mode(sshd, f"stale-socket-{mux}", mux)
    [directory] = set(ssh_state_dir.glob(".ssh-connection*")) - before
    pid = master_pid(directory / "master")
    # The master lives on, unreachable behind a socket file that refuses
    # connections: it has not died, so no new one is opened.
    (directory / "master").unlink()
    with socket.socket(socket.AF_UNIX) as stale:
        stale.bind(str(directory / "master"))
    try:
        with pytest.raises(OSError) as info:
            host.run("true")
    finally:
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: exited(pid), "the master to die")
    assert str(info.value) == "SSH command failed: the remote process has terminated"
    notes = info.value.__notes__
    assert notes[1:3] == ["command: true", "exit status: 255"]
    assert notes[3].startswith(f"stderr: Control socket connect({directory}/master): "
                               "Connection refused")


# ---------------------------------------------------------------------------
# Many commands, and cancels.

@pytest.mark.asyncio
async def test_fifty_concurrent_direct_commands_all_succeed(sshd):
    host = open_mode(sshd, "direct-fifty", "direct").a
    results = await asyncio.gather(
        *(host.run("sh", "-c", 'sleep 0.1; echo "$0"', str(i)) for i in range(50)))
    assert [(r.rc, r.stdout) for r in results] == [(0, f"{i}\n") for i in range(50)]


def unique_sleep() -> str:
    """A sleep duration no other process on the machine has in its argv."""
    return f"3{uuid.uuid4().int % 10**6:06d}.5"


# Commands of a direct host that run at once: one of the server's ten
# sessions is kept for stops.
AT_ONCE = 9


def session_leaders(pids: list[int]) -> list[int]:
    """Those of `pids` that lead a session: the login shells of commands (the
    children they fork, for a moment, carry the same argv)."""
    leaders = []
    for pid in pids:
        try:
            if os.getsid(pid) == pid:
                leaders.append(pid)
        except ProcessLookupError:
            pass
    return leaders


async def all_run_at_once(host):
    """As many commands as a direct host runs at once, all running at the
    same time: every session the commands may have is free."""
    marker = f"qv-ten-{uuid.uuid4().hex}"
    release = Path(f"/tmp/{marker}")
    script = f'while [ ! -e {release} ]; do sleep 0.02; done'
    commands = [host.run("sh", "-c", script, marker) for _ in range(AT_ONCE)]
    try:
        await until(lambda: len(session_leaders(processes_with(marker, "sh"))) == AT_ONCE,
                    "every command at once")
    finally:
        release.touch()
    try:
        assert [r.rc for r in await asyncio.gather(*commands)] == [0] * AT_ONCE
    finally:
        release.unlink()


@pytest.mark.asyncio
async def test_a_cancelled_awaitable_stops_the_remote_program(sshd):
    host = open_mode(sshd, "direct-cancel", "direct").a
    duration = unique_sleep()
    # Not the shell's last command, so the shell stays too: both must go.
    future = host.run("sh", "-c", f"sleep {duration}; :")
    await until(lambda: processes_with(duration, "sleep"), "the remote sleep")
    future.cancel()
    await until(lambda: not processes_with(duration, "sleep"), "the remote sleep to be stopped")
    # Its session is free: as many commands as ever run at once again.
    await all_run_at_once(host)


def test_an_interrupted_blocking_call_stops_the_remote_program(sshd):
    host = open_mode(sshd, "direct-interrupt", "direct")
    duration = unique_sleep()

    class Interrupted(Exception):
        pass

    def interrupt(signum, frame):
        if processes_with(duration, "sleep"):
            raise Interrupted()
        signal.setitimer(signal.ITIMER_REAL, 0.05)

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Interrupted):
            host.run("sh", "-c", f"sleep {duration}; :")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # The interrupted call returned only once the group was stopped.
    assert processes_with(duration, "sleep") == []
    asyncio.run(all_run_at_once(host.a))


@pytest.mark.asyncio
async def test_a_whole_batch_of_cancels_frees_every_session(sshd):
    host = open_mode(sshd, "direct-cancel-many", "direct").a
    duration = unique_sleep()
    futures = [host.run("sh", "-c", f"sleep {duration}; :") for _ in range(5)]
    await until(lambda: len(processes_with(duration, "sleep")) == 5, "five remote sleeps")
    for future in futures:
        future.cancel()
    await until(lambda: not processes_with(duration, "sleep"), "every remote sleep to be stopped")
    await all_run_at_once(host)


# ---------------------------------------------------------------------------
# Opens of many hosts.

BARRIER_STUB = """#!/bin/sh
# Masters (-M) wait here until {count} of them have started: connects that
# ran one after the other would never all get here, and give up.
case " $* " in
  *" -M "*)
    touch "{root}/started.$$"
    n=0
    while [ "$(ls {root} | grep -c '^started\\.')" -lt {count} ]; do
      n=$((n + 1)); [ $n -gt 1000 ] && exit 255
      sleep 0.02
    done ;;
esac
printf '%s\\n' "$*" >> "{root}/calls"
exec /usr/bin/ssh "$@"
"""


@pytest.fixture
def barrier_ssh(tmp_path, monkeypatch):
    def install(count: int) -> Path:
        root = tmp_path / "barrier"
        (root / "bin").mkdir(parents=True)
        stub = root / "bin" / "ssh"
        stub.write_text(BARRIER_STUB.format(count=count, root=root / "state"))
        stub.chmod(0o755)
        (root / "state").mkdir()
        monkeypatch.setenv("PATH", f"{root / 'bin'}:{os.environ['PATH']}")
        return root / "state"
    return install


def open_from_threads(targets, config, mux="direct"):
    hosts, errors = [None] * len(targets), []

    def open_one(i):
        try:
            hosts[i] = _quorvane.Host._from_config(targets[i], config, mux=mux)
        except BaseException as error:  # reported below, not lost in the thread
            errors.append(error)

    threads = [threading.Thread(target=open_one, args=(i,)) for i in range(len(targets))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    return hosts


def test_opens_of_different_strings_connect_in_parallel(sshd, barrier_ssh):
    state = barrier_ssh(4)
    tag = uuid.uuid4().hex[:8]
    targets = [f"ssh://{sshd.alias(f'fleet-{tag}-{i}')}" for i in range(4)]
    hosts = open_from_threads(targets, str(sshd.client_config))
    assert [h.run("echo", str(i)).stdout for i, h in enumerate(hosts)] == [f"{i}\n" for i in range(4)]
    assert len(list(state.glob("started.*"))) == 4


def test_opens_of_one_string_share_one_connect(sshd, barrier_ssh, ssh_state_dir):
    state = barrier_ssh(1)
    target = f"ssh://{sshd.alias(f'fleet-one-{uuid.uuid4().hex[:8]}')}"
    before = set(ssh_state_dir.glob(".ssh-connection*"))
    hosts = open_from_threads([target] * 6, str(sshd.client_config))
    assert len(list(state.glob("started.*"))) == 1
    assert len(set(ssh_state_dir.glob(".ssh-connection*")) - before) == 1
    assert {h.run("echo", "same").stdout for h in hosts} == {"same\n"}


# ---------------------------------------------------------------------------
# A control socket that is not the master we expect.

class FakeMaster:
    """Stands in for a host's master on its control socket (the real one is
    moved aside, and put back by restore()), answering one connection as
    `script` says, in a thread, and recording what it saw. A blocking call
    holds the interpreter lock, which this thread needs: call through the
    awaitable face (`run_awaitable`) while it serves."""

    def __init__(self, sock: Path, script):
        self.sock, self.real = sock, sock.with_name("master.real")
        sock.rename(self.real)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(str(sock))
        self.server.listen()
        self.seen: dict = {}
        self.thread = threading.Thread(target=self._serve, args=(script,))
        self.thread.start()

    def _serve(self, script):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:  # closed by restore()
                return
            with connection:
                connection.settimeout(20)
                try:
                    script(connection, self.seen)
                except OSError:
                    pass  # the peer left early; what it sent is recorded

    def restore(self):
        self.server.shutdown(socket.SHUT_RDWR)
        self.server.close()
        self.thread.join(30)
        self.sock.unlink()
        self.real.rename(self.sock)


def message(kind: int, body: bytes = b"") -> bytes:
    return struct.pack(">II", 4 + len(body), kind) + body


def read_message(connection) -> tuple[int, bytes]:
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = connection.recv(n - len(data))
            assert chunk, "connection closed mid-message"
            data += chunk
        return data
    (length,) = struct.unpack(">I", exactly(4))
    body = exactly(length)
    return struct.unpack(">I", body[:4])[0], body[4:]


def garbage_hello(connection, seen):
    connection.sendall(b"\x00\x00\x00\x02hi")
    seen["ours"] = read_message(connection)


def other_version(connection, seen):
    connection.sendall(message(1, struct.pack(">I", 5)))
    seen["ours"] = read_message(connection)


def malformed_reply(connection, seen):
    connection.sendall(message(1, struct.pack(">I", 4)))
    seen["ours"] = read_message(connection)
    seen["request"] = read_message(connection)
    # The three descriptors follow the request at once, one per message.
    seen["descriptors"] = [len(socket.recv_fds(connection, 1, 1)[1]) for _ in range(3)]
    connection.sendall(message(0x80000099, b"nonsense"))
    seen["closed by the client"] = connection.recv(1) == b""


def run_awaitable(host, *argv):
    async def call():
        return await host.a.run(*argv)
    return asyncio.run(call())


@pytest.fixture
def direct_host_socket(sshd, ssh_state_dir):
    before = set(ssh_state_dir.glob(".ssh-connection*"))
    host = open_mode(sshd, f"fake-{uuid.uuid4().hex[:8]}", "direct")
    [directory] = set(ssh_state_dir.glob(".ssh-connection*")) - before
    return host, directory / "master"


@pytest.mark.parametrize("script, said", [(garbage_hello, "master hello exchange failed"),
                                          (malformed_reply, "not part of its protocol")])
def test_a_socket_that_answers_badly_fails_only_this_command(direct_host_socket, script, said):
    host, sock = direct_host_socket
    fake = FakeMaster(sock, script)
    try:
        with pytest.raises(OSError) as info:
            run_awaitable(host, "echo", "x")
    finally:
        fake.restore()
    assert str(info.value) == "SSH command failed: the remote process has terminated"
    assert info.value.__notes__[2] == "exit status: 255"
    assert said in info.value.__notes__[3]
    assert fake.seen["ours"] == (1, struct.pack(">I", 4))
    if script is malformed_reply:
        kind, body = fake.seen["request"]
        assert kind == 0x10000002 and b"echo x" in body
        assert fake.seen["descriptors"] == [1, 1, 1]
        assert fake.seen["closed by the client"]
    assert host.run("echo", "after").stdout == "after\n"


def test_a_master_of_another_version_sends_the_host_to_ssh_clients(sshd, ssh_state_dir,
                                                                      barrier_ssh):
    state = barrier_ssh(1)
    before = set(ssh_state_dir.glob(".ssh-connection*"))
    host = open_mode(sshd, f"fake-version-{uuid.uuid4().hex[:8]}", "direct")
    [directory] = set(ssh_state_dir.glob(".ssh-connection*")) - before
    fake = FakeMaster(directory / "master", other_version)
    try:
        # The stock client, asked instead, cannot speak to it either.
        with pytest.raises(OSError):
            run_awaitable(host, "true")
    finally:
        fake.restore()
    assert host.run("echo", "through ssh").stdout == "through ssh\n"
    # The master, its check, then a client for each command.
    assert ssh_calls(state) == ["-E", "-S", "-S", "-S"]
