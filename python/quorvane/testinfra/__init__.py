"""pytest-testinfra's API, answered by quorvane: keep a testinfra suite and
change one switch.

    pytest -p quorvane.testinfra --hosts=ssh://db1 tests/

makes `host` this module's `Host` (testinfra's options, `testinfra_hosts`,
test ids and command log included; see docs/migration.md). Outside pytest:

    from quorvane.testinfra import get_host
    host = get_host("ssh://admin@db1")
    assert host.file("/etc/ssh/sshd_config").mode == 0o600

`host.quorvane` is the native `quorvane.Host` behind it, for moving a
suite on to methods and awaitables one test at a time."""

from __future__ import annotations

from ._plugin import (
    host,
    pytest_addhooks,
    pytest_addoption,
    pytest_configure,
    pytest_generate_tests,
    pytest_sessionfinish,
    testinfra_host,
)
from ._result import CommandResult
from .backend import NotSupported
from .host import Host, get_host, get_hosts

__all__ = [
    "CommandResult",
    "Host",
    "NotSupported",
    "get_host",
    "get_hosts",
    "host",
    "pytest_addhooks",
    "pytest_addoption",
    "pytest_configure",
    "pytest_generate_tests",
    "pytest_sessionfinish",
    "testinfra_host",
]
