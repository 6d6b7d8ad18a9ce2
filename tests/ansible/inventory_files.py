"""Inventories for the Ansible tests: the fleet in the test tree (YAML and
INI), and ones written for the test sshd (its port and keys vary)."""

import os
import subprocess
from pathlib import Path

import yaml

from quorvane._ansible import tools

INVENTORIES = Path(__file__).parent / "inventories"
FLEETS = [INVENTORIES / "fleet", INVENTORIES / "fleet.ini"]


def write_inventory(path: Path, hosts: dict, group_vars: dict | None = None) -> Path:
    """A YAML inventory of `hosts` (name: variables) in one group, `fleet`."""
    group = {"hosts": hosts, **({"vars": group_vars} if group_vars else {})}
    path.write_text(yaml.safe_dump({"all": {"children": {"fleet": group}}}, sort_keys=False))
    return path


def sshd_variables(sshd, **more) -> dict:
    """What reaches the test sshd with nothing of its client configuration."""
    return {
        "ansible_host": "127.0.0.1",
        "ansible_port": sshd.port,
        "ansible_user": sshd.user,
        "ansible_ssh_private_key_file": str(sshd.keys.client_key),
        "ansible_ssh_common_args": f"-o UserKnownHostsFile={sshd.keys.known_hosts} "
                                   "-o GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes -o IdentityAgent=none",
        **more,
    }


def ansible_vault(*args, password_file, stdin=None) -> str:
    """The real ansible-vault (the one on PATH, else beside this Python) run
    with `password_file` as its vault password."""
    program = tools.program("ansible-vault")
    env = {**os.environ, "ANSIBLE_VAULT_PASSWORD_FILE": str(password_file), "PYTHONWARNINGS": "ignore"}
    return subprocess.run([program, *args], input=stdin, capture_output=True, text=True, check=True,
                          env=env).stdout
