"""The pytest plugin, driven through inner pytest sessions (pytester): host
fixtures parametrised over the session's hosts, limits, unreachable hosts,
xdist workers, and pytest-testinfra loaded next to it."""

import socket
from importlib.metadata import entry_points

import pytest

from quorvane.plugin import Settings, hosts_for

# The entry-point name pytest registers pytest-testinfra's plugin under, for
# `-p no:NAME`; found rather than guessed, as it is not the package's name.
TESTINFRA = next(
    (ep.name for ep in entry_points(group="pytest11") if ep.value.startswith("testinfra")), None
)
needs_testinfra = pytest.mark.skipif(TESTINFRA is None, reason="pytest-testinfra is not installed")

INI = "[pytest]\nasyncio_default_fixture_loop_scope = function\n"


@pytest.fixture
def silent_listener():
    """A TCP port that accepts connections (the kernel completes them) and
    never answers: an SSH connect to it waits for a banner until its timeout.
    Its backlog tells how many connects were tried."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield listener


@pytest.fixture
def refusing_port():
    """A bound TCP port that does not listen: connects to it are refused."""
    with socket.socket() as bound:
        bound.bind(("127.0.0.1", 0))
        yield bound.getsockname()[1]


def pending_connections(listener: socket.socket) -> int:
    listener.setblocking(False)
    count = 0
    while True:
        try:
            listener.accept()[0].close()
        except BlockingIOError:
            return count
        count += 1


@pytest.mark.parametrize(
    ("ini", "args", "expected"),
    [
        ("", [], Settings(("local://",), None, 10.0, False)),
        (
            "quorvane_hosts = ssh://a, ssh://b\n  ssh://a\nquorvane_ssh_config = ssh_config\n"
            "quorvane_connect_timeout = 2.5\nquorvane_skip_unreachable = true\n",
            [],
            Settings(("ssh://a", "ssh://b"), "conf/ssh_config", 2.5, True),
        ),
        (
            "quorvane_hosts = ssh://a\nquorvane_connect_timeout = 2.5\n",
            ["--hosts", "ssh://c", "--hosts", "ssh://d,ssh://c", "--connect-timeout", "3",
             "--skip-unreachable", "--ssh-config", "conf/ssh_config"],
            Settings(("ssh://c", "ssh://d"), "conf/ssh_config", 3.0, True),
        ),
        ("", ["--quorvane-hosts", "ssh://e", "--quorvane-connect-timeout", "0.5"],
         Settings(("ssh://e",), None, 0.5, False)),
    ],
    ids=["defaults", "ini", "command-line-over-ini", "prefixed-options"],
)
def test_settings_from_command_line_then_ini_then_defaults(pytester, ini, args, expected):
    (pytester.path / "conf").mkdir()
    (pytester.path / "conf" / "ssh_config").write_text("")
    # The ini file lives in conf/: its relative paths are read from there,
    # the command line's from the invocation directory.
    pytester.path.joinpath("conf", "pytest.ini").write_text("[pytest]\n" + ini)
    config = pytester.parseconfig("-c", "conf/pytest.ini", "-p", f"no:{TESTINFRA}", *args)
    settings = Settings.of(config)
    if expected.ssh_config is not None:
        expected = Settings(expected.hosts, str(pytester.path / expected.ssh_config),
                            expected.connect_timeout, expected.skip_unreachable)
    assert settings == expected


@pytest.mark.parametrize(
    ("args", "complaint"),
    [
        (["--hosts", ","], "--hosts names no host"),
        (["--connect-timeout", "0"], "positive number of seconds, not '0'"),
        (["--connect-timeout", "soon"], "positive number of seconds, not 'soon'"),
        (["--ssh-config", "missing"], "missing is not a file"),
    ],
)
def test_bad_settings_are_usage_errors(pytester, args, complaint):
    config = pytester.parseconfig("-p", f"no:{TESTINFRA}", *args)
    with pytest.raises(pytest.UsageError, match=complaint):
        Settings.of(config)


@pytest.mark.parametrize(
    ("limit", "expected"),
    [
        (None, ["local://", "ssh://web1", "ssh://web2", "ssh://db[1]"]),
        (["ssh://web*"], ["ssh://web1", "ssh://web2"]),
        (["ssh://web2", "local://"], ["local://", "ssh://web2"]),  # the session's order
        (["ssh://db[1]"], ["ssh://db[1]"]),  # brackets are no pattern for an exact string
        (["ssh://db1"], []),
        ([], []),
    ],
)
def test_a_limit_filters_the_session_hosts(limit, expected):
    settings = Settings(("local://", "ssh://web1", "ssh://web2", "ssh://db[1]"), None, 10.0, False)
    assert hosts_for(settings, limit) == expected


HOSTS_MODULE = """
import os
import pytest

def own_mount_namespace():
    return os.readlink("/proc/self/ns/mnt")

# The test sshd runs in a mount namespace of its own: commands reached
# through it see another one than this process.
def test_host(host, quorvane_connection):
    seen = host.check_output("readlink", "/proc/self/ns/mnt")
    assert (seen != own_mount_namespace()) == quorvane_connection.startswith("ssh://")

@pytest.mark.asyncio
async def test_async_host(async_host, quorvane_connection):
    seen = await async_host.check_output("readlink", "/proc/self/ns/mnt")
    assert (seen != own_mount_namespace()) == quorvane_connection.startswith("ssh://")

@pytest.mark.hosts("ssh://qv-*")
def test_pattern(host):
    assert host.file("/").is_directory()

@pytest.mark.hosts("local://")
def test_exact(host):
    pass

@pytest.mark.hosts("ssh://elsewhere")
def test_nowhere(host):
    pass
"""

LIMITED_MODULE = """
import pytest

quorvane_hosts = ["ssh://qv-plugin"]

def test_module_variable(host):
    pass

@pytest.mark.hosts("local://")
def test_marker_over_module_variable(host):
    pass
"""

BAD_LIMIT_MODULE = """
quorvane_hosts = "ssh://qv-plugin"

def test_never_collected(host):
    pass
"""

MESSAGES_MODULE = """
import pytest

pytestmark = pytest.mark.hosts("local://")

def test_uncalled(host):
    probe = host.file("/")
    assert probe.exists

def test_compared(host):
    assert host.file("/").mode == 0o755

def test_identity(host):
    assert host.file("/").exists is True
"""


@needs_testinfra
def test_host_fixtures_over_two_hosts(pytester, sshd):
    """One session over the local host and the test sshd, with pytest-testinfra
    left out so the short names are quorvane's: ids, limits, the async twin
    (pytest-asyncio's strict mode), and the uncalled-method messages."""
    pytester.makeini(INI)
    pytester.makepyfile(test_hosts=HOSTS_MODULE, test_limited=LIMITED_MODULE,
                        test_bad_limit=BAD_LIMIT_MODULE, test_messages=MESSAGES_MODULE)
    ssh = f"ssh://{sshd.alias('plugin')}"
    result = pytester.runpytest("-p", f"no:{TESTINFRA}", "-rs", "--continue-on-collection-errors",
                                "--hosts", f"local://,{ssh}", f"--ssh-config={sshd.client_config}")

    passed, skipped, failed = result.reprec.listoutcomes()
    assert {report.nodeid for report in passed} == {
        "test_hosts.py::test_host[local://]",
        f"test_hosts.py::test_host[{ssh}]",
        "test_hosts.py::test_async_host[local://]",
        f"test_hosts.py::test_async_host[{ssh}]",
        f"test_hosts.py::test_pattern[{ssh}]",
        "test_hosts.py::test_exact[local://]",
        f"test_limited.py::test_module_variable[{ssh}]",
        "test_limited.py::test_marker_over_module_variable[local://]",
    }
    assert [report.nodeid for report in skipped] == ["test_hosts.py::test_nowhere[no-host]"]
    assert {report.nodeid for report in failed} == {
        "test_bad_limit.py",
        "test_messages.py::test_uncalled[local://]",
        "test_messages.py::test_compared[local://]",
        "test_messages.py::test_identity[local://]",
    }
    result.stdout.fnmatch_lines_random([
        f"*@pytest.mark.hosts names none of the session's hosts (local://, {ssh})",
        "*quorvane_hosts in test_bad_limit takes a list of connection strings, not 'ssh://qv-plugin'",
        # The line of the assert, and no frame of the guard's own.
        ">       assert probe.exists",
        "E       *UncalledProbeMethod: <File />.exists is a method and always true: call it, exists(), "
        "at */test_messages.py:7; *-p quorvane.testinfra*",
        "E       *UncalledProbeMethod: <File />.mode is a method compared with 493: call it, mode(), "
        "at */test_messages.py:10; *-p quorvane.testinfra*",
        "E         exists is a method: call it, exists()",
    ])
    assert "_guard.py" not in result.stdout.str()


@pytest.mark.parametrize("skip", [False, True], ids=["fail", "skip"])
def test_unreachable_hosts_reported_once_each(pytester, ssh_state_dir, silent_listener, refusing_port, skip):
    silent = f"ssh://127.0.0.1:{silent_listener.getsockname()[1]}"
    refused = f"ssh://127.0.0.1:{refusing_port}"
    pytester.makeini(INI)
    pytester.makepyfile(
        test_one="def test_a(quorvane_host): pass\ndef test_b(quorvane_async_host): pass\n",
        test_two="def test_c(quorvane_host): pass\n",
    )
    # A subprocess, so that a connect that never ends fails the test instead of hanging it.
    result = pytester.runpytest_subprocess(
        "-rs", "--quorvane-hosts", f"local://,{silent},{refused}", "--quorvane-connect-timeout", "1",
        *(["--quorvane-skip-unreachable"] if skip else []), timeout=300,
    )

    outcome = "skipped" if skip else "errors"
    result.assert_outcomes(passed=3, **{outcome: 6})
    # One connect per host per process: the second and third tests reuse the failure.
    assert pending_connections(silent_listener) == 1
    reasons = [f"{silent} is unreachable: Connection to 127.0.0.1 port * timed out",
               f"{refused} is unreachable: ssh: connect to host 127.0.0.1 port * Connection refused"]
    if skip:
        result.stdout.fnmatch_lines_random([f"SKIPPED [[]1[]] test_*.py:*: {reason}" for reason in reasons])
    else:
        result.stdout.fnmatch_lines_random(reasons)
    # The full diagnostics (ssh's command line among them) once per host.
    output = result.stdout.str()
    assert output.count("quorvane: unreachable hosts") == 1
    assert output.count("command: ssh ") == 2
    result.stdout.fnmatch_lines([f"{silent}:", "    ConnectionError: *", "    host: " + silent,
                                 "    command: ssh *", "    exit status: 255", "    stderr: *"],
                                consecutive=True)


CONNECT_LOG_CONFTEST = """
import os
import quorvane

LOG = {log!r}
_connect = quorvane.connect

def log(line):
    with open(LOG, "a") as out:
        out.write(line + "\\n")

def connect(connection, *args, **kwargs):
    log(f"connect {{os.getpid()}} {{connection}}")
    return _connect(connection, *args, **kwargs)

quorvane.connect = connect

def pytest_configure(config):
    role = "worker" if hasattr(config, "workerinput") else "controller"
    log(f"{{role}} {{os.getpid()}}")
"""

SPREAD_MODULE = """
import pytest

@pytest.mark.parametrize("n", range(4))
def test_sync(quorvane_host, n):
    assert quorvane_host.exists("sh")

# Two, so that one module-scoped async host serves two event loops.
@pytest.mark.parametrize("n", range(2))
async def test_async(quorvane_async_host, n):
    assert await quorvane_async_host.file("/").is_directory()
"""


def test_xdist_workers_open_their_own_hosts(pytester, sshd):
    """-n 2, with pytest-asyncio's auto mode: each worker opens the hosts its
    tests need, once each (two modules, so not just once per module scope);
    the controller opens none."""
    log = pytester.path / "connects.log"
    pytester.makeini(INI)
    pytester.makeconftest(CONNECT_LOG_CONFTEST.format(log=str(log)))
    pytester.makepyfile(test_spread=SPREAD_MODULE, test_spread_more=SPREAD_MODULE)
    ssh = f"ssh://{sshd.alias('plugin-xdist')}"
    result = pytester.runpytest_subprocess(
        "-n", "2", "--asyncio-mode=auto", "--quorvane-hosts", f"local://,{ssh}",
        f"--quorvane-ssh-config={sshd.client_config}", timeout=300,
    )

    result.assert_outcomes(passed=24)
    entries = [line.split(" ", 2) for line in log.read_text().splitlines()]
    roles = {pid: role for role, pid, *_ in entries if role in ("controller", "worker")}
    connects = [(pid, connection) for kind, pid, connection in (e for e in entries if e[0] == "connect")]
    assert sorted(roles.values()) == ["controller", "worker", "worker"]
    assert {roles[pid] for pid, _ in connects} == {"worker"}
    assert len(connects) == len(set(connects))
    assert {connection for _, connection in connects} == {"local://", ssh}


TESTINFRA_NEXT_TO_QUORVANE = """
import quorvane

def test_both(host, quorvane_host, quorvane_async_host, pytestconfig):
    assert type(host).__module__ == "testinfra.host"
    assert isinstance(quorvane_host, quorvane.Host)
    assert isinstance(quorvane_async_host, quorvane.AsyncHost)
    assert pytestconfig.getoption("hosts") == "local://"  # testinfra's
    assert pytestconfig.getoption("quorvane_hosts") == ["local://"]
    # A short name testinfra does not hold is still quorvane's.
    assert pytestconfig.getoption("quorvane_connect_timeout") == "3"
"""


@needs_testinfra
@pytest.mark.parametrize("load_first", [["-p", TESTINFRA], ["-p", "quorvane"]],
                         ids=["testinfra-first", "quorvane-first"])
def test_testinfra_keeps_its_names(pytester, load_first):
    pytester.makeini(INI)
    pytester.makepyfile(test_both=TESTINFRA_NEXT_TO_QUORVANE)
    result = pytester.runpytest(*load_first, "--hosts", "local://", "--quorvane-hosts", "local://",
                                "--connect-timeout", "3")
    result.assert_outcomes(passed=1)

