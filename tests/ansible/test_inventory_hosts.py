"""Inventory hosts opened for real: the test sshd reached through inventory
variables, a podman container through ansible_connection: podman, the local
host, and the pytest plugin's --connection=ansible / --ansible-inventory
(Molecule's verifier command line)."""

import os
import shutil
from importlib.metadata import entry_points

import pytest

import quorvane
from quorvane._ansible import strings

from inventory_files import sshd_variables, write_inventory

# The entry-point name pytest registers pytest-testinfra's plugin under, for
# `-p no:NAME` (it holds --connection and --ansible-inventory when loaded).
TESTINFRA = next((ep.name for ep in entry_points(group="pytest11") if ep.value.startswith("testinfra")), "testinfra")


@pytest.fixture
def sshd_inventory(sshd, tmp_path):
    """Hosts of the test sshd: reached by address, port, user and key (and
    one through its client configuration's alias, with nothing but a name)."""
    return write_inventory(tmp_path / "hosts.yml", {
        "by-variables": sshd_variables(sshd),
        sshd.alias("inventory-alias"): {},
        "local-one": {"ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3"},
    })


@pytest.mark.parametrize("name", ["by-variables", "qv-inventory-alias"])
def test_an_ssh_host_opens_through_its_inventory_variables(sshd, sshd_inventory, name):
    host = quorvane.connect(strings.format(name, str(sshd_inventory)), ssh_config=sshd.client_config)
    assert host.check_output("id", "-un") == sshd.user
    assert host.connection.startswith("ssh://")


def test_a_key_path_with_spaces_quotes_and_percent_signs_logs_in(sshd, tmp_path):
    key = tmp_path / "client key 'q' \"d\" 100%h #x"
    shutil.copyfile(sshd.keys.client_key, key)
    key.chmod(0o600)
    inventory = write_inventory(tmp_path / "hosts.yml", {
        "odd-key": sshd_variables(sshd, ansible_ssh_private_key_file=str(key)),
    })
    host = quorvane.connect(f"ansible://odd-key?inventory={inventory}", ssh_config=os.devnull)
    assert host.check_output("id", "-un") == sshd.user


def test_the_local_host_of_an_inventory_with_its_python(sshd_inventory):
    host = quorvane.connect(f"ansible://local-one?inventory={sshd_inventory}")
    assert host.connection == "local://"
    assert host.python == "/usr/bin/python3"
    assert host.pip_package("no-such-distribution-here").python == "/usr/bin/python3"


def test_a_podman_host_as_molecule_writes_it(container, tmp_path):
    inventory = tmp_path / "inventory"
    inventory.mkdir()
    write_inventory(inventory / "molecule.yml", {
        container.name: {"ansible_connection": "podman", "ansible_podman_executable": "podman"},
    })
    host = quorvane.connect(f"ansible://{container.name}?inventory={inventory}")
    assert host.connection == f"podman://{container.name}"
    assert host.check_output("cat", "/proc/1/comm")


SUITE = """
def test_host(host, quorvane_connection, request):
    assert host.check_output("echo", "hi") == "hi"
    print("ID", request.node.callspec.id, quorvane_connection.split("?")[0])
"""


@pytest.mark.parametrize(
    ("args", "ids"),
    [
        # Molecule's verifier line: the inventory directory, no --hosts.
        (["--connection", "ansible", "--ansible-inventory", "{inventory}"],
         ["by-variables", "qv-inventory-alias", "local-one"]),
        (["--quorvane-ansible-inventory", "{inventory}", "--hosts", "local-one,by-*"],
         ["local-one", "by-variables"]),
        (["--ansible-inventory", "{inventory}", "--hosts", "fleet:!local-one"],
         ["by-variables", "qv-inventory-alias"]),
    ],
)
def test_plugin_runs_tests_on_the_hosts_the_patterns_name(pytester, sshd, sshd_inventory, args, ids):
    pytester.makeini("[pytest]\nasyncio_default_fixture_loop_scope = function\n")
    pytester.makepyfile(test_inventory=SUITE)
    args = [arg.format(inventory=sshd_inventory.parent) for arg in args]
    result = pytester.runpytest_subprocess("-p", f"no:{TESTINFRA}", "-s", "--ssh-config", str(sshd.client_config),
                                           *args)
    result.assert_outcomes(passed=len(ids))
    result.stdout.fnmatch_lines([f"*ID {name} ansible://{name}*" for name in ids], consecutive=False)


@pytest.mark.parametrize(
    ("args", "complaint"),
    [
        (["--connection", "ssh"], "*--connection takes only ansible, not 'ssh'*"),
        (["--ansible-inventory", "missing-dir"], "*--ansible-inventory: */missing-dir does not exist*"),
    ],
)
def test_plugin_usage_errors(pytester, args, complaint):
    pytester.makepyfile(test_x="def test_x(host): pass\n")
    result = pytester.runpytest_subprocess("-p", f"no:{TESTINFRA}", *args)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines([complaint])


def test_plugin_with_a_pattern_naming_nothing_skips_with_the_reason(pytester, sshd_inventory):
    pytester.makepyfile(test_x="def test_x(host): pass\n")
    result = pytester.runpytest_subprocess("-p", f"no:{TESTINFRA}", "-rs", "--ansible-inventory",
                                           str(sshd_inventory), "--hosts", "nomatch")
    result.assert_outcomes(skipped=1)
    result.stdout.fnmatch_lines(["*the patterns nomatch name no host of *hosts.yml*"])
