"""The pytest switch, `-p quorvane.testinfra`: testinfra's `host` fixture,
options, `testinfra_hosts` and test ids over this package's `Host`.

pytest imports a `-p` plugin before the installed plugins' entry points, so
registering this one blocks pytest-testinfra's plugin, when it is installed,
before it can claim the same options and fixture. Without the switch
nothing here is loaded and testinfra's plugin is left as it is."""

from __future__ import annotations

import logging
import shutil
import sys
import tempfile
import time
from typing import Any

import pytest

from .host import Host, get_hosts

# The names pytest-testinfra's plugin is registered under: its entry point,
# or a `-p testinfra.plugin`.
_PEER_PLUGINS = ("pytest11.testinfra", "testinfra.plugin", "testinfra")

_OPTIONS: tuple[tuple[str, dict[str, Any]], ...] = (
    ("--connection", {"dest": "connection", "help": "connection type (ssh, paramiko, safe-ssh, docker, podman, local, ansible)"}),
    ("--hosts", {"dest": "hosts", "help": "hosts list (comma separated)"}),
    ("--ssh-config", {"dest": "ssh_config", "help": "SSH config file"}),
    ("--ssh-extra-args", {"dest": "ssh_extra_args", "help": "SSH extra args (-o Key=value)"}),
    ("--ssh-identity-file", {"dest": "ssh_identity_file", "help": "SSH identity file"}),
    ("--sudo", {"dest": "sudo", "action": "store_true", "help": "run commands with sudo"}),
    ("--sudo-user", {"dest": "sudo_user", "help": "sudo user"}),
    ("--ansible-inventory", {"dest": "ansible_inventory", "help": "Ansible inventory file"}),
    ("--force-ansible", {"dest": "force_ansible", "action": "store_true", "help": "force the ansible connection"}),
    ("--nagios", {"dest": "nagios", "action": "store_true", "help": "Nagios plugin output"}),
)


def pytest_addhooks(pluginmanager: pytest.PytestPluginManager) -> None:
    # Called when this plugin is registered: early enough to keep testinfra's
    # own plugin from loading.
    for name in _PEER_PLUGINS:
        if pluginmanager.get_plugin(name) is None:
            pluginmanager.set_blocked(name)


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("testinfra", "testinfra-compatible hosts (quorvane)")
    for flag, attrs in _OPTIONS:
        group.addoption(flag, **attrs)


@pytest.fixture(scope="module")
def testinfra_host(request: pytest.FixtureRequest) -> Host:
    """The host of this test's parameter (--hosts or testinfra_hosts)."""
    return request.param  # type: ignore[no-any-return]


@pytest.fixture(scope="module")
def host(testinfra_host: Host) -> Host:
    """A host with pytest-testinfra's API, answered by quorvane."""
    return testinfra_host


def pytest_generate_tests(metafunc: pytest.Metafunc) -> None:
    if "testinfra_host" not in metafunc.fixturenames:
        return
    option = metafunc.config.option
    if option.hosts is not None:
        specs: list[str | None] = list(option.hosts.split(","))
    elif hasattr(metafunc.module, "testinfra_hosts"):
        specs = list(metafunc.module.testinfra_hosts)
    else:
        specs = [None]
    hosts = get_hosts(
        specs,
        connection=option.connection,
        ssh_config=option.ssh_config,
        ssh_identity_file=option.ssh_identity_file,
        ssh_extra_args=option.ssh_extra_args,
        sudo=option.sudo,
        sudo_user=option.sudo_user,
        ansible_inventory=option.ansible_inventory,
        force_ansible=option.force_ansible,
    )
    hosts = sorted(hosts, key=lambda each: each.backend.get_pytest_id())
    metafunc.parametrize(
        "testinfra_host", hosts, ids=[each.backend.get_pytest_id() for each in hosts], scope="module", indirect=True
    )


class NagiosReporter:
    """Counts outcomes and prints one Nagios status line first, the usual
    report after it; the exit status is Nagios's (0 OK, 2 CRITICAL)."""

    def __init__(self, out: Any) -> None:
        self.passed = self.failed = self.skipped = 0
        self.start = time.time()
        self.out = out

    def pytest_runtest_logreport(self, report: pytest.TestReport) -> None:
        if report.passed:
            self.passed += report.when == "call"
        elif report.failed:
            self.failed += 1
        elif report.skipped:
            self.skipped += 1

    def report(self) -> int:
        status, code = (b"CRITICAL", 2) if self.failed else (b"OK", 0)
        line = b"TESTINFRA %s - %d passed, %d failed, %d skipped in %.2f seconds\n" % (
            status, self.passed, self.failed, self.skipped, time.time() - self.start
        )
        sys.stdout.buffer.write(line)
        self.out.seek(0)
        shutil.copyfileobj(self.out, sys.stdout.buffer)
        sys.stdout.buffer.flush()
        return code


class _BytesOut(tempfile.SpooledTemporaryFile):  # type: ignore[type-arg]
    """The terminal reporter's text, kept as bytes until the status line is out."""

    def write(self, text: Any) -> int:
        return super().write(text.encode(sys.stdout.encoding or "utf-8") if isinstance(text, str) else text)


@pytest.hookimpl(trylast=True)
def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "testinfra_hosts(*specs): hosts of a test (testinfra's marker)")
    if config.getoption("verbose", 0) > 1:
        # testinfra logs each command at DEBUG on this logger; -vv shows them.
        root = logging.getLogger()
        if not root.handlers:
            root.addHandler(logging.NullHandler())
        logging.getLogger("testinfra").setLevel(logging.DEBUG)
    if config.getoption("nagios"):
        reporter = config.pluginmanager.getplugin("terminalreporter")
        if reporter is not None:
            out = _BytesOut(mode="w+b")
            config.pluginmanager.unregister(reporter)
            config.pluginmanager.register(type(reporter)(config, out), "terminalreporter")
            config.pluginmanager.register(NagiosReporter(out), "nagiosreporter")


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    reporter = session.config.pluginmanager.getplugin("nagiosreporter")
    if reporter is not None:
        session.exitstatus = reporter.report()
