"""Ansible's own programs, asked once per process: `ansible-inventory --list`
(hosts and merged variables, per inventory, values of vaulted files in the
clear), `ansible --list-hosts` (what a pattern matches, per inventory and
pattern), `ansible-config dump` (the ansible.cfg defaults, per working
directory) and `ansible-vault decrypt` (per ciphertext). The first three
start together on a first use, since each takes most of a second just to
start."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import threading
from collections.abc import Callable, Mapping
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, TypeVar

from .errors import InventoryError
from .hostvars import Defaults

T = TypeVar("T")
INSTALL_HINT = "pip install ansible-core"
# Ansible fails instead of warning when no inventory source could be read,
# and writes plain text.
_ENVIRONMENT = {"ANSIBLE_INVENTORY_UNPARSED_FAILED": "1", "ANSIBLE_NOCOLOR": "1", "PYTHONWARNINGS": "ignore"}


def program(name: str) -> str:
    """The path of one of Ansible's programs: on PATH, else beside this
    interpreter (a virtual environment run without being activated)."""
    found = shutil.which(name) or shutil.which(name, path=os.path.dirname(sys.executable))
    if found is None:
        raise InventoryError(f"{name} was not found on PATH nor beside {sys.executable}: Ansible inventories "
                             f"are read by Ansible's own programs ({INSTALL_HINT})")
    return found


def completed(argv: list[str], *, stdin: str | None = None,
              environment: Mapping[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    """One of Ansible's programs (`argv`) run to its end, with the settings
    every run takes (plain text, unreadable inventories an error) and
    `environment` on top of this process's."""
    return subprocess.run(argv, input=stdin, capture_output=True, text=True, errors="surrogateescape",
                          env={**os.environ, **_ENVIRONMENT, **(environment or {})},
                          stdin=None if stdin is not None else subprocess.DEVNULL,
                          # No terminal to prompt on: a password that is not
                          # configured is an error, not a wait.
                          start_new_session=True)


def run(name: str, *args: str, stdin: str | None = None) -> str:
    """The standard output of `name args`; InventoryError with its last words if it fails."""
    done = completed([program(name), *args], stdin=stdin)
    if done.returncode != 0:
        words = [line for line in done.stderr.splitlines() if line.strip() and "Warning:" not in line]
        raise InventoryError(f"{name} failed (exit status {done.returncode}): " + " ".join(words[-4:]))
    return done.stdout


@dataclass(frozen=True)
class Listing:
    """An inventory as `ansible-inventory --list` prints it: each host's
    merged variables, and each group's own hosts and child groups."""

    hostvars: Mapping[str, Mapping[str, Any]]
    groups: Mapping[str, Mapping[str, Any]]

    def members(self, group: str) -> list[str]:
        """The hosts of `group` and of its children, each once."""
        found: dict[str, None] = {}
        pending, seen = [group], set()
        while pending:
            name = pending.pop(0)
            if name in seen:
                continue
            seen.add(name)
            entry = self.groups.get(name, {})
            found.update(dict.fromkeys(entry.get("hosts", ())))
            pending += entry.get("children", ())
        return list(found)


def parse_listing(text: str) -> Listing:
    data = json.loads(text)
    hosts: dict[str, Mapping[str, Any]] = dict(data.get("_meta", {}).get("hostvars", {}))
    groups = {name: entry for name, entry in data.items() if name != "_meta" and isinstance(entry, dict)}
    # Hosts with no variables at all may be left out of _meta.
    for entry in groups.values():
        for name in entry.get("hosts", ()):
            hosts.setdefault(name, {})
    return Listing(hosts, groups)


def parse_list_hosts(text: str) -> tuple[str, ...]:
    """The hosts of `ansible --list-hosts`: indented under "hosts (N):"."""
    lines = text.splitlines()
    start = next((at for at, line in enumerate(lines) if line.strip().startswith("hosts (")), None)
    if start is None:
        raise InventoryError(f"ansible --list-hosts printed no host list: {text[-200:]!r}")
    return tuple(line.strip() for line in lines[start + 1:] if line.strip())


def parse_defaults(text: str) -> Defaults:
    """ansible.cfg's changed settings from `ansible-config dump --only-changed
    --format json -t all`: the base ones, and the ssh connection's."""
    base: dict[str, Any] = {}
    ssh: dict[str, Any] = {}
    for entry in json.loads(text):
        if "name" in entry:
            base[entry["name"]] = entry.get("value")
        for plugin in entry.get("CONNECTION_PLUGINS", ()):
            for setting in plugin.get("ssh", ()):
                ssh[setting["name"]] = setting.get("value")

    host_key_checking = ssh.get("host_key_checking", base.get("HOST_KEY_CHECKING"))
    become = base.get("DEFAULT_BECOME")
    return Defaults(
        remote_user=(ssh.get("remote_user", base.get("DEFAULT_REMOTE_USER"))),
        private_key_file=(base.get("DEFAULT_PRIVATE_KEY_FILE", ssh.get("private_key_file"))),
        ssh_args=(ssh.get("ssh_args")),
        host_key_checking=None if host_key_checking is None else bool(host_key_checking),
        become=None if become is None else bool(become),
        become_method=base.get("DEFAULT_BECOME_METHOD"),
        become_user=base.get("DEFAULT_BECOME_USER"),
    )


class _Answers:
    """Answers computed once per key for the life of the process, on a few
    threads so that Ansible's programs start side by side."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._futures: dict[tuple[str, ...], Future[Any]] = {}
        self._pool = ThreadPoolExecutor(max_workers=4, thread_name_prefix="quorvane-ansible")

    def start(self, key: tuple[str, ...], work: Callable[[], T]) -> Future[T]:
        with self._lock:
            future = self._futures.get(key)
            if future is None or (future.done() and future.exception() is not None and key[0] == "vault"):
                future = self._futures[key] = self._pool.submit(work)
            return future


_answers = _Answers()


def _source_args(source: str | None) -> list[str]:
    return [] if source is None else ["-i", source]


# Where ansible-inventory writes its listing. ansible-core 2.19 and later
# mask every value read from a vault in what they display (a whole encrypted
# vars file's values become "$REDACTED$", even inside group names that hold
# one), but write an --output file as it is: the file is our own pipe, so
# the values reach us and nothing else, and nothing touches the disk.
_LISTING_OUTPUT = "/dev/stdout"


def listing(source: str | None) -> Future[Listing]:
    return _answers.start(("list", str(source)), lambda: parse_listing(
        run("ansible-inventory", *_source_args(source), "--list", "--output", _LISTING_OUTPUT)))


def matching(source: str | None, pattern: str) -> Future[tuple[str, ...]]:
    return _answers.start(
        ("match", str(source), pattern),
        lambda: parse_list_hosts(run("ansible", *_source_args(source), "--list-hosts", "--", pattern)),
    )


def defaults() -> Future[Defaults]:
    return _answers.start(
        # ansible.cfg is found through ANSIBLE_CONFIG, else the working directory.
        ("config", os.getcwd(), os.environ.get("ANSIBLE_CONFIG", "")),
        lambda: parse_defaults(run("ansible-config", "dump", "--only-changed", "--format", "json", "-t", "all")),
    )


def decrypt(ciphertext: str) -> Future[str]:
    return _answers.start(("vault", ciphertext),
                          lambda: run("ansible-vault", "decrypt", "--output", "-", "-", stdin=ciphertext))


def result(future: Future[T]) -> T:
    return future.result()
