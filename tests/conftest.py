"""Shared fixtures: hosts of every kind the suite can reach."""

import pytest

import _quorvane


@pytest.fixture
def local_host():
    return _quorvane.Host._from_config("local://")
