"""The front door opens container hosts by their strings like any other."""

import asyncio

import quorvane


def test_connect_opens_a_container_on_both_faces(container):
    host = quorvane.connect(container.string("app"))
    assert container.string("app") in repr(host)
    assert host.user().name() == "app"
    assert host.file("/srv/data.txt").exists()

    async def ask():
        return await host.a.file("/etc/os-release").contains("quorvane-test")

    assert asyncio.run(ask()) is True
