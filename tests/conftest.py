"""Shared fixtures: hosts of every kind the suite can reach."""

import pytest

import _quorvane

# The throwaway sshd and its fixtures (sshd, sshd_password_only, ...).
pytest_plugins = ["sshd", "stub_tools", "faces", "nixos_host"]


@pytest.fixture
def local_host():
    return _quorvane.Host._from_config("local://")
