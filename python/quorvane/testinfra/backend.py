"""Backends as testinfra's host sees them: a connection type, a hostname,
sudo settings and `run`, each answered by one quorvane host.

The engine runs argument vectors; testinfra's commands are shell lines, so
each runs as `/bin/sh -c LINE` (what testinfra's container backends do, and
what an SSH server does with a command line)."""

from __future__ import annotations

import json
import locale
import logging
import os
import pprint
import re
import shlex
from typing import Any, ClassVar

import quorvane
from quorvane import _ansible
from quorvane._ansible import adhoc, ssh_args
from quorvane._ansible import strings as ansible_strings
from quorvane._ssh_config import generated_config, quoted

from ._result import CommandResult
from ._spec import Target, parse_target

logger = logging.getLogger("testinfra")

_EXIT_STATUS = re.compile(r"^exit status: (\d+)$")


class NotSupported(RuntimeError):
    """A connection type this engine does not serve (yet)."""


class Backend:
    """What every backend shares. Subclasses name their connection type
    (`NAME`) and the quorvane connection string they open."""

    NAME: ClassVar[str]
    HAS_RUN_SALT: ClassVar[bool] = False
    HAS_RUN_ANSIBLE: ClassVar[bool] = False

    def __init__(
        self,
        hostname: str,
        sudo: bool = False,
        sudo_user: str | None = None,
        *,
        connection: str | None = None,
        **options: Any,
    ) -> None:
        self.hostname = hostname
        self.sudo = sudo
        self.sudo_user = sudo_user
        self.force_ansible = bool(options.pop("force_ansible", False))
        self.options = options
        # The quorvane connection string, when a caller (a test harness)
        # reaches the host another way than the spec says.
        self._connection = connection
        self._quorvane_host: quorvane.Host | None = None
        self._host: Any = None
        self._encoding: str | None = None
        # The users of the `host.sudo()` blocks entered, innermost last.
        self.sudo_users: list[str | None] = []
        self._hosts_as: dict[str, quorvane.Host] = {}

    def set_host(self, host: Any) -> None:
        self._host = host

    @classmethod
    def get_connection_type(cls) -> str:
        return cls.NAME

    def get_hostname(self) -> str:
        return self.hostname

    def get_pytest_id(self) -> str:
        return f"{self.get_connection_type()}://{self.get_hostname()}"

    @classmethod
    def get_hosts(cls, host: str | None, **options: Any) -> list[str]:
        if host is None:
            raise RuntimeError(f"One or more hosts is required with the {cls.get_connection_type()} backend")
        return [host]

    @staticmethod
    def parse_hostspec(hostspec: str) -> Target:
        return parse_target(hostspec)

    @staticmethod
    def quote(command: str, *args: str) -> str:
        if args:
            return command % tuple(shlex.quote(arg) for arg in args)
        return command

    def get_sudo_command(self, command: str, sudo_user: str | None) -> str:
        if sudo_user is None:
            return self.quote("sudo /bin/sh -c %s", command)
        return self.quote("sudo -u %s /bin/sh -c %s", sudo_user, command)

    def get_command(self, command: str, *args: str) -> str:
        line = self.quote(command, *args)
        if self.sudo:
            line = self.get_sudo_command(line, self.sudo_user)
        return line

    # -- the engine's side ------------------------------------------------

    def quorvane_connection(self) -> str:
        raise NotImplementedError

    def quorvane_ssh_config(self) -> str | None:
        return None

    def quorvane_connect_timeout(self) -> float | None:
        return quorvane.DEFAULT_CONNECT_TIMEOUT

    @property
    def quorvane_host(self) -> quorvane.Host:
        """The quorvane host this backend runs on, opened on first use."""
        if self._quorvane_host is None:
            self._quorvane_host = quorvane.connect(
                self._connection or self.quorvane_connection(),
                self.quorvane_ssh_config(),
                connect_timeout=self.quorvane_connect_timeout(),
            )
        return self._quorvane_host

    def quorvane_sudo_user(self) -> str | None:
        """The user commands run as through sudo (the innermost
        `host.sudo()`, else `?sudo=`), or None."""
        if self.sudo_users:
            return self.sudo_users[-1] or "root"
        if self.sudo:
            return self.sudo_user or "root"
        return None

    def quorvane_host_as(self, user: str) -> quorvane.Host:
        """The connection, with every command of the probes run on it taking
        `user`'s privilege through quorvane's own `sudo -n` (a probe's
        commands are argument vectors, not the lines `get_command` wraps)."""
        if user not in self._hosts_as:
            become = quorvane.Become(user=user)
            self._hosts_as[user] = quorvane.Host(self.quorvane_host.native._with_become(become), become)
        return self._hosts_as[user]

    # -- encodings, as testinfra has them: a command line and its output are
    # ASCII, else in the host's preferred encoding (asked of its Python once,
    # when first needed).

    def get_encoding(self) -> str:
        encoding = None
        for python in ("python3", "python"):
            native = self.quorvane_host.native.run(
                "/bin/sh", "-c", self.quote("%s -c 'import locale;print(locale.getpreferredencoding())'", python)
            )
            if native.rc == 0 and native.stdout_bytes.strip():
                encoding = native.stdout_bytes.splitlines()[0].decode("ascii")
                break
        if not encoding:
            encoding = locale.getpreferredencoding()
        if encoding == "ANSI_X3.4-1968":  # no LANG set: ASCII
            encoding = "UTF-8"
        return encoding

    @property
    def encoding(self) -> str:
        if self._encoding is None:
            self._encoding = self.get_encoding()
        return self._encoding

    def encode(self, data: str) -> bytes:
        try:
            return data.encode("ascii")
        except UnicodeEncodeError:
            return data.encode(self.encoding)

    def decode(self, data: bytes) -> str:
        try:
            return data.decode("ascii")
        except UnicodeDecodeError:
            return data.decode(self.encoding, "replace")

    def run(self, command: str, *args: str, **kwargs: Any) -> CommandResult:
        line = self.get_command(command, *args)
        try:
            native = self.quorvane_host.native.run("/bin/sh", "-c", self.encode(line))
            out, err = native.stdout_bytes, native.stderr_bytes
            result = CommandResult(native.rc, line, self.decode(out), self.decode(err), out, err)
        except OSError as error:
            result = _result_of_failure(error, line)
        logger.debug("RUN %s", result)
        return result


def _result_of_failure(error: OSError, line: str) -> CommandResult:
    """Over SSH the engine reports statuses 127 and 255 as errors (ssh's own
    failure, a remote program not found); testinfra hands them back as the
    command's status, so the status and stderr are taken from the notes."""
    notes = [str(note) for note in getattr(error, "__notes__", ())]
    status = next((int(m.group(1)) for note in notes if (m := _EXIT_STATUS.match(note))), None)
    if status is None:
        raise error
    stderr = "\n".join(note.removeprefix("stderr: ") for note in notes if note.startswith("stderr: "))
    return CommandResult(status, line, "", stderr)


class LocalBackend(Backend):
    NAME = "local"

    def __init__(self, *args: Any, **options: Any) -> None:
        super().__init__("local", **options)

    def get_pytest_id(self) -> str:
        return "local"

    @classmethod
    def get_hosts(cls, host: str | None, **options: Any) -> list[str]:
        return [host or ""]

    def quorvane_connection(self) -> str:
        return "local://"


class SshBackend(Backend):
    """ssh:// and paramiko:// alike: both are served by one OpenSSH master
    per host. `controlpersist` means nothing then (the master lives as long
    as the process) and is accepted and left unused."""

    NAME = "ssh"

    def __init__(
        self,
        hostspec: str,
        ssh_config: str | None = None,
        ssh_identity_file: str | None = None,
        timeout: int | str = 10,
        ssh_extra_args: str | None = None,
        **options: Any,
    ) -> None:
        self.target = parse_target(hostspec)
        self.ssh_config = ssh_config
        self.ssh_identity_file = ssh_identity_file
        self.ssh_extra_args = ssh_extra_args
        self.timeout = int(timeout)
        options.pop("controlpersist", None)
        super().__init__(self.target.name, **options)

    def quorvane_connection(self) -> str:
        target = self.target
        name = f"[{target.name}]" if ":" in target.name else target.name
        user = f"{target.user}@" if target.user else ""
        port = f":{target.port}" if target.port else ""
        return f"ssh://{user}{name}{port}"

    def quorvane_connect_timeout(self) -> float | None:
        return float(self.timeout)

    def quorvane_ssh_config(self) -> str | None:
        lines = _ssh_options(self.ssh_identity_file, self.ssh_extra_args)
        if not lines:
            return self.ssh_config
        # In quorvane's private directory (mode 0700, the file 0600), one
        # file per distinct content, removed when the process exits; ahead
        # of the given configuration's content, else of the user's own.
        return generated_config(self.ssh_config, None, tuple(lines))


def _ssh_options(identity_file: str | None, extra_args: str | None) -> list[str]:
    """Client settings for an identity file and `-o Key=value` extra
    arguments, as configuration lines (first ones win in ssh's reading).
    The identity file is one quoted argument; an `-o` text is written as it
    is, since ssh reads it with the same parser as a configuration line
    (but a control option, which would replace our master's, is left out).
    ValueError: a value that cannot be written so."""
    lines = [f"IdentityFile {_quoted('ssh_identity_file', identity_file)}"] if identity_file else []
    words = shlex.split(extra_args or "")
    for index, word in enumerate(words):
        if word == "-o" and index + 1 < len(words):
            text = words[index + 1]
        elif word.startswith("-o") and len(word) > 2:
            text = word[2:]
        else:
            continue
        try:
            line = ssh_args.option_line(text)
        except ValueError as error:
            raise ValueError(f"ssh_extra_args: -o {text!r} {error}") from None
        if line is not None:
            lines.append(line)
    return lines


def _quoted(setting: str, value: str) -> str:
    try:
        return quoted(value, tokens=True)
    except ValueError as error:
        raise ValueError(f"{setting}: {error}") from None


class SafeSshBackend(SshBackend):
    NAME = "safe-ssh"


class ParamikoBackend(SshBackend):
    NAME = "paramiko"


class ContainerBackend(Backend):
    def __init__(self, name: str, *args: Any, **options: Any) -> None:
        self.name, self.user = _container_spec(name)
        super().__init__(self.name, *args, **options)

    def quorvane_connection(self) -> str:
        user = f"{self.user}@" if self.user else ""
        return f"{self.NAME}://{user}{self.name}"


def _container_spec(text: str) -> tuple[str, str | None]:
    if "@" in text:
        user, name = text.split("@", 1)
        return name, user
    return text, None


class DockerBackend(ContainerBackend):
    NAME = "docker"


class PodmanBackend(ContainerBackend):
    NAME = "podman"


class AnsibleBackend(Backend):
    """A host of an Ansible inventory, opened as its variables say (see
    docs/ansible.md). Its commands run through quorvane's own connection to
    the host; with `force_ansible`, as testinfra runs them then: each line
    an Ansible `shell` task. Probes always take quorvane's connection;
    Ansible modules (`host.ansible(...)`) run through Ansible itself."""

    NAME = "ansible"
    HAS_RUN_ANSIBLE = True

    def __init__(self, host: str, ansible_inventory: str | None = None, **options: Any) -> None:
        self.ansible_inventory = ansible_inventory
        # The inventory's name of the host (hostname is what reports show).
        self.inventory_host = host
        options.pop("ssh_identity_file", None)
        self.ssh_config = options.pop("ssh_config", None)
        super().__init__(host, **options)

    @classmethod
    def get_hosts(cls, host: str | None, **options: Any) -> list[str]:
        return list(_ansible.hosts([host or "all"], options.get("ansible_inventory")))

    def quorvane_connection(self) -> str:
        return ansible_strings.format(self.inventory_host, _ansible.source(self.ansible_inventory))

    def run(self, command: str, *args: str, **kwargs: Any) -> CommandResult:
        if not self.force_ansible:
            return super().run(command, *args, **kwargs)
        line = self.get_command(command, *args)
        # As JSON, the line is the module's command as it is: given as text,
        # Ansible would take its key=value words (creates=, chdir=, ...) as
        # the module's own parameters.
        answer = self.run_ansible("shell", {"_raw_params": line}, check=False)
        if answer.get("unreachable"):
            raise ConnectionError(f"{self.inventory_host} is unreachable through Ansible: {answer.get('msg', '')}")
        data = answer
        if "module_stdout" in answer:  # what a module printed that Ansible could not read
            try:
                data = json.loads(answer["module_stdout"])
            except ValueError:
                data = {}
        if "rc" not in answer or "stdout" not in data:
            raise RuntimeError(f"Ansible's shell task on {self.inventory_host} gave no command result: "
                               f"{answer.get('msg', answer)}")
        stdout, stderr = data["stdout"], data["stderr"]
        # Ansible read the output as UTF-8, bytes it could not decode as lone
        # surrogates: this undoes exactly that (and asks nothing of the host,
        # which quorvane may not even reach).
        stdout_bytes, stderr_bytes = (text.encode("utf-8", "surrogateescape") for text in (stdout, stderr))
        result = CommandResult(answer["rc"], line, stdout, stderr, stdout_bytes, stderr_bytes)
        logger.debug("RUN %s", result)
        return result

    def run_ansible(self, module_name: str, module_args: Any = None, **kwargs: Any) -> Any:
        """The result of the Ansible module `module_name` run on this host by
        `ansible` (check mode unless check=False), logged as testinfra logs it."""
        result = adhoc.run(self.inventory_host, module_name, module_args,
                           _ansible.source(self.ansible_inventory), **kwargs)
        logger.info("RUN Ansible(%s, %s, %s): %s", repr(module_name), repr(module_args), repr(kwargs),
                    pprint.pformat(result))
        return result

    def quorvane_ssh_config(self) -> str | None:
        return self.ssh_config  # type: ignore[no-any-return]


def _not_supported(connection: str, host: str | None, why: str) -> str:
    return f"{connection}://{host or ''}: the {connection} connection is not supported {why}"


BACKENDS: dict[str, type[Backend]] = {
    "local": LocalBackend,
    "ssh": SshBackend,
    "safe-ssh": SafeSshBackend,
    "paramiko": ParamikoBackend,
    "docker": DockerBackend,
    "podman": PodmanBackend,
    "ansible": AnsibleBackend,
}
# testinfra's other connection types; none has an engine path here.
UNSUPPORTED = ("kubectl", "openshift", "lxc", "chroot", "salt", "winrm")


def backend_class(connection: str, spec: str | None) -> type[Backend]:
    if connection in BACKENDS:
        return BACKENDS[connection]
    if connection in UNSUPPORTED:
        raise NotSupported(_not_supported(connection, spec, "by quorvane's testinfra-compatible host"))
    raise RuntimeError(f"Unknown connection type '{connection}'")
