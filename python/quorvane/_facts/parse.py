"""Pure parsers of what the fact commands print: text in, values out, no I/O.
A parser that cannot make sense of its input raises `FactUnavailable`, so
the fact is reported as unavailable rather than the run failing."""

from __future__ import annotations

from dataclasses import dataclass


class FactUnavailable(Exception):
    """A fact could not be learned on a host; `reason` says why, briefly."""

    def __init__(self, reason: str) -> None:
        super().__init__(reason)
        self.reason = reason


@dataclass(frozen=True)
class OsRelease:
    id: str
    name: str
    version: str | None
    pretty_name: str


@dataclass(frozen=True, order=True)
class ListeningSocket:
    protocol: str
    port: int
    address: str


# Inside double quotes a shell keeps a backslash unless it escapes one of
# these (a backslash before a newline joins lines, which one line never has).
_DOUBLE_QUOTE_ESCAPES = frozenset('$`"\\')


def _shell_value(raw: str) -> str | None:
    """The value of a shell assignment's right-hand side, as `sh` would see
    it, up to the first unquoted blank; None when a quote is left open."""
    value: list[str] = []
    quote = ""
    index = 0
    while index < len(raw):
        char = raw[index]
        index += 1
        if quote == "'":
            if char == "'":
                quote = ""
            else:
                value.append(char)
        elif char == "\\":
            if index == len(raw):
                break
            escaped = raw[index]
            index += 1
            if quote == '"' and escaped not in _DOUBLE_QUOTE_ESCAPES:
                value.append(char)
            value.append(escaped)
        elif quote == '"':
            if char == '"':
                quote = ""
            else:
                value.append(char)
        elif char in "'\"":
            quote = char
        elif char in " \t":
            break
        else:
            value.append(char)
    return None if quote else "".join(value)


def parse_os_release(text: str) -> dict[str, str]:
    """The assignments of an os-release file (os-release(5): shell-style
    KEY=value lines, comments and blank lines). Lines that are no assignment
    or leave a quote open are skipped; a later assignment wins."""
    fields: dict[str, str] = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        key, equals, raw = line.partition("=")
        if not equals or not key.isidentifier():
            continue
        value = _shell_value(raw)
        if value is not None:
            fields[key] = value
    return fields


def os_release(text: str) -> OsRelease:
    """The system's identity from an os-release file, with os-release(5)'s
    defaults for the fields it leaves out."""
    fields = parse_os_release(text)
    if not fields:
        raise FactUnavailable("os-release holds no assignments")
    name = fields.get("NAME", "Linux")
    version = fields.get("VERSION") or fields.get("VERSION_ID")
    pretty = fields.get("PRETTY_NAME") or (f"{name} {version}" if version else name)
    return OsRelease(id=fields.get("ID", "linux"), name=name, version=version, pretty_name=pretty)


def _local_port(local: str) -> tuple[str, int] | None:
    """"0.0.0.0:22", "[::]:22", "*:5353", "127.0.0.53%lo:53",
    "[fe80::1%eth0]:546" -> (address, port); None for a port that is no
    number ("*")."""
    address, colon, port = local.rpartition(":")
    if not colon or not port.isdigit():
        return None
    if address.startswith("[") and address.endswith("]"):
        address = address[1:-1]
    return address, int(port)


def parse_listening(text: str) -> list[ListeningSocket]:
    """The sockets of `ss -H -l -n -t -u`: "Netid State Recv-Q Send-Q
    Local:Port Peer:Port", one a line, sorted and without repeats. Lines of
    other protocols, a header and lines too short to hold a local address
    are skipped."""
    sockets: set[ListeningSocket] = set()
    for line in text.splitlines():
        words = line.split()
        if len(words) < 5 or words[0] not in ("tcp", "udp"):
            continue
        local = _local_port(words[4])
        if local is not None:
            sockets.add(ListeningSocket(words[0], local[1], local[0]))
    return sorted(sockets)


def parse_failed_units(text: str) -> list[str]:
    """The unit names of `systemctl list-units --failed --plain --no-legend`:
    the first word of each line. Releases that ignore --plain put a status
    mark first, which is dropped."""
    units = []
    for line in text.splitlines():
        words = line.split()
        if words and words[0] in ("●", "*"):
            words = words[1:]
        if words:
            units.append(words[0])
    return units


def parse_uptime(text: str) -> float:
    """Seconds since boot, the first field of /proc/uptime ("9252.56 4459.61")."""
    words = text.split()
    if not words:
        raise FactUnavailable("/proc/uptime is empty")
    try:
        seconds = float(words[0])
    except ValueError:
        raise FactUnavailable(f"/proc/uptime holds no number: {words[0][:40]!r}") from None
    if not seconds >= 0 or seconds == float("inf"):
        raise FactUnavailable(f"/proc/uptime holds no duration: {words[0][:40]!r}")
    return seconds


def one_word(text: str, what: str) -> str:
    """The single word a command such as `uname -r` or `id -un` prints."""
    words = text.split()
    if len(words) != 1:
        raise FactUnavailable(f"expected one word for {what}, got {text.strip()[:60]!r}")
    return words[0]
