"""Opens the local host and runs a few commands, blocking and awaitable."""

import asyncio

import _quorvane

host = _quorvane.Host._from_config("local://")
print(host)

for argv in (["uname", "-sr"], ["id", "-un"], ["sh", "-c", "echo to stderr >&2; exit 3"]):
    result = host.run(*argv)
    print(f"{result!r}: stdout={result.stdout!r} stderr={result.stderr!r}")


async def main() -> None:
    results = await asyncio.gather(
        host.a.run("hostname"), host.a.run("test", "-e", "/etc/passwd"), host.a.run("false")
    )
    for result in results:
        print(f"{result!r}: succeeded={result.succeeded()} stdout={result.stdout!r}")


asyncio.run(main())
