"""One inventory host's merged variables (as `ansible-inventory --list`
gives them) and ansible.cfg's defaults, mapped to how quorvane opens the
host. Pure: no I/O; vaulted values arrive decrypted.

Where Ansible reads a setting from several variables, the later one in its
plugin's list wins (`ansible_ssh_user` over `ansible_user`), as in Ansible."""

from __future__ import annotations

import hashlib
import re
import sys
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

from .._become import METHODS, Become
from . import ssh_args
from .errors import InventoryError, refused

SSH_CONNECTIONS = frozenset(
    {"ssh", "smart", "paramiko", "paramiko_ssh", "ansible.builtin.ssh", "ansible.builtin.paramiko_ssh",
     "ansible.legacy.ssh"}
)
LOCAL_CONNECTIONS = frozenset({"local", "ansible.builtin.local", "ansible.legacy.local"})
ENGINE_CONNECTIONS = {
    "docker": "docker",
    "community.docker.docker": "docker",
    "podman": "podman",
    "containers.podman.podman": "podman",
}
PASSWORDS = ("ansible_password", "ansible_ssh_pass", "ansible_ssh_password")
# The variables read here; a vaulted one among them is decrypted first.
HONOURED = (
    "ansible_connection", "ansible_host", "ansible_ssh_host", "ansible_port", "ansible_ssh_port",
    "ansible_user", "ansible_ssh_user", "ansible_private_key_file", "ansible_ssh_private_key_file",
    "ansible_ssh_common_args", "ansible_ssh_extra_args", "ansible_host_key_checking",
    "ansible_ssh_host_key_checking", "ansible_become", "ansible_become_user", "ansible_become_method",
    "ansible_become_password", "ansible_become_pass", "ansible_python_interpreter",
    "ansible_docker_host", "ansible_docker_user", "ansible_docker_extra_args", "ansible_podman_host",
    "ansible_podman_user", "ansible_podman_extra_args", "ansible_podman_executable",
)
IMPLICIT_LOCALHOST = ("localhost", "127.0.0.1", "::1")
# A host name ssh can be given as its destination as it is.
_PLAIN_NAME = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.-]*")
_TRUE = frozenset({"y", "yes", "on", "1", "true", "t"})
_FALSE = frozenset({"n", "no", "off", "0", "false", "f", ""})


@dataclass(frozen=True)
class Defaults:
    """ansible.cfg's settings that change how a host is reached (None: not set)."""

    remote_user: str | None = None
    private_key_file: str | None = None
    ssh_args: str | None = None
    host_key_checking: bool | None = None
    become: bool | None = None
    become_method: str | None = None
    become_user: str | None = None


@dataclass(frozen=True)
class Plan:
    """How to open one inventory host: a quorvane connection string; for
    SSH, the client options written in front of the configuration (first
    value wins) and the file of a `-F`; privileges; the Python interpreter."""

    host: str
    connection: str
    ssh_options: tuple[str, ...] = ()
    ssh_config_file: str | None = None
    become: Become | None = None
    python: str | None = None
    engine_executable: str | None = field(default=None, compare=False)


def vaulted(value: Any) -> str | None:
    """The ciphertext of a value `ansible-inventory` printed still encrypted."""
    if isinstance(value, Mapping) and set(value) == {"__ansible_vault"}:
        return str(value["__ansible_vault"])
    return None


def plan_for(host: str, variables: Mapping[str, Any], defaults: Defaults = Defaults()) -> Plan:
    """The plan of `host`, or InventoryError naming the host, the variable and why."""
    values = _Values(host, variables)
    for name in PASSWORDS:
        if values.text(name) is not None:
            raise refused(host, name, "password logins are not supported (ssh runs here without a "
                          "terminal to type one in): use a key (ansible_ssh_private_key_file) or an agent")
    connection = values.text("ansible_connection") or ("local" if _implicit_local(host, variables) else "ssh")
    if connection in SSH_CONNECTIONS:
        plan = _ssh_plan(host, values, defaults)
    elif connection in LOCAL_CONNECTIONS:
        plan = Plan(host, "local://")
    elif connection in ENGINE_CONNECTIONS:
        plan = _container_plan(host, values, ENGINE_CONNECTIONS[connection])
    else:
        raise refused(host, "ansible_connection", f"{connection!r} is not a connection quorvane opens "
                      "(ssh, smart, paramiko, local, docker, podman are)")
    return Plan(
        host, plan.connection, plan.ssh_options, plan.ssh_config_file,
        become=_become(values, defaults), python=_python(values, connection),
        engine_executable=plan.engine_executable,
    )


def _implicit_local(host: str, variables: Mapping[str, Any]) -> bool:
    # Ansible's implicit localhost: a local name it matches without the
    # inventory defining it, so it has no variables at all.
    return host in IMPLICIT_LOCALHOST and not variables


class _Values:
    """A host's variables, read as Ansible reads them."""

    def __init__(self, host: str, variables: Mapping[str, Any]) -> None:
        self.host = host
        self.variables = variables

    def raw(self, *names: str) -> tuple[str, Any] | None:
        """The last of `names` that is set, with its value."""
        found = None
        for name in names:
            value = self.variables.get(name)
            if value is not None:
                found = (name, value)
        return found

    def text(self, *names: str) -> str | None:
        found = self.raw(*names)
        if found is None:
            return None
        name, value = found
        if vaulted(value) is not None:
            raise refused(self.host, name, "is vault-encrypted and was not decrypted")
        if isinstance(value, (dict, list)):
            raise refused(self.host, name, f"must be a string, not {type(value).__name__}")
        text = str(value)
        if "{{" in text or "{%" in text:
            raise refused(self.host, name, f"holds a Jinja2 template ({text!r}), which quorvane does not render")
        return text

    def name(self, *names: str) -> str | None:
        return self.text(*names)

    def flag(self, *names: str) -> bool | None:
        found = self.raw(*names)
        if found is None:
            return None
        return boolean(found[1], self.host, found[0])


def boolean(value: Any, host: str, variable: str) -> bool:
    """Ansible's reading of a boolean setting."""
    if isinstance(value, bool):
        return value
    text = str(value).strip().lower()
    if text in _TRUE:
        return True
    if text in _FALSE:
        return False
    raise refused(host, variable, f"{value!r} is not a boolean")


def _ssh_plan(host: str, values: _Values, defaults: Defaults) -> Plan:
    """Options in the order Ansible's ssh connection puts them on ssh's
    command line: ansible.cfg's ssh_args, host key checking, port, key,
    user, then the inventory's common and extra arguments."""
    options: list[str] = []
    config_file = None
    if defaults.ssh_args:
        given = ssh_args.parse(defaults.ssh_args, host, "ssh_args (ansible.cfg)", compression=True)
        options += given.options
        config_file = given.config_file
    checking = values.flag("ansible_host_key_checking", "ansible_ssh_host_key_checking")
    if checking is None:
        checking = defaults.host_key_checking
    if checking is False:
        options.append("StrictHostKeyChecking no")
    address = values.name("ansible_host", "ansible_ssh_host")
    port = values.text("ansible_port", "ansible_ssh_port")
    if port is not None:
        options.append(f"Port {_port(host, port)}")
    key = values.text("ansible_private_key_file", "ansible_ssh_private_key_file") or defaults.private_key_file
    if key is not None:
        options.append("IdentityFile " + _quoted(host, "ansible_ssh_private_key_file", key, tokens=True))
    user = values.name("ansible_user", "ansible_ssh_user") or defaults.remote_user
    if user is not None:
        if "%" in user:
            raise refused(host, "ansible_user", f"{user!r} holds '%', which ssh would read as a token")
        options.append("User " + _quoted(host, "ansible_user", user))
    for variable in ("ansible_ssh_common_args", "ansible_ssh_extra_args"):
        text = values.text(variable)
        if text:
            given = ssh_args.parse(text, host, variable)
            options += given.options
            config_file = given.config_file or config_file
    if address is None and _PLAIN_NAME.fullmatch(host):
        destination = host
    else:
        # The inventory name stays the destination, so that the user's own
        # configuration for it applies; an address, or a name ssh could not
        # take as it is, comes in as HostName.
        options.insert(0, "HostName " + _quoted(host, "ansible_host", address or host, tokens=True))
        destination = host if _PLAIN_NAME.fullmatch(host) else alias(host)
    return Plan(host, f"ssh://{destination}", tuple(options), config_file)


def alias(host: str) -> str:
    """A destination word for a host whose name ssh cannot take as it is."""
    return "ansible-" + hashlib.sha256(host.encode("utf-8", "surrogateescape")).hexdigest()[:16]


def _quoted(host: str, variable: str, value: str, *, tokens: bool = False) -> str:
    try:
        return ssh_args.quote(value, tokens=tokens)
    except ValueError as error:
        raise refused(host, variable, f"{value!r} {error}") from None


def _port(host: str, text: str) -> int:
    if not text.strip().isdigit() or not 0 < int(text) <= 65535:
        raise refused(host, "ansible_port", f"{text!r} is not a port number")
    return int(text)


def _container_plan(host: str, values: _Values, engine: str) -> Plan:
    name = values.name("ansible_host", f"ansible_{engine}_host") or host
    user = values.name("ansible_user", f"ansible_{engine}_user")
    if values.text(f"ansible_{engine}_extra_args"):
        raise refused(host, f"ansible_{engine}_extra_args", f"extra {engine} arguments are not passed on")
    for variable, word in ((f"ansible_{engine}_host", name), ("ansible_user", user)):
        if word is not None and (word.startswith("-") or ssh_args._CONTROL_CHARACTER.search(word) or "@" in word
                                 or "?" in word):
            raise refused(host, variable, f"{word!r} is not a container name or user {engine} can be given")
    prefix = f"{user}@" if user else ""
    return Plan(host, f"{engine}://{prefix}{name}", engine_executable=values.text(f"ansible_{engine}_executable"))


def _become(values: _Values, defaults: Defaults) -> Become | None:
    enabled = values.flag("ansible_become")
    if not (defaults.become if enabled is None else enabled):
        return None
    method = values.text("ansible_become_method") or defaults.become_method or "sudo"
    method = method.rpartition(".")[2]  # ansible.builtin.sudo
    if method not in METHODS:
        raise refused(values.host, "ansible_become_method",
                      f"{method!r} is not a method quorvane uses ({', '.join(METHODS)} are)")
    user = values.text("ansible_become_user") or defaults.become_user or "root"
    password = values.text("ansible_become_password", "ansible_become_pass")
    try:
        return Become(method, user, password)
    except ValueError as error:
        variable = "ansible_become_user" if "user" in str(error) else "ansible_become_password"
        raise refused(values.host, variable, str(error)) from None


def _python(values: _Values, connection: str) -> str | None:
    found = values.raw("ansible_python_interpreter")
    if found is None:
        return None
    text = str(found[1])
    if text.startswith("auto"):
        return None  # Ansible's discovery; the probe's own default finds it too
    if text.replace(" ", "") == "{{ansible_playbook_python}}" and connection in LOCAL_CONNECTIONS:
        return sys.executable
    return values.text("ansible_python_interpreter")


__all__ = ["Defaults", "InventoryError", "Plan", "plan_for", "vaulted", "HONOURED", "IMPLICIT_LOCALHOST"]
