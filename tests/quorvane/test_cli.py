"""The `quorvane` command: `facts` over local, SSH, NixOS-like and
unreachable hosts in both outputs, `run` and its exit statuses, and the
pure parsers behind each fact."""

import json
import os
import pwd
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from nixos_host import GENERATIONS, NIXOS_VERSION, SPECIALISATIONS, NixosHost
from quorvane._facts.definitions import FACTS, show_listening
from quorvane._facts.parse import (
    FactUnavailable,
    ListeningSocket,
    OsRelease,
    one_word,
    os_release,
    parse_failed_units,
    parse_listening,
    parse_os_release,
    parse_uptime,
)
from quorvane.cli import main
from sshd import free_port

FACT_KEYS = {fact.key for fact in FACTS}


def facts_json(capsys, *argv):
    """Runs `quorvane facts --json ARGV`: its exit status and its hosts."""
    status = main(["facts", "--json", *argv])
    return status, json.loads(capsys.readouterr().out)


@pytest.fixture
def refused(tmp_path, ssh_state_dir):
    """A client config whose qv-refused-* hosts are a port of 127.0.0.1 no one
    listens on."""
    config = tmp_path / "refused_config"
    config.write_text(f"Host qv-refused-*\n  HostName 127.0.0.1\n  Port {free_port()}\n  BatchMode yes\n")
    return config


class HeldPort:
    """A port that takes connections and says nothing until `expected` of
    them are open at once, then closes them all and stops listening;
    `peak` is the most it held open at once. `stop()` ends it early."""

    def __init__(self, expected: int):
        self.expected = expected
        self.peak = 0
        self.stopped = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._hold, daemon=True)
        self.thread.start()

    @staticmethod
    def _closed_by_peer(connection: socket.socket) -> bool:
        # What the client sent (its banner) is read first: the end of the
        # stream comes after it.
        try:
            while connection.recv(4096, socket.MSG_DONTWAIT):
                pass
        except BlockingIOError:
            return False
        except ConnectionError:
            pass
        return True

    def _hold(self):
        held = []
        try:
            while self.peak < self.expected and not self.stopped.is_set():
                try:
                    held.append(self.listener.accept()[0])
                except TimeoutError:
                    continue
                held = [c for c in held if not self._closed_by_peer(c) or c.close()]
                self.peak = max(self.peak, len(held))
        finally:
            self.listener.close()
            for connection in held:
                connection.close()

    def stop(self):
        self.stopped.set()
        self.thread.join()


@pytest.fixture
def nixos_ssh(nixos_machine):
    host = NixosHost(nixos_machine, "ssh", awaitable=True)
    yield host
    host.restore()


# -- facts -----------------------------------------------------------------


def test_facts_table_of_the_local_host(capsys):
    assert main(["facts"]) == 0
    host, *lines = capsys.readouterr().out.splitlines()
    assert host == "local://"
    # One line per fact, in order, every value starting in the same column.
    column = 2 + max(len(fact.label) for fact in FACTS) + 2
    rows = {line[:column].strip(): line[column:] for line in lines}
    assert list(rows) == [fact.label for fact in FACTS]
    assert all(value and not value[0].isspace() for value in rows.values()), lines
    assert rows["kernel"] == os.uname().release
    assert rows["architecture"] == os.uname().machine
    assert rows["user"] == pwd.getpwuid(os.geteuid()).pw_name


def test_facts_of_two_hosts_at_once_in_json(capsys, sshd):
    remote = f"ssh://{sshd.alias('cli')}"
    status, hosts = facts_json(capsys, "--ssh-config", str(sshd.client_config), "local://", remote)
    assert status == 0
    assert [entry["host"] for entry in hosts] == ["local://", remote]
    for entry, user in zip(hosts, [pwd.getpwuid(os.geteuid()).pw_name, sshd.user]):
        assert set(entry) == {"host", "facts", "unavailable"}
        assert set(entry["facts"]) | set(entry["unavailable"]) == FACT_KEYS
        facts = entry["facts"]
        assert facts["user"] == user
        assert facts["kernel"] == os.uname().release
        assert facts["uptime"] > 0
        assert facts["nixos"] is None
        assert set(facts["os"]) == {"id", "name", "version", "pretty_name"}
        assert set(facts["root_filesystem"]) == {"filesystem", "device"}
    # The test sshd shares the network with this process: both see it listen.
    for entry in hosts:
        assert {"protocol": "tcp", "port": sshd.port, "address": "127.0.0.1"} in entry["facts"]["listening"]


def test_an_unreachable_host_is_reported_and_the_others_still_answer(capsys, refused):
    status, hosts = facts_json(capsys, "--ssh-config", str(refused), "ssh://qv-refused-json", "local://")
    assert status == 2
    failed, local = hosts
    assert set(failed) == {"host", "error"}
    assert failed["error"]["type"] == "ConnectionError"
    assert "qv-refused-json" in failed["error"]["message"]
    assert any("Connection refused" in note for note in failed["error"]["notes"]), failed
    assert local["facts"]["user"]

    assert main(["facts", "--ssh-config", str(refused), "ssh://qv-refused-table"]) == 2
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "ssh://qv-refused-table"
    assert out[1].split()[0] == "error"
    assert any("Connection refused" in line for line in out[2:]), out


def test_hosts_are_opened_at_the_same_time(capsys, tmp_path, ssh_state_dir):
    held = HeldPort(expected=2)
    config = tmp_path / "held_config"
    config.write_text(f"Host qv-held-*\n  HostName 127.0.0.1\n  Port {held.port}\n  BatchMode yes\n")
    # One after another, each connect waits out its timeout for a banner
    # before the next one starts; at once, both are held, then dropped.
    try:
        status, reports = facts_json(capsys, "--connect-timeout", "2", "--ssh-config", str(config),
                                     "ssh://qv-held-a", "ssh://qv-held-b")
    finally:
        held.stop()
    assert status == 2
    assert [set(report) for report in reports] == [{"host", "error"}] * 2
    assert held.peak == 2


def test_nixos_facts_appear_for_a_nixos_host(capsys, nixos_ssh, nixos_machine):
    nixos_ssh.stub("systemctl", "nginx.service loaded failed failed nginx\n"
                                "backup.timer loaded failed failed Backup\n")
    remote = f"ssh://{nixos_machine.sshd.alias('cli-nixos')}"
    config = str(nixos_machine.sshd.client_config)
    status, [entry] = facts_json(capsys, "--ssh-config", config, remote)
    assert status == 0
    assert entry["facts"]["nixos"] == {"version": NIXOS_VERSION, "generations": GENERATIONS,
                                       "specialisations": sorted(SPECIALISATIONS)}
    assert entry["facts"]["failed_units"] == ["nginx.service", "backup.timer"]

    assert main(["facts", "--ssh-config", config, remote]) == 0
    out = capsys.readouterr().out
    assert f"{NIXOS_VERSION}; {GENERATIONS} generations; specialisations: nvidia, powersave" in out
    assert "nginx.service, backup.timer" in out


@pytest.mark.parametrize("how", ["not installed", "no systemd running"])
def test_a_host_without_systemd_has_its_failed_units_unavailable(capsys, nixos_ssh, nixos_machine, how):
    remote = f"ssh://{nixos_machine.sshd.alias('cli-nixos')}"
    config = str(nixos_machine.sshd.client_config)
    if how == "not installed":
        with nixos_ssh.cannot_start("systemctl"):
            status, [entry] = facts_json(capsys, "--ssh-config", config, remote)
    else:
        nixos_ssh.stub("systemctl", stderr="System has not been booted with systemd as init system (PID 1).\n"
                       "Failed to connect to bus: Host is down\n", rc=1)
        status, [entry] = facts_json(capsys, "--ssh-config", config, remote)
        assert entry["unavailable"]["failed_units"] == \
            "System has not been booted with systemd as init system (PID 1)."
    assert status == 0
    assert set(entry["unavailable"]) == {"failed_units"}
    assert entry["unavailable"]["failed_units"]
    assert set(entry["facts"]) == FACT_KEYS - {"failed_units"}


def test_many_hosts_show_progress_on_a_terminal(capsys, monkeypatch):
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)
    assert main(["facts", *["local://"] * 4]) == 0
    captured = capsys.readouterr()
    assert "facts: 4/4 hosts" in captured.err
    assert captured.out.count("local://\n") == 4


# -- run -------------------------------------------------------------------

RUN_CASES = [
    (["sh", "-c", "printf out; printf 'two\\n\\nlines' >&2; exit 3"], 3, "out", "two\n\nlines"),
    (["true"], 0, "", ""),
    # Every word after the first "--" is the command's, a later "--" too.
    (["sh", "-c", 'printf "%s|" "$@"', "sh", "--", "-x"], 0, "--|-x|", ""),
]


@pytest.mark.parametrize("argv, status, out, err", RUN_CASES)
@pytest.mark.parametrize("kind", ["local", "ssh"])
def test_run_prints_what_the_command_printed_and_exits_with_its_status(capsys, request, kind, argv, status,
                                                                       out, err):
    if kind == "local":
        prefix = ["run", "local://"]
    else:
        sshd = request.getfixturevalue("sshd")
        prefix = ["run", "--ssh-config", str(sshd.client_config), f"ssh://{sshd.alias('cli-run')}"]
    assert main([*prefix, "--", *argv]) == status
    assert capsys.readouterr() == (out, err)


@pytest.mark.parametrize("argv, status", [(["qv-no-such-program"], 127), (["sh", "-c", "kill -9 $$"], 255)],
                         ids=["not found", "killed"])
@pytest.mark.parametrize("kind", ["local", "ssh"])
def test_run_of_a_command_that_never_exits_by_itself_exits_as_a_shell_and_ssh_do(capsys, request, kind, argv,
                                                                                 status):
    host = "local://"
    options = []
    if kind == "ssh":
        sshd = request.getfixturevalue("sshd")
        host, options = f"ssh://{sshd.alias('cli-run')}", ["--ssh-config", str(sshd.client_config)]
    assert main(["run", *options, host, "--", *argv]) == status
    captured = capsys.readouterr()
    assert captured.out == ""
    if status == 127:
        assert captured.err.startswith(f"quorvane: {host}: ")


def test_run_on_an_unreachable_host_exits_255(capsys, refused):
    assert main(["run", "--ssh-config", str(refused), "ssh://qv-refused-run", "--", "true"]) == 255
    err = capsys.readouterr().err
    assert err.startswith("quorvane: ssh://qv-refused-run: ")
    assert "Connection refused" in err


@pytest.mark.parametrize("argv", [
    ["run", "local://", "--connect-timeout", "5", "--", "echo", "hi"],
    ["run", "--connect-timeout", "5", "local://", "--", "echo", "hi"],
    ["run", "local://", "echo", "hi"],
    ["run", "local://", "--", "echo", "--connect-timeout", "5"],
])
def test_run_options_go_before_the_command(capsys, argv):
    assert main(argv) == 0
    out = capsys.readouterr().out
    assert out == ("hi\n" if argv[-1] == "hi" else "--connect-timeout 5\n")


@pytest.mark.parametrize("argv", [
    ["run", "local://"],
    ["run", "local://", "--"],
    ["run"],
    ["run", "local://", "--connect-timeout", "5", "echo", "hi"],  # a misplaced option, no "--"
    ["run", "local://", "--json", "--", "echo", "hi"],  # not an option of run
    ["run", "local://", "--connect-timeout", "--", "echo"],
    ["facts", "--connect-timeout", "0"],
    ["facts", "--connect-timeout", "soon"],
    ["facts", "--ssh-config", "/nonexistent/ssh_config"],
    ["frobnicate"],
    [],
])
def test_a_bad_command_line_exits_2(capsys, argv):
    with pytest.raises(SystemExit) as exit:
        main(argv)
    assert exit.value.code == 2
    assert capsys.readouterr().err.startswith("usage: quorvane")


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize("launcher", [[sys.executable, "-m", "quorvane"],
                                      [str(Path(sys.executable).parent / "quorvane")]],
                         ids=["python -m quorvane", "console script"])
def test_the_command_runs_as_a_program(launcher):
    done = subprocess.run([*launcher, "run", "local://", "--", "sh", "-c", "echo hi; exit 4"],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (4, "hi\n"), done.stderr
    done = subprocess.run([*launcher, "facts", "--json"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    [entry] = json.loads(done.stdout)
    assert entry["facts"]["architecture"] == os.uname().machine


# -- Parsers ---------------------------------------------------------------


@pytest.mark.parametrize("line, fields", [
    ("ID=debian", {"ID": "debian"}),
    ('NAME="Debian GNU/Linux"', {"NAME": "Debian GNU/Linux"}),
    ("NAME='It''s'", {"NAME": "Its"}),
    ("A='$no \\ escapes'", {"A": "$no \\ escapes"}),
    ('A="\\"q\\" \\\\ \\$x \\`c\\`"', {"A": '"q" \\ $x `c`'}),
    ('A="kept \\n \\a"', {"A": "kept \\n \\a"}),  # a backslash before other characters stays
    ("A=two\\ words", {"A": "two words"}),
    ("A=\"x\"'y'z", {"A": "xyz"}),
    ("A=value # comment", {"A": "value"}),
    ("A=", {"A": ""}),
    ('A=""', {"A": ""}),
    ('  A="indented"  ', {"A": "indented"}),
    ("# NAME=commented", {}),
    ("", {}),
    ('A="unterminated', {}),
    ("A='unterminated", {}),
    ("no assignment", {}),
    ("1A=x", {}),
    ("export A=x", {}),
    ("A=first\nA=second", {"A": "second"}),
    ("A=ü\r\nB=2", {"A": "ü", "B": "2"}),
])
def test_os_release_assignments(line, fields):
    assert parse_os_release(line) == fields


@pytest.mark.parametrize("text, release", [
    ('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\nVERSION_ID="12"\n'
     'VERSION="12 (bookworm)"\nID=debian\n',
     OsRelease("debian", "Debian GNU/Linux", "12 (bookworm)", "Debian GNU/Linux 12 (bookworm)")),
    ("NAME=NixOS\nVERSION_ID=24.05\nID=nixos\n", OsRelease("nixos", "NixOS", "24.05", "NixOS 24.05")),
    ("ID=rolling\n", OsRelease("rolling", "Linux", None, "Linux")),  # os-release(5)'s defaults
])
def test_os_release_identity(text, release):
    assert os_release(text) == release


@pytest.mark.parametrize("text", ["", "# only a comment\n", "garbage\n"])
def test_os_release_without_assignments_is_unavailable(text):
    with pytest.raises(FactUnavailable):
        os_release(text)


@pytest.mark.parametrize("text, sockets", [
    ("tcp LISTEN 0 128 0.0.0.0:22 0.0.0.0:*\n", [("tcp", 22, "0.0.0.0")]),
    ("tcp   LISTEN 0      128             [::]:22           [::]:*    \n", [("tcp", 22, "::")]),
    ("udp UNCONN 0 0 *:5353 *:*\n", [("udp", 5353, "*")]),
    ("udp UNCONN 0 0 127.0.0.53%lo:53 0.0.0.0:*\n", [("udp", 53, "127.0.0.53%lo")]),
    ("udp UNCONN 0 0 [fe80::1%eth0]:546 [::]:*\n", [("udp", 546, "fe80::1%eth0")]),
    ("tcp LISTEN 0 4096 [::ffff:127.0.0.1]:8080 *:* users:((\"java\",pid=1,fd=3))\n",
     [("tcp", 8080, "::ffff:127.0.0.1")]),
    # A header (releases without -H), repeats and order.
    ("Netid State Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
     "udp UNCONN 0 0 0.0.0.0:68 0.0.0.0:*\n"
     "tcp LISTEN 0 128 0.0.0.0:631 0.0.0.0:*\n"
     "tcp LISTEN 0 128 0.0.0.0:22 0.0.0.0:*\n"
     "tcp LISTEN 0 128 0.0.0.0:22 0.0.0.0:*\n",
     [("tcp", 22, "0.0.0.0"), ("tcp", 631, "0.0.0.0"), ("udp", 68, "0.0.0.0")]),
    # Other protocols, ports that are no number, short lines, nothing at all.
    ("raw UNCONN 0 0 *:ipv6-icmp *:*\ntcp LISTEN 0 1 *:* *:*\ntcp LISTEN\n", []),
    ("", []),
])
def test_listening_sockets(text, sockets):
    assert parse_listening(text) == [ListeningSocket(*socket) for socket in sockets]


@pytest.mark.parametrize("sockets, summary", [
    ([("tcp", 22, "0.0.0.0"), ("tcp", 22, "::"), ("udp", 68, "0.0.0.0"), ("tcp", 631, "127.0.0.1")],
     "tcp 22, 631; udp 68"),
    ([("udp", 53, "127.0.0.53%lo")], "udp 53"),
    ([], "none"),
])
def test_listening_summary(sockets, summary):
    assert show_listening(sorted(ListeningSocket(*socket) for socket in sockets)) == summary


@pytest.mark.parametrize("text, units", [
    ("nginx.service loaded failed failed A web server\nbackup.timer loaded failed failed Backup\n",
     ["nginx.service", "backup.timer"]),
    ("● nginx.service loaded failed failed A web server\n", ["nginx.service"]),
    ("\n", []),
    ("", []),
])
def test_failed_units(text, units):
    assert parse_failed_units(text) == units


@pytest.mark.parametrize("text, seconds", [("9252.56 4459.61\n", 9252.56), ("0.00 0.00", 0.0), ("17", 17.0)])
def test_uptime(text, seconds):
    assert parse_uptime(text) == seconds


@pytest.mark.parametrize("text", ["", "\n", "soon 1.0\n", "nan 1.0", "-3.0 1.0", "inf 1"])
def test_uptime_that_is_no_duration_is_unavailable(text):
    with pytest.raises(FactUnavailable):
        parse_uptime(text)


@pytest.mark.parametrize("text, word", [("6.1.0-18-amd64\n", "6.1.0-18-amd64"), ("x86_64", "x86_64"),
                                        ("", None), ("two words\n", None)])
def test_one_word(text, word):
    if word is None:
        with pytest.raises(FactUnavailable):
            one_word(text, "the kernel release")
    else:
        assert one_word(text, "the kernel release") == word
