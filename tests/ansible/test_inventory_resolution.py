"""Hosts and variables from the real ansible-inventory and ansible: patterns
in Ansible's order, YAML and INI alike, precedence of group and host
variables, a vault-encrypted variable, and what fails clearly."""

import os
import subprocess
import sys

import pytest

import quorvane
from quorvane import _ansible
from quorvane._ansible import tools
from quorvane._become import Become

from inventory_files import FLEETS, INVENTORIES, ansible_vault, write_inventory

PATTERNS = [
    ("all", ["web1", "web2", "web3", "web4", "db-a", "db-b"]),
    ("web", ["web1", "web2", "web3", "web4"]),
    ("web*", ["web1", "web2", "web3", "web4"]),
    ("web:&prod", ["web1"]),
    ("w*:&prod", ["web1"]),
    ("web:!prod", ["web2", "web3", "web4"]),
    ("prod:!db", ["web1"]),
    ("web[0:1]", ["web1", "web2"]),
    ("web[-1]", ["web4"]),
    ("~db-[ab]", ["db-a", "db-b"]),
    ("db,web1", ["db-a", "db-b", "web1"]),
    ("nomatch", []),
]


@pytest.fixture(scope="module", autouse=True)
def started_together():
    # Every pattern's ansible starts now, side by side; the tests wait for theirs.
    for fleet in FLEETS:
        for pattern, _ in PATTERNS:
            tools.matching(str(fleet), pattern)


@pytest.mark.parametrize("fleet", FLEETS, ids=["yaml", "ini"])
@pytest.mark.parametrize(("pattern", "expected"), PATTERNS)
def test_patterns_resolve_as_ansible_resolves_them(fleet, pattern, expected):
    assert list(_ansible.hosts([pattern], str(fleet))) == expected


def test_several_patterns_are_joined_in_order_without_repeats():
    fleet = str(FLEETS[0])
    assert _ansible.hosts(["db,web1", "web:!prod", "web1"], fleet) == ("db-a", "db-b", "web1", "web2", "web3", "web4")


# Group variables under all, then the group's, then the host's own; a
# group's vars apply to its hosts only.
VARIABLES = [
    ("web1", "ssh://web1", ('User "webadmin"',), Become()),
    ("web2", "ssh://web2", ('HostName "10.0.0.2"', 'User "two"'), None),
    ("web3", "ssh://web3", ('User "webadmin"',), None),
    ("db-a", "ssh://db-a", ('User "base"',), Become()),
    ("db-b", "ssh://db-b", ("Port 2201", 'User "base"'), None),
]


@pytest.mark.parametrize("fleet", FLEETS, ids=["yaml", "ini"])
@pytest.mark.parametrize(("host", "connection", "options", "become"), VARIABLES)
def test_variables_merged_with_ansible_s_precedence(fleet, host, connection, options, become):
    plan = _ansible.plan(host, str(fleet))
    assert (plan.connection, plan.ssh_options, plan.become, plan.python) == (
        connection, options, become, "/usr/bin/python3")


@pytest.fixture
def vaulted_inventory(tmp_path):
    """A host whose become password is a vault-encrypted string."""
    password_file = tmp_path / "vault-password"
    password_file.write_text("correct horse\n")
    encrypted = ansible_vault("encrypt_string", "--name", "ansible_become_password", "s3cret pass",
                              password_file=password_file)
    (tmp_path / "group_vars").mkdir()
    (tmp_path / "group_vars" / "fleet.yml").write_text(encrypted)
    write_inventory(tmp_path / "hosts.yml", {"vaulted": {"ansible_connection": "local", "ansible_become": True,
                                                         "ansible_become_user": "admin"}})
    return tmp_path, password_file


def test_a_vaulted_variable_is_decrypted_with_the_user_s_vault_settings(vaulted_inventory, monkeypatch):
    inventory, password_file = vaulted_inventory
    monkeypatch.setenv("ANSIBLE_VAULT_PASSWORD_FILE", str(password_file))
    plan = _ansible.plan("vaulted", str(inventory))
    assert plan.become == Become("sudo", "admin", "s3cret pass")
    assert "s3cret" not in repr(plan)


def test_a_vaulted_variable_without_the_vault_password_names_what_to_set(vaulted_inventory, monkeypatch):
    inventory, _ = vaulted_inventory
    monkeypatch.delenv("ANSIBLE_VAULT_PASSWORD_FILE", raising=False)
    with pytest.raises(_ansible.InventoryError, match="ansible_become_password.*ANSIBLE_VAULT_PASSWORD_FILE"):
        _ansible.plan("vaulted", str(inventory))


@pytest.mark.parametrize(
    ("connection", "complaint"),
    [
        ("ansible://web?inventory={fleet}", r"must name one inventory host; it matches 4 \(web1, web2, web3, web4\)"),
        ("ansible://nomatch?inventory={fleet}", r"must name one inventory host; it matches 0 \(no host\)"),
        ("ansible://web1?inventory={fleet}/missing", r"no Ansible inventory at .*/missing"),
        ("ansible://web1?inventory={fleet}&user=x", r"unknown parameter 'user'"),
        ("ansible://web1?inventory=", r"names no inventory"),
    ],
)
def test_connect_names_one_inventory_host(connection, complaint):
    with pytest.raises(ValueError, match=complaint):
        quorvane.connect(connection.format(fleet=FLEETS[0]))


@pytest.mark.parametrize(
    ("connection", "pattern", "inventory"),
    [
        ("ansible://web1?inventory=inv.yml", "web1", "inv.yml"),
        ("ansible://web1?ansible_inventory=inv.yml", "web1", "inv.yml"),
        ("ansible://web%3Aprod?inventory=inv", "web:prod", "inv"),
        ("ansible://web:&prod", "web:&prod", None),
        ("ansible://", "all", None),
    ],
)
def test_ansible_strings(connection, pattern, inventory):
    from quorvane._ansible import strings

    assert strings.parse(connection) == strings.AnsibleTarget(pattern, inventory)


def test_the_connection_string_of_a_host_names_it_back():
    from quorvane._ansible import strings

    for name in ("web1", "db-a", "fe80::1", "odd?name&x=1", "sp ace"):
        text = strings.format(name, "/inv/x y")
        assert strings.parse(text) == strings.AnsibleTarget(name, "/inv/x y")


@pytest.mark.fresh_interpreter
def test_a_missing_ansible_says_what_to_install(tmp_path):
    # Another interpreter, with a PATH and an executable's directory that hold no Ansible.
    script = (
        "import sys; sys.executable = '/nonexistent/python'\n"
        "from quorvane._ansible import tools\n"
        "try:\n    tools.program('ansible-inventory')\n"
        "except ValueError as error:\n    print(error)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env={**os.environ, "PATH": str(tmp_path)}, check=True)
    assert "ansible-inventory was not found" in done.stdout
    assert "pip install ansible-core" in done.stdout
