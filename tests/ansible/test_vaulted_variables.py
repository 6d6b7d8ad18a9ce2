"""Vaulted variables read with the real Ansible programs of two releases:
2.18, which prints a vaulted file's values as they are, and the one setup
installs (2.19 and later mask them in everything they display). Whole
encrypted files and inline `!vault` strings, in group_vars, host_vars and
the inventory; the testinfra layer's variables; and a vaulted become
password that sudo really takes."""

import os
import shlex
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

import quorvane
from quorvane import _ansible
from quorvane._ansible import strings, tools
from quorvane._become import Become
from quorvane.testinfra.utils.ansible_runner import AnsibleRunner

from become_accounts import PASSWORD, USERS, WITHPASS, Accounts, missing_tools
from inventory_files import ansible_vault, sshd_variables
from sshd import accounts_prelude, start_sshd, stop_with_connections

SECRET = "s3cret pass"
# The older release, in a venv of its own (scripts/setup.sh makes it).
ANSIBLE_2_18 = Path(__file__).parents[2] / "build" / "ansible-2.18" / "bin"
RELEASES = {"2.18": ANSIBLE_2_18, "installed": Path(sys.executable).parent}


@pytest.fixture(params=list(RELEASES), scope="module")
def ansible_release(request):
    """Ansible's programs of one release first on PATH, where quorvane looks."""
    bin_dir = RELEASES[request.param]
    assert (bin_dir / "ansible-inventory").exists(), f"no {bin_dir}/ansible-inventory: run scripts/setup.sh"
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
        version = subprocess.run([tools.program("ansible-inventory"), "--version"], capture_output=True,
                                 text=True, check=True).stdout
        assert ("core 2.18." in version) == (request.param == "2.18"), version
        yield request.param


@pytest.fixture
def vault_password(tmp_path, monkeypatch):
    """The user's vault password file, as Ansible's setting names it."""
    path = tmp_path / "vault-password"
    path.write_text("correct horse\n")
    monkeypatch.setenv("ANSIBLE_VAULT_PASSWORD_FILE", str(path))
    return path


def vault_file(path: Path, variables: dict, password_file: Path) -> None:
    """A vars file encrypted whole, by ansible-vault."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(yaml.safe_dump(variables))
    ansible_vault("encrypt", str(path), password_file=password_file)


def inline(name: str, value: str, password_file: Path) -> str:
    """`name: !vault |...`, a YAML line of ansible-vault encrypt_string."""
    return ansible_vault("encrypt_string", "--name", name, value, password_file=password_file)


def indented(text: str, spaces: int) -> str:
    return "".join(" " * spaces + line for line in text.splitlines(keepends=True))


# Where the become password lives: the inventory is hosts.yml with the host
# `web1` in the group `fleet`.
PLACES = ["group_vars/all/vault.yml", "host_vars/web1.yml", "inline in group_vars", "inline in the inventory",
          "the inventory encrypted whole"]


def write_vaulted(root: Path, place: str, password_file: Path, host_variables: dict, password: str = SECRET) -> Path:
    """An inventory whose host `web1` has `host_variables` and the become
    password `password` vaulted at `place`."""
    secret = {"ansible_become_password": password}
    host_lines = indented(yaml.safe_dump(host_variables), 10)
    if place == "inline in the inventory":
        host_lines += indented(inline("ansible_become_password", password, password_file), 10)
    inventory = root / "hosts.yml"
    inventory.write_text(f"all:\n  children:\n    fleet:\n      hosts:\n        web1:\n{host_lines}")
    if place in ("group_vars/all/vault.yml", "host_vars/web1.yml"):
        vault_file(root / place, secret, password_file)
    elif place == "inline in group_vars":
        (root / "group_vars").mkdir()
        (root / "group_vars" / "fleet.yml").write_text(inline("ansible_become_password", password, password_file))
    elif place == "the inventory encrypted whole":
        inventory.write_text(inventory.read_text() + indented(yaml.safe_dump(secret), 10))
        ansible_vault("encrypt", str(inventory), password_file=password_file)
    return inventory


@pytest.mark.parametrize("place", PLACES)
def test_a_vaulted_become_password_is_read_in_the_clear(ansible_release, vault_password, tmp_path, place):
    inventory = write_vaulted(tmp_path, place, vault_password, {"ansible_connection": "local",
                                                                "ansible_become": True})
    assert _ansible.plan("web1", str(inventory)).become == Become("sudo", "root", SECRET)


def test_testinfra_variables_are_in_the_clear(ansible_release, vault_password, tmp_path):
    # A vaulted file's value that is also a group's name: what 2.19 and
    # later display masks there too.
    inventory = tmp_path / "hosts.yml"
    inventory.write_text("all:\n  children:\n    db:\n      hosts:\n        web1:\n"
                         + indented(inline("inline_secret", "in line", vault_password), 10))
    vault_file(tmp_path / "group_vars" / "all" / "vault.yml", {"from_file": SECRET, "role": "db",
                                                               "nested": {"key": [SECRET]}}, vault_password)
    variables = AnsibleRunner(str(inventory)).get_variables("web1")
    assert {name: variables[name] for name in ("from_file", "role", "nested", "inline_secret")} == {
        "from_file": SECRET, "role": "db", "nested": {"key": [SECRET]}, "inline_secret": "in line"}
    assert (variables["groups"]["db"], variables["group_names"]) == (["web1"], ["all", "db"])


@pytest.fixture(scope="module")
def sudo_server(tmp_path_factory, ssh_keys, ssh_state_dir):
    """The test sshd with made-up accounts, one of which sudo asks a password of."""
    reason = missing_tools()
    if reason:
        pytest.skip(reason)
    root = tmp_path_factory.mktemp("sshd-vaulted-become")
    accounts = Accounts.make(root / "accounts")
    prelude, config = accounts_prelude(root, ssh_keys, {user: "/bin/dash" for user in USERS}, accounts.hashes)
    prelude += f" && mount --bind {shlex.quote(str(accounts.sudoers))} /etc/sudoers"
    server = start_sshd(root, ssh_keys, extra=config, prelude=prelude)
    yield server
    stop_with_connections(server)


def test_a_vaulted_become_password_reaches_sudo(ansible_release, sudo_server, vault_password, tmp_path):
    inventory = write_vaulted(tmp_path, "group_vars/all/vault.yml", vault_password, {
        **sshd_variables(sudo_server, ansible_user=WITHPASS), "ansible_become": True}, PASSWORD)
    host = quorvane.connect(strings.format("web1", str(inventory)), ssh_config="/dev/null")
    assert host.check_output("id", "-u") == "0"
