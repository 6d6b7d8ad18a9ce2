"""Shared fixtures: hosts of every kind the suite can reach."""

import pytest

import _quorvane

# The throwaway sshd and its fixtures (sshd, sshd_password_only, ...); pytester
# runs inner pytest sessions for the plugin's tests (it must be named here, in
# the top-level conftest).
pytest_plugins = ["sshd", "stub_tools", "faces", "nixos_host", "pytester"]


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
