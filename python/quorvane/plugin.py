"""The pytest plugin: `host` and `async_host` fixtures over the hosts a
session names, opened lazily, once per host per process.

Options (each with an ini twin): `--hosts`, `--ssh-config`,
`--connect-timeout`, `--command-timeout`, `--skip-unreachable`,
`--connection=ansible` and `--ansible-inventory` (then `--hosts` holds
Ansible host patterns, default `all`: docs/ansible.md); every one is also registered as
`--quorvane-...`, and the short spelling only when no other plugin holds it
(pytest-testinfra holds `--hosts`, `--ssh-config`, `--connection`,
`--ansible-inventory` and `host`). Likewise the
fixtures are always `quorvane_host` / `quorvane_async_host`, and `host` /
`async_host` too when no other plugin defines either. See docs/pytest.md."""

from __future__ import annotations

import argparse
import copy
import fnmatch
import inspect
import math
import os
import re
import types
from collections.abc import Generator, Iterable, Sequence
from dataclasses import dataclass
from typing import Any

import pytest
from _pytest.fixtures import getfixturemarker

import quorvane

from . import _ansible
from ._ansible import strings as ansible_strings
from ._eventually import eventually
from ._guard import ProbeMethod, UncalledProbeMethod
from ._host import AsyncHost, Host

LOCAL = "local://"
DEFAULT_CONNECT_TIMEOUT = 10.0
MARKER = "hosts"
MODULE_VARIABLE = "quorvane_hosts"
_SHORT_FIXTURES = ("host", "async_host")
# The key under which a test report carries an unreachable host's full
# diagnostics; a report is what crosses from an xdist worker to the controller.
_DIAGNOSTICS_KEY = "quorvane unreachable host"
_GUARD_SOURCE = inspect.getfile(ProbeMethod)


@dataclass(frozen=True)
class _Option:
    name: str  # "ssh_config": --ssh-config, --quorvane-ssh-config, ini quorvane_ssh_config
    help: str
    argparse: dict[str, Any]
    ini_type: str

    @property
    def dest(self) -> str:
        return f"quorvane_{self.name}"

    @property
    def short(self) -> str:
        return "--" + self.name.replace("_", "-")

    @property
    def prefixed(self) -> str:
        return "--quorvane-" + self.name.replace("_", "-")


_OPTIONS = (
    _Option(
        "hosts",
        "connection strings of the hosts the host fixtures run against, comma-separated; "
        f"may be repeated (default: {LOCAL})",
        {"action": "append", "metavar": "CONNECTIONS"},
        "string",
    ),
    _Option(
        "ssh_config",
        "OpenSSH client configuration file used instead of the user's own",
        {"metavar": "FILE"},
        "string",
    ),
    _Option(
        "connect_timeout",
        f"seconds an SSH connect may take before the host counts as unreachable "
        f"(default: {DEFAULT_CONNECT_TIMEOUT:g})",
        {"metavar": "SECONDS"},
        "string",
    ),
    _Option(
        "command_timeout",
        "seconds any command on the hosts may run, probes' included, before it is ended "
        "and TimeoutError raised (default: no limit)",
        {"metavar": "SECONDS"},
        "string",
    ),
    _Option(
        "connection",
        "ansible: the hosts are those of an Ansible inventory, --hosts holding Ansible host "
        "patterns (default: all)",
        {"metavar": "TYPE"},
        "string",
    ),
    _Option(
        "ansible_inventory",
        "Ansible inventory (a file or a directory) whose hosts --hosts names by Ansible host "
        "patterns (default: all; without it, Ansible's own default inventory)",
        {"metavar": "PATH"},
        "string",
    ),
    _Option(
        "skip_unreachable",
        "skip the tests of a host that cannot be reached instead of failing them",
        {"action": "store_true", "default": None},
        "bool",
    ),
)


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("quorvane", "quorvane hosts")
    for option in _OPTIONS:
        group.addoption(option.prefixed, dest=option.dest, help=option.help, **option.argparse)
        ini_help = f"{option.help} [{option.prefixed}]"
        parser.addini(option.dest, ini_help, type=option.ini_type)  # type: ignore[arg-type]


@pytest.hookimpl(tryfirst=True)
def pytest_load_initial_conftests(
    early_config: pytest.Config, parser: pytest.Parser, args: list[str]
) -> None:
    # The short spellings are added here rather than in pytest_addoption: by
    # now every plugin pytest loads at startup (entry points, -p, PYTEST_PLUGINS)
    # has added its options, whatever the order of loading, so a name another
    # plugin holds is seen as taken instead of making that plugin's
    # registration fail later.
    group = parser.getgroup("quorvane")
    added = [option for option in _OPTIONS if _add_if_free(parser, group, option)]
    if added:
        # pytest found the initial conftests' anchors by parsing the command line
        # without these options, which took their values for test paths.
        reparsed = parser.parse_known_args(args, namespace=copy.copy(early_config.option))
        early_config.known_args_namespace.file_or_dir = reparsed.file_or_dir


def _add_if_free(parser: pytest.Parser, group: pytest.OptionGroup, option: _Option) -> bool:
    attrs = dict(option.argparse, dest=option.dest, help=f"same as {option.prefixed}")
    try:
        group.addoption(option.short, **attrs)
    except (argparse.ArgumentError, ValueError):  # held by another plugin
        return False
    try:
        # Older pytest builds its argparse parser lazily, so a conflict only
        # shows when parsing.
        parser.parse_known_args([])
    except argparse.ArgumentError:
        group.options.pop()
        return False
    return True


@dataclass(frozen=True)
class Settings:
    """The hosts and connect options of a session, from the command line,
    else the ini file, else the defaults."""

    hosts: tuple[str, ...]
    ssh_config: str | None
    connect_timeout: float
    skip_unreachable: bool
    command_timeout: float | None = None
    # Hosts from an Ansible inventory: `hosts` holds patterns. The inventory
    # is None for Ansible's own default one.
    ansible: bool = False
    ansible_inventory: str | None = None

    @classmethod
    def of(cls, config: pytest.Config) -> Settings:
        inventory = _path_setting(config, "ansible_inventory", file=False)
        ansible = _connection_setting(config) == "ansible" or inventory is not None
        return cls(
            hosts=_hosts_setting(config, "all" if ansible else LOCAL),
            ssh_config=_ssh_config_setting(config),
            connect_timeout=_connect_timeout_setting(config),
            skip_unreachable=_skip_unreachable_setting(config),
            command_timeout=_command_timeout_setting(config),
            ansible=ansible,
            ansible_inventory=inventory,
        )


def split_hosts(values: Iterable[str]) -> tuple[str, ...]:
    """Connection strings from comma- or space-separated lists, first
    occurrence kept, empty entries dropped."""
    seen: dict[str, None] = {}
    for value in values:
        for word in re.split(r"[,\s]+", value):
            if word:
                seen.setdefault(word, None)
    return tuple(seen)


def _hosts_setting(config: pytest.Config, default: str) -> tuple[str, ...]:
    given = config.getoption("quorvane_hosts")
    if given is not None:
        hosts = split_hosts(given)
        if not hosts:
            raise pytest.UsageError("--hosts names no host")
        return hosts
    from_ini = split_hosts([str(config.getini("quorvane_hosts"))])
    return from_ini or (default,)


def _connection_setting(config: pytest.Config) -> str | None:
    given = config.getoption("quorvane_connection") or str(config.getini("quorvane_connection")) or None
    if given not in (None, "ansible"):
        raise pytest.UsageError(f"--connection takes only ansible, not {given!r}: other hosts are named "
                                "by their connection strings in --hosts (ssh://db1, podman://web)")
    return given


def _path_setting(config: pytest.Config, name: str, *, file: bool) -> str | None:
    """A path option: relative to the invocation directory on the command
    line, to the ini file's in the ini file; it must exist."""
    flag = "--" + name.replace("_", "-")
    given = config.getoption(f"quorvane_{name}")
    if given is not None:
        base = config.invocation_params.dir
        source = flag
    else:
        given = str(config.getini(f"quorvane_{name}")) or None
        if given is None:
            return None
        base = config.inipath.parent if config.inipath is not None else config.rootpath
        source = f"the ini key quorvane_{name}"
    path = base / os.path.expanduser(given)
    if file and not path.is_file():
        raise pytest.UsageError(f"{source}: {path} is not a file")
    if not path.exists():
        raise pytest.UsageError(f"{source}: {path} does not exist")
    return str(path)


def _ssh_config_setting(config: pytest.Config) -> str | None:
    return _path_setting(config, "ssh_config", file=True)


def _seconds_setting(config: pytest.Config, name: str) -> float | None:
    given = config.getoption(f"quorvane_{name}") or str(config.getini(f"quorvane_{name}"))
    if not given:
        return None
    try:
        seconds = float(given)
    except ValueError:
        seconds = math.nan
    if not math.isfinite(seconds) or seconds <= 0:
        option = "--" + name.replace("_", "-")
        raise pytest.UsageError(f"{option} must be a positive number of seconds, not {given!r}")
    return seconds


def _connect_timeout_setting(config: pytest.Config) -> float:
    seconds = _seconds_setting(config, "connect_timeout")
    return DEFAULT_CONNECT_TIMEOUT if seconds is None else seconds


def _command_timeout_setting(config: pytest.Config) -> float | None:
    return _seconds_setting(config, "command_timeout")


def _skip_unreachable_setting(config: pytest.Config) -> bool:
    given = config.getoption("quorvane_skip_unreachable")
    return bool(given) if given is not None else bool(config.getini("quorvane_skip_unreachable"))


@dataclass(frozen=True)
class CannotOpen:
    """Why a host could not be opened: a one-line reason for each of its
    tests, the full diagnostics for the session's report."""

    connection: str
    reason: str
    diagnostics: str
    unreachable: bool  # False: the connection string itself is wrong


def cannot_open(connection: str, error: Exception) -> CannotOpen:
    notes = [str(note).replace("\r\n", "\n") for note in getattr(error, "__notes__", ())]
    headline = str(error) or type(error).__name__
    # ssh's own last words ("Connection refused") are what tells hosts apart.
    stderr = [note for note in notes if note.startswith("stderr:")]
    last_words = stderr[-1].splitlines()[-1].removeprefix("stderr:").strip() if stderr else ""
    unreachable = isinstance(error, OSError)
    if unreachable:
        reason = f"{connection} is unreachable: {last_words or headline}"
    else:
        reason = f"{connection}: {headline}"
    diagnostics = "\n".join([f"{type(error).__name__}: {headline}", *notes])
    return CannotOpen(connection, reason, diagnostics, unreachable)


class SessionHosts:
    """The hosts this process opened, or could not open, and the report of
    unreachable ones. One per config (a plugin registered at configure), not
    module state: each xdist worker, and each pytester session, has its own."""

    def __init__(self, settings: Settings) -> None:
        self.settings = settings
        self._targets: list[tuple[str, str]] | None = None
        self._opened: dict[str, Host] = {}
        self._failed: dict[str, CannotOpen] = {}
        # Hosts whose diagnostics this process already attached to a report.
        self._reported: set[str] = set()
        # Diagnostics gathered from reports (the controller's, under xdist).
        self._unreachable: dict[str, str] = {}

    def targets(self) -> list[tuple[str, str]]:
        """The session's hosts as (connection string, test id): the --hosts
        entries, or the inventory hosts their patterns name (resolved by
        Ansible once, on first need)."""
        if self._targets is None:
            settings = self.settings
            if not settings.ansible:
                self._targets = [(host, host) for host in settings.hosts]
            else:
                try:
                    names = _ansible.hosts(settings.hosts, settings.ansible_inventory)
                except _ansible.InventoryError as error:
                    raise pytest.UsageError(str(error)) from None
                inventory = settings.ansible_inventory
                self._targets = [(ansible_strings.format(name, inventory), name) for name in names]
        return self._targets

    def open(self, connection: str) -> Host | CannotOpen:
        if connection in self._opened:
            return self._opened[connection]
        if connection in self._failed:
            return self._failed[connection]
        try:
            host = quorvane.connect(
                connection,
                self.settings.ssh_config,
                connect_timeout=self.settings.connect_timeout,
                command_timeout=self.settings.command_timeout,
            )
        except (OSError, ValueError) as error:
            self._failed[connection] = cannot_open(connection, error)
            return self._failed[connection]
        self._opened[connection] = host
        return host

    @pytest.hookimpl(wrapper=True)
    def pytest_runtest_makereport(
        self, item: pytest.Item, call: pytest.CallInfo[None]
    ) -> Generator[None, pytest.TestReport, pytest.TestReport]:
        report = yield
        failure = self._failed.get(_connection_of(item) or "")
        if call.when == "setup" and not report.passed and failure is not None and failure.unreachable:
            if failure.connection not in self._reported:
                self._reported.add(failure.connection)
                report.user_properties.append((_DIAGNOSTICS_KEY, [failure.connection, failure.diagnostics]))
        return report

    def pytest_runtest_logreport(self, report: pytest.TestReport) -> None:
        for key, value in report.user_properties:
            if key == _DIAGNOSTICS_KEY and isinstance(value, (list, tuple)):
                connection, diagnostics = value
                self._unreachable.setdefault(str(connection), str(diagnostics))

    def pytest_terminal_summary(self, terminalreporter: Any) -> None:
        if not self._unreachable:
            return
        terminalreporter.section("quorvane: unreachable hosts", yellow=True)
        for connection, diagnostics in self._unreachable.items():
            terminalreporter.write_line(f"{connection}:")
            for line in diagnostics.splitlines():
                terminalreporter.write_line(f"    {line}")


def _connection_of(item: pytest.Item) -> str | None:
    callspec = getattr(item, "callspec", None)
    connection = callspec.params.get("quorvane_connection") if callspec is not None else None
    return connection if isinstance(connection, str) else None


_SESSION_HOSTS = pytest.StashKey[SessionHosts]()


def _session_hosts(config: pytest.Config) -> SessionHosts:
    return config.stash[_SESSION_HOSTS]


def pytest_configure(config: pytest.Config) -> None:
    session_hosts = SessionHosts(Settings.of(config))
    config.stash[_SESSION_HOSTS] = session_hosts
    config.pluginmanager.register(session_hosts, "quorvane-session-hosts")
    config.addinivalue_line(
        "markers",
        f"{MARKER}(*connections): run this test only on those of the session's hosts "
        "(--hosts) that equal or match (shell-style pattern) one of these",
    )
    config.addinivalue_line(
        "markers",
        "eventually(within, every=0.5): run the test's body again, its fixtures kept, until it "
        "passes or `within` seconds have gone by (quorvane.eventually)",
    )
    if not _fixtures_held_elsewhere(config.pluginmanager, _SHORT_FIXTURES):
        config.pluginmanager.register(_short_fixtures(), "quorvane-short-fixtures")


def _fixtures_held_elsewhere(pluginmanager: pytest.PytestPluginManager, names: Sequence[str]) -> set[str]:
    """Which of `names` a registered plugin (other than this one) defines as a fixture."""
    this = inspect.getmodule(_fixtures_held_elsewhere)
    held: set[str] = set()
    for plugin in pluginmanager.get_plugins():
        if plugin is this:
            continue
        for attribute, value in _namespace(plugin):
            marker = getfixturemarker(value)
            # A fixture may be renamed: @pytest.fixture(name="host").
            if marker is not None and (marker.name or attribute) in names:
                held.add(marker.name or attribute)
    return held


def _namespace(plugin: object) -> Iterable[tuple[str, object]]:
    """A plugin's attributes as stored, without running descriptors."""
    if isinstance(plugin, types.ModuleType):
        return list(vars(plugin).items())
    holder = plugin if isinstance(plugin, type) else type(plugin)
    return [item for klass in reversed(holder.__mro__) for item in vars(klass).items()]


def hosts_for(settings: Settings, limit: Sequence[str] | None) -> list[str]:
    """The session's hosts a test runs on: all of them, or those equal to or
    matching (shell-style) an entry of the test's limit, in session order."""
    return [connection for connection, _ in targets_for([(host, host) for host in settings.hosts], limit)]


def targets_for(targets: Sequence[tuple[str, str]], limit: Sequence[str] | None) -> list[tuple[str, str]]:
    """As hosts_for, over (connection, id) pairs: an entry may name either."""
    if limit is None:
        return list(targets)
    return [target for target in targets if any(_matches(name, entry) for name in target for entry in limit)]


def _matches(connection: str, entry: str) -> bool:
    # Equality first: a connection string names itself even when it holds
    # a pattern's characters ("[", "*", "?").
    return connection == entry or fnmatch.fnmatchcase(connection, entry)


def _limit_of(metafunc: pytest.Metafunc) -> tuple[list[str], str] | None:
    """The closest `hosts` marker's arguments, else the module's
    `quorvane_hosts`, with where they came from."""
    marker = metafunc.definition.get_closest_marker(MARKER)
    if marker is not None:
        return _connection_list(marker.args, f"@pytest.mark.{MARKER}"), f"@pytest.mark.{MARKER}"
    if hasattr(metafunc.module, MODULE_VARIABLE):
        where = f"{MODULE_VARIABLE} in {metafunc.module.__name__}"
        return _connection_list(getattr(metafunc.module, MODULE_VARIABLE), where), where
    return None


def _connection_list(value: object, where: str) -> list[str]:
    # A bare string would otherwise be read as a list of one-letter patterns.
    if not isinstance(value, (list, tuple)) or not all(isinstance(entry, str) for entry in value):
        pytest.fail(f"{where} takes a list of connection strings, not {value!r}", pytrace=False)
    return list(value)


def pytest_generate_tests(metafunc: pytest.Metafunc) -> None:
    if "quorvane_connection" not in metafunc.fixturenames:
        return
    state = _session_hosts(metafunc.config)
    found = _limit_of(metafunc)
    chosen = targets_for(state.targets(), found[0] if found else None)
    if chosen:
        connections, ids = [target[0] for target in chosen], [target[1] for target in chosen]
        metafunc.parametrize("quorvane_connection", connections, ids=ids, indirect=True, scope="module")
        return
    settings = state.settings
    if not state.targets():
        inventory = settings.ansible_inventory or "Ansible's default inventory"
        reason = f"the patterns {', '.join(settings.hosts)} name no host of {inventory}"
    else:
        assert found is not None
        reason = f"{found[1]} names none of the session's hosts ({', '.join(t[1] for t in state.targets())})"
    skipped = pytest.param(None, marks=pytest.mark.skip(reason=reason), id="no-host")
    metafunc.parametrize("quorvane_connection", [skipped], indirect=True, scope="module")


@pytest.fixture(scope="module")
def quorvane_connection(request: pytest.FixtureRequest) -> str:
    """The connection string of the host the test runs against, as in its id
    (`test_x[ssh://db1]`). The host fixtures are parametrised over the
    session's hosts (--hosts) through this one."""
    connection: str | None = getattr(request, "param", None)
    if connection is None:
        pytest.fail("the quorvane host fixtures must be requested by the test or its fixtures", pytrace=False)
    return connection


@pytest.fixture(scope="module")
def quorvane_host(request: pytest.FixtureRequest, quorvane_connection: str) -> Host:
    """A `quorvane.Host` for each of the session's hosts (--hosts, default
    local://), opened on first use, once per host per process. A host that
    cannot be opened fails (or, with --skip-unreachable, skips) each of its
    tests with a one-line reason; the full diagnostics come once at the end."""
    state = _session_hosts(request.config)
    opened = state.open(quorvane_connection)
    if isinstance(opened, Host):
        return opened
    if opened.unreachable and state.settings.skip_unreachable:
        pytest.skip(opened.reason)
    pytest.fail(opened.reason, pytrace=False)


@pytest.fixture(scope="module")
def quorvane_async_host(quorvane_host: Host) -> AsyncHost:
    """The `quorvane.AsyncHost` twin of `quorvane_host` (same host, same
    connection): its methods return awaitables, for `async def` tests."""
    return quorvane_host.a


def _short_fixtures() -> types.ModuleType:
    """`host` and `async_host` as a plugin of their own, registered only when
    no other plugin defines either (pytest-testinfra defines `host`)."""
    plugin = types.ModuleType(f"{__name__}.short_fixtures", _short_fixtures.__doc__)

    def host(quorvane_host: Host) -> Host:
        return quorvane_host

    def async_host(quorvane_async_host: AsyncHost) -> AsyncHost:
        return quorvane_async_host

    for function, twin in ((host, quorvane_host), (async_host, quorvane_async_host)):
        function.__doc__ = twin.__doc__
        setattr(plugin, function.__name__, pytest.fixture(scope="module")(function))
    return plugin


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem: pytest.Function) -> bool | None:
    """Runs a test marked `eventually` through quorvane.eventually: its body
    again and again, the fixtures set up once. An async test arrives here
    already wrapped by its plugin (pytest-asyncio) as a plain function."""
    marker = pyfuncitem.get_closest_marker("eventually")
    if marker is None:
        return None
    if marker.args or set(marker.kwargs) - {"within", "every"} or "within" not in marker.kwargs:
        raise pytest.UsageError(
            f"{pyfuncitem.nodeid}: use @pytest.mark.eventually(within=SECONDS, every=SECONDS), "
            f"not eventually{marker.args or ''}{marker.kwargs}"
        )
    function = pyfuncitem.obj
    arguments = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}

    def body() -> None:
        answer = function(**arguments)
        if inspect.isawaitable(answer):
            close = getattr(answer, "close", None)
            if close is not None:
                close()
            raise pytest.UsageError(f"{pyfuncitem.nodeid}: an async test marked eventually needs an async "
                                    "plugin (pytest-asyncio) to run it")

    eventually(body, **marker.kwargs)
    return True


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(
    call: pytest.CallInfo[None],
) -> Generator[None, pytest.TestReport, pytest.TestReport]:
    if call.excinfo is not None and call.excinfo.errisinstance(UncalledProbeMethod):
        # The guard's own frame says nothing its message does not; what the
        # reader needs is the test's line. pytest rebuilds tracebacks from
        # the raw chain, so the frame is unlinked there.
        _unlink_frames(call.excinfo.tb, _GUARD_SOURCE)
        call.excinfo.traceback = call.excinfo.traceback.filter(lambda entry: str(entry.path) != _GUARD_SOURCE)
    return (yield)


def _unlink_frames(tb: types.TracebackType, source: str) -> None:
    while tb.tb_next is not None:
        if tb.tb_next.tb_frame.f_code.co_filename == source:
            tb.tb_next = tb.tb_next.tb_next
        else:
            tb = tb.tb_next


def pytest_assertrepr_compare(
    config: pytest.Config, op: str, left: object, right: object
) -> list[str] | None:
    uncalled = [side for side in (left, right) if isinstance(side, ProbeMethod)]
    if not uncalled:
        return None
    lines = [f"{left!r} {op} {right!r}"]
    lines += [f"{method.__name__} is a method: call it, {method.__name__}()" for method in uncalled]
    return lines
