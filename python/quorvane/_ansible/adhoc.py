"""Ansible modules run on an inventory host by Ansible itself: one `ansible`
ad-hoc command (`ansible -i INVENTORY -m MODULE --args ARGS ... -- HOST`),
its results printed by a stdout callback of ours (callback/), one marked
JSON line per host, so that nothing is written to disk and other output
(warnings, -v) cannot be mistaken for a result.

`command` and `result` are pure; `run` starts the command."""

from __future__ import annotations

import json
import os
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from . import tools

CALLBACK_DIR = os.path.join(os.path.dirname(__file__), "callback")
CALLBACK_NAME = "quorvane_result"
# The callback's prefix of a result line (callback/quorvane_result.py).
RESULT_MARK = "quorvane-ansible-result: "
# ansible's exit statuses that still come with results: some host failed
# (2), some host was unreachable (4), a failure stopped the play (8).
_ANSWERED = (0, 2, 4, 8)
# What a module skipped in check mode answers, as testinfra words it.
SKIPPED = {"failed": True, "skipped": True, "msg": "Skipped. You might want to try check=False"}

# Ansible's options that a call may set, with their flag and how the value
# is written: a switch, a string, or JSON.
OPTIONS: Mapping[str, tuple[str, str]] = {
    "become": ("--become", "boolean"),
    "check": ("--check", "boolean"),
    "diff": ("--diff", "boolean"),
    "one_line": ("--one-line", "boolean"),
    "become_method": ("--become-method", "string"),
    "become_user": ("--become-user", "string"),
    "user": ("--user", "string"),
    "extra_vars": ("--extra-vars", "json"),
}


def option_flags(options: Mapping[str, Any]) -> list[tuple[str, str | None]]:
    """Each flag `options` set, with its value (None: a switch): check mode
    unless check=False, no become unless become=True, `verbose=N` as -v…;
    KeyError names an option Ansible is not given here."""
    options = dict(options)
    verbose = int(options.pop("verbose", 0) or 0)
    flags: list[tuple[str, str | None]] = [("-" + "v" * verbose, None)] if verbose > 0 else []
    for name, value in {"become": False, "check": True, **options}.items():
        flag, kind = OPTIONS[name]
        if kind == "boolean":
            flags += [(flag, None)] if value else []
        elif kind == "string":
            if not isinstance(value, str):
                raise TypeError(f"the Ansible option {name} takes a string, not {type(value).__name__}")
            flags.append((flag, value))
        else:
            flags.append((flag, json.dumps(value)))
    return flags


def command(ansible: str, inventory: str | None, host: str, module: str, module_args: Any,
            options: Mapping[str, Any]) -> list[str]:
    """The argument vector of one ad-hoc run of `module` on `host`. Module
    arguments that are not text (a mapping) are given as JSON, which Ansible
    reads as well as `k=v` pairs. Each value is one word with its flag
    (`--args=-la`), and "--" ends the options, so that no value or host is
    read as an option. `one_line` is left out: it only changes how Ansible
    shows results, and it would replace the callback that reads them."""
    argv = [ansible]
    if inventory is not None:
        argv.append(f"--inventory={inventory}")
    argv.append(f"--module-name={module}")
    if module_args:
        argv.append("--args=" + (module_args if isinstance(module_args, str) else json.dumps(module_args)))
    for flag, value in option_flags(options):
        if flag != "--one-line":
            argv.append(flag if value is None else f"{flag}={value}")
    return argv + ["--", host]


def environment(base: Mapping[str, str]) -> dict[str, str]:
    """What the run adds to `base`, its environment: our callback as
    Ansible's stdout callback, found ahead of any callback folder `base`
    already names."""
    plugins = [CALLBACK_DIR] + ([base["ANSIBLE_CALLBACK_PLUGINS"]] if base.get("ANSIBLE_CALLBACK_PLUGINS") else [])
    return {"ANSIBLE_STDOUT_CALLBACK": CALLBACK_NAME,
            "ANSIBLE_CALLBACK_PLUGINS": os.pathsep.join(plugins),
            # ad-hoc runs use the configured stdout callback only with this.
            "ANSIBLE_LOAD_CALLBACK_PLUGINS": "1"}


@dataclass(frozen=True)
class Answer:
    """One host's answer: its status (ok, failed, unreachable, skipped) and
    the module's result."""

    host: str
    status: str
    result: dict[str, Any]


def answers(stdout: str) -> list[Answer]:
    found = []
    for line in stdout.splitlines():
        if line.startswith(RESULT_MARK):
            data = json.loads(line[len(RESULT_MARK):])
            found.append(Answer(str(data["host"]), str(data["status"]), dict(data["result"])))
    return found


def result(host: str, stdout: str) -> dict[str, Any] | None:
    """What the run answered for `host` (None: nothing). A module skipped
    (in check mode) fails, as in testinfra; an unreachable host's result
    keeps Ansible's `unreachable` and `msg`."""
    # Only the host's own: a pattern naming several hosts has no one answer.
    mine = [answer for answer in answers(stdout) if answer.host == host]
    if not mine:
        return None
    answer = mine[-1]
    if answer.status == "skipped":
        return dict(SKIPPED)
    # Newer Ansible leaves the status out of the result itself.
    if answer.status in ("failed", "unreachable"):
        return {**answer.result, answer.status: True}
    return answer.result


def run(host: str, module: str, module_args: Any = None, inventory: str | None = None,
        **options: Any) -> dict[str, Any]:
    """Runs `module` on the inventory host `host` with Ansible's own
    connection and answers its result. RuntimeError: Ansible gave none."""
    argv = command(tools.program("ansible"), inventory, host, module, module_args, options)
    done = tools.completed(argv, environment=environment(os.environ))
    answered = result(host, done.stdout) if done.returncode in _ANSWERED else None
    if answered is None:
        others = sorted({answer.host for answer in answers(done.stdout)})
        if others:
            raise RuntimeError(f"ansible answered for {', '.join(others)}, not for {host!r}: "
                               "a module's result is one inventory host's")
        words = [line for line in (done.stderr + done.stdout).splitlines() if line.strip()]
        raise RuntimeError(f"ansible gave no result for {host!r} (exit status {done.returncode}): "
                           + " ".join(words[-4:]))
    return answered
