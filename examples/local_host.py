"""Opens the local host, runs a few commands and asks a few probes, blocking
and awaitable."""

import asyncio

import _quorvane

host = _quorvane.Host._from_config("local://")
print(host)

for argv in (["uname", "-sr"], ["id", "-un"], ["sh", "-c", "echo to stderr >&2; exit 3"]):
    result = host.run(*argv)
    print(f"{result!r}: stdout={result.stdout!r} stderr={result.stderr!r}")

passwd = host.file("/etc/passwd")
me = host.user()
print(f"{passwd!r}: mode {passwd.mode():o}, owner {passwd.user()}, {passwd.size()} bytes")
print(f"{me!r}: {me.name()} uid={me.uid()} groups={me.groups()} shell={me.shell()}")
print(f"kernel.ostype = {host.sysctl('kernel.ostype').value()!r}")
print(f"root file system: {host.mountpoint('/').filesystem()} on {host.mountpoint('/').device()}")


async def main() -> None:
    results = await asyncio.gather(
        host.a.run("hostname"), host.a.run("test", "-e", "/etc/passwd"), host.a.run("false")
    )
    for result in results:
        print(f"{result!r}: succeeded={result.succeeded()} stdout={result.stdout!r}")
    probes = host.a.file("/etc/hostname"), host.a.process(), host.a.environment()
    exists, processes, path = await asyncio.gather(
        probes[0].exists(), probes[1].list(), probes[2].get("PATH")
    )
    print(f"/etc/hostname exists: {exists}; {len(processes)} processes; PATH={path}")


asyncio.run(main())
