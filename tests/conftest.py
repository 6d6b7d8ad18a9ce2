"""Shared fixtures: hosts of every kind the suite can reach."""

import pytest

import _quorvane

# The throwaway sshd and its fixtures (sshd, sshd_password_only, ...), the
# podman containers; pytester runs inner pytest sessions for the plugin's
# tests (it must be named here, in the top-level conftest).
pytest_plugins = ["sshd", "stub_tools", "faces", "nixos_host", "pytester", "containers"]

# The adapter conftest of the peer's suite runs beside that suite's files
# (scripts/test.sh hands it to the peer-suite runner), never in this session.
collect_ignore = ["peer_suite"]


@pytest.fixture
def local_host():
    return _quorvane.Host._from_config("local://")


@pytest.fixture(params=["local", "ssh"])
def any_host(request):
    """The local host, then a host over the test sshd."""
    if request.param == "local":
        return _quorvane.Host._from_config("local://")
    sshd = request.getfixturevalue("sshd")
    return _quorvane.Host._from_config(f"ssh://{sshd.alias('any')}", str(sshd.client_config))
