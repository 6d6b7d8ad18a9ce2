"""Ask a probe through either face and get a plain value back, so one table
of cases checks the blocking and the awaitable class alike."""

import asyncio
import inspect

import pytest


# Methods that answer at once on the awaitable classes too.
PLAIN_METHODS = {"protocol", "address", "port"}


class FacedProbe:
    def __init__(self, probe, awaitable: bool):
        self.probe = probe
        self.awaitable = awaitable

    def __repr__(self):
        return repr(self.probe)

    def __getattr__(self, name):
        method = getattr(self.probe, name)
        if not self.awaitable:
            return method

        def call(*args, **kwargs):
            async def ask():
                # Called inside the loop: awaitable methods need a running one.
                answer = method(*args, **kwargs)
                if name in PLAIN_METHODS:
                    assert not isinstance(answer, asyncio.Future), name
                    return answer
                assert isinstance(answer, asyncio.Future), name
                return await answer

            return asyncio.run(ask())

        return call


class FacedHost:
    """Factories of a host on one face; probes answer synchronously."""

    def __init__(self, host, awaitable: bool):
        self.host = host
        self.awaitable = awaitable
        self.face = "awaitable" if awaitable else "blocking"

    def __getattr__(self, factory):
        target = self.host.a if self.awaitable else self.host

        def make(*args, **kwargs):
            return FacedProbe(getattr(target, factory)(*args, **kwargs), self.awaitable)

        return make


@pytest.fixture(params=["blocking", "awaitable"])
def faced_local(request, local_host):
    return FacedHost(local_host, request.param == "awaitable")


def on_face(host, awaitable: bool, use):
    """`use(h)` with h the blocking host or its awaitable twin, inside a running
    loop for the latter; what it returns is awaited when it is awaitable."""
    if not awaitable:
        return use(host)

    async def ask():
        answer = use(host.a)
        return await answer if inspect.isawaitable(answer) else answer

    return asyncio.run(ask())
