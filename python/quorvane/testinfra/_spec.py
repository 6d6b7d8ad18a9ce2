"""Host specs as testinfra writes them, parsed without I/O:
`<connection>://[user[:password]@]name[:port][?param=value&...]`."""

from __future__ import annotations

import os
import urllib.parse
from dataclasses import dataclass
from typing import Any

# Query parameters, by how their values are read.
_FLAGS = ("sudo", "ssl", "no_ssl", "no_verify_ssl", "force_ansible")
_TEXTS = (
    "sudo_user",
    "namespace",
    "container",
    "read_timeout_sec",
    "operation_timeout_sec",
    "timeout",
    "controlpersist",
    "kubeconfig",
    "context",
)
_PATHS = ("ssh_config", "ansible_inventory", "ssh_identity_file")


def parse_hostspec(hostspec: str | None) -> tuple[str | None, dict[str, Any]]:
    """The host part of a spec and its parameters (`connection` among them
    when the spec names one), as testinfra reads them: a flag is set only by
    `true` (any case), paths get `~` expanded."""
    options: dict[str, Any] = {}
    if hostspec is None or "://" not in hostspec:
        return hostspec, options
    url = urllib.parse.urlparse(hostspec)
    options["connection"] = url.scheme
    query = urllib.parse.parse_qs(url.query)
    for key in _FLAGS:
        if query.get(key, ["false"])[0].lower() == "true":
            options[key] = True
    for key in _TEXTS:
        if key in query:
            options[key] = query[key][0]
    for key in _PATHS:
        if key in query:
            options[key] = os.path.expanduser(query[key][0])
    return url.netloc, options


@dataclass(frozen=True)
class Target:
    """The host part of a spec: `[user[:password]@]name[:port]`, IPv6
    addresses in brackets, name and user percent-decoded."""

    name: str
    port: str | None = None
    user: str | None = None
    password: str | None = None


def parse_target(text: str) -> Target:
    name = text
    port = user = password = None
    if "@" in name:
        user, name = name.split("@", 1)
        if ":" in user:
            user, password = user.split(":", 1)
    if name.startswith("["):
        name, rest = name.split("]", 1)
        name = name[1:]
        port = rest[1:] if rest.startswith(":") else None
    elif ":" in name:
        name, port = name.split(":", 1)
    return Target(
        urllib.parse.unquote(name),
        port,
        None if user is None else urllib.parse.unquote(user),
        None if password is None else urllib.parse.unquote(password),
    )
