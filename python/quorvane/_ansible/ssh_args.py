"""ssh arguments an inventory's owner wrote (ansible_ssh_common_args,
ansible_ssh_extra_args, ansible.cfg's ssh_args), read into client options,
and values quoted for an ssh_config file. Pure: no I/O.

ssh reads `-o TEXT` with its configuration-line parser, so such a line is
copied as it is (one line, never a newline). Values from other flags and from
variables are single words: they are quoted, with backslash and quote
escaped, so that no space, quote or `#` in them can start another word, and
`%` is doubled where ssh expands tokens, so that a name stays a name."""

from __future__ import annotations

import re
import shlex
from dataclasses import dataclass

from .errors import refused

# An option's name, then "=" or blanks, then its value (ssh's own split).
_OPTION = re.compile(r"\s*([A-Za-z][A-Za-z0-9]*)(?:\s*=\s*|\s+)(\S.*)", re.DOTALL)
# Our master connection is ours: an inventory's control settings would
# replace its socket, so they are left out.
_CONTROL = frozenset({"controlmaster", "controlpath", "controlpersist"})
# Keys that open blocks or read other files: from a -o they are refused by
# ssh itself; in a file they would change what the following lines mean.
_STRUCTURE = frozenset({"host", "match", "include"})
_FLAGS = {"-J": "ProxyJump", "-i": "IdentityFile", "-p": "Port", "-l": "User"}
_CONTROL_CHARACTER = re.compile(r"[\x00-\x1f\x7f]")


@dataclass(frozen=True)
class SshArguments:
    """Client options in the order given (ssh keeps the first value of
    each), and the configuration file of a `-F`."""

    options: tuple[str, ...] = ()
    config_file: str | None = None


def quote(value: str, *, tokens: bool = False) -> str:
    """`value` as one ssh_config word. `tokens`: the option expands `%`
    tokens, so a `%` is written `%%`."""
    if _CONTROL_CHARACTER.search(value):
        raise ValueError("holds a control character (a newline, a tab, ...)")
    if tokens:
        value = value.replace("%", "%%")
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def parse(text: str, host: str, variable: str, *, compression: bool = False) -> SshArguments:
    """The options of `text`, split as Ansible splits it (shlex). Honoured:
    `-o Key=Value` (or `-o "Key Value"`, `-oKey=Value`), `-J`, `-i`, `-p`,
    `-l`, `-F`; `-C` too when `compression` (ansible.cfg's own default
    holds it). Anything else is refused, naming `host` and `variable`."""
    try:
        words = shlex.split(text)
    except ValueError as error:
        raise refused(host, variable, f"cannot be split into ssh arguments: {error}") from None
    options: list[str] = []
    config_file = None
    at = 0
    while at < len(words):
        word = words[at]
        flag, attached = word[:2], word[2:]
        if word == "-C" and compression:
            options.append("Compression yes")
            at += 1
            continue
        if flag not in ("-o", "-F", *_FLAGS) or not word.startswith("-"):
            raise refused(host, variable, f"holds {word!r}; only -o, -J, -i, -p, -l and -F are passed to ssh")
        if attached:
            value, at = attached, at + 1
        elif at + 1 < len(words):
            value, at = words[at + 1], at + 2
        else:
            raise refused(host, variable, f"{flag} is missing its value")
        try:
            if flag == "-o":
                line = option_line(value)
                if line is not None:
                    options.append(line)
            elif flag == "-F":
                quote(value)
                config_file = value
            else:
                options.append(f"{_FLAGS[flag]} {quote(value)}")
        except ValueError as error:
            raise refused(host, variable, f"{flag} {value!r} {error}") from None
    return SshArguments(tuple(options), config_file)


def option_line(text: str) -> str | None:
    """The configuration line of `-o text`, None for a control option."""
    if _CONTROL_CHARACTER.search(text.replace("\t", " ")):
        raise ValueError("holds a control character (a newline, ...)")
    match = _OPTION.fullmatch(text)
    if match is None:
        raise ValueError("is not Key=Value")
    key, value = match.groups()
    if key.lower() in _STRUCTURE:
        raise ValueError(f"names {key}, which is not an option")
    if key.lower() in _CONTROL:
        return None
    return f"{key} {value.rstrip()}"
