"""Hosts of the quorvane front door on either face, for the tests of the
probes written in Python: one table of cases runs locally and over SSH,
blocking and awaitable."""

import pytest

import quorvane
from faces import FacedHost

FACES = [("local", False), ("local", True), ("ssh", False), ("ssh", True)]


def front_host(request, kind: str) -> quorvane.Host:
    if kind == "local":
        return quorvane.connect()
    sshd = request.getfixturevalue("sshd")
    return quorvane.connect(f"ssh://{sshd.alias('python-probes')}", sshd.client_config)


@pytest.fixture(params=FACES, ids=[f"{kind}-{'awaitable' if a else 'blocking'}" for kind, a in FACES])
def faced(request):
    """The local host and a host over the test sshd, on both faces."""
    kind, awaitable = request.param
    return FacedHost(front_host(request, kind), awaitable)


@pytest.fixture(params=[False, True], ids=["blocking", "awaitable"])
def faced_front(request):
    """The local host on both faces, for canned output from stub tools."""
    return FacedHost(quorvane.connect(), request.param)
