"""A baseline every Linux host of a fleet should pass, written against the
typed quorvane API and checked with `mypy --strict`. Run it with
`pytest examples/typed_checks.py`; it inspects this machine, or the host named
by QUORVANE_HOST (say, ssh://admin@db1)."""

from __future__ import annotations

import asyncio
import os

import pytest

import quorvane


@pytest.fixture(scope="module")
def host() -> quorvane.Host:
    return quorvane.connect(os.environ.get("QUORVANE_HOST", "local://"))


def test_account_database_is_root_owned_and_world_readable(host: quorvane.Host) -> None:
    passwd = host.file("/etc/passwd")
    assert passwd.is_file()
    assert (passwd.user(), passwd.uid()) == ("root", 0)
    assert passwd.mode() == 0o644
    assert passwd.contains("^root:")


def test_root_account(host: quorvane.Host) -> None:
    root = host.user("root")
    assert root.exists()
    assert (root.uid(), root.gid()) == (0, 0)
    assert root.groups()[0] == root.group() == "root"
    assert root.home() == "/root"


def test_kernel_and_root_file_system(host: quorvane.Host) -> None:
    assert host.sysctl("kernel.ostype").value() == "Linux"
    root_fs = host.mountpoint("/")
    assert root_fs.exists()
    assert "rw" in root_fs.options()


def test_init_runs_as_root(host: quorvane.Host) -> None:
    init = [record for record in host.process().list() if record["pid"] == "1"]
    assert [record["user"] for record in init] == ["root"]


def test_facts_gathered_concurrently(host: quorvane.Host) -> None:
    async def gather() -> tuple[bool, str | None, int, str]:
        a = host.a
        return await asyncio.gather(
            a.file("/etc").is_directory(),
            a.environment().get("PATH"),
            a.process().count("no-such-command"),
            a.check_output("uname", "-s"),
        )

    etc_is_directory, path, strays, kernel = asyncio.run(gather())
    assert etc_is_directory
    assert path is not None and "/usr/bin" in path.split(":")
    assert strays == 0
    assert kernel == host.sysctl("kernel.ostype").value()
