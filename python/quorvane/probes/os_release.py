"""OsRelease: the operating system's identity (os-release) and the
kernel's (`uname`)."""

from __future__ import annotations

from typing import NamedTuple

from ..probe import F, Operation, Probe, expect, parsed, probe_method

# /etc/os-release, or the vendor's file it usually links to when it is absent.
_READ = ("sh", "-c", "cat /etc/os-release 2>/dev/null || cat /usr/lib/os-release")
_UNAME = ("uname", "-s", "-n", "-r", "-v", "-m")


class Uname(NamedTuple):
    """What `uname` tells of the running kernel and the machine."""

    system: str  # "Linux"
    node: str  # the host name
    release: str  # "6.1.0-18-amd64"
    version: str  # "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)"
    machine: str  # "x86_64"


def unquote(value: str) -> str:
    """An os-release value as a shell reads it: quoted with "" or '', or
    not at all, with backslash escapes ($ " \\ ` inside double quotes, any
    character outside quotes). ValueError for an unclosed quote."""
    out: list[str] = []
    quote = ""
    escaped = False
    for c in value:
        if escaped:
            if quote == '"' and c not in '$"\\`':
                out.append("\\")
            out.append(c)
            escaped = False
        elif quote == "'":
            if c == "'":
                quote = ""
            else:
                out.append(c)
        elif c == "\\":
            escaped = True
        elif c in "\"'" and quote in ("", c):
            quote = "" if quote else c
        else:
            out.append(c)
    if quote or escaped:
        raise ValueError(f"unclosed quote in {value!r}")
    return "".join(out)


def parse_os_release(text: str) -> dict[str, str]:
    """os-release's shell-style assignments, KEY=value (see `unquote`).
    Comments, blank lines and lines that are no assignment are skipped; a
    value a shell could not read is taken as it stands."""
    fields: dict[str, str] = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        key, equals, value = line.partition("=")
        if not equals or not key.isascii() or not key.replace("_", "").isalnum():
            continue
        try:
            fields[key] = unquote(value)
        except ValueError:
            fields[key] = value
    return fields


def parse_uname(output: str) -> Uname:
    """`uname -s -n -r -v -m`: the kernel version is the only part that holds
    blanks, and it sits between the release and the machine."""
    system, node, release, rest = ([*output.strip().split(" ", 3), "", "", "", ""])[:4]
    version, _, machine = rest.rpartition(" ")
    if not (system and node and release and version and machine):
        raise ValueError(f"unreadable uname output: {output.strip()!r}")
    return Uname(system, node, release, version, machine)


class OsRelease(Probe[F]):
    """The operating system as /etc/os-release names it (falling back to
    /usr/lib/os-release), with os-release's defaults for absent fields, and
    the kernel as `uname` reports it."""

    def _fields(self) -> Operation[dict[str, str]]:
        result = yield from expect(_READ, message="cannot read /etc/os-release or /usr/lib/os-release")
        return parse_os_release(result.stdout)

    @probe_method
    def fields(self) -> Operation[dict[str, str]]:
        """Every field of the file, unquoted."""
        return (yield from self._fields())

    @probe_method
    def id(self) -> Operation[str]:
        """ID: "debian", "fedora", "nixos", ...; "linux" when absent."""
        return (yield from self._fields()).get("ID", "linux")

    @probe_method
    def version_id(self) -> Operation[str | None]:
        """VERSION_ID ("12", "24.04"), or None (rolling releases have none)."""
        return (yield from self._fields()).get("VERSION_ID")

    @probe_method
    def name(self) -> Operation[str]:
        """NAME ("Debian GNU/Linux"); "Linux" when absent."""
        return (yield from self._fields()).get("NAME", "Linux")

    @probe_method
    def pretty_name(self) -> Operation[str]:
        """PRETTY_NAME ("Debian GNU/Linux 12 (bookworm)"); "Linux" when absent."""
        return (yield from self._fields()).get("PRETTY_NAME", "Linux")

    @probe_method
    def codename(self) -> Operation[str | None]:
        """VERSION_CODENAME ("bookworm"), or Ubuntu's UBUNTU_CODENAME, or None."""
        fields = yield from self._fields()
        return fields.get("VERSION_CODENAME") or fields.get("UBUNTU_CODENAME") or None

    @probe_method
    def uname(self) -> Operation[Uname]:
        """The kernel and machine: one `uname -s -n -r -v -m`."""
        result = yield from expect(_UNAME)
        return parsed(_UNAME, result, parse_uname)
