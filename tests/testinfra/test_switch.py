"""The pytest switch, `-p quorvane.testinfra`: testinfra's host fixture,
options, `testinfra_hosts`, ids and command log, with pytest-testinfra
installed beside it."""

import pytest

INI = "[pytest]\nasyncio_default_fixture_loop_scope = function\n"

SUITE = """
import logging

testinfra_hosts = {hosts!r}

def test_host(host, request, pytestconfig):
    assert type(host).__module__ == "quorvane.testinfra.host"
    assert host.file("/etc/passwd").exists
    assert host.user("root").uid == 0
    assert host.check_output("echo %s", "x y") == "x y"
    print("ID", request.node.name)

def test_logged(host):
    assert host.run("echo %s", "logged-line").rc == 1
"""


@pytest.fixture
def suite(pytester, sshd):
    pytester.makeini(INI)
    hosts = ["local://", f"ssh://{sshd.alias('switch')}"]
    pytester.makepyfile(test_suite=SUITE.format(hosts=hosts))
    return pytester


def test_switch_gives_the_compatible_host_over_testinfra_s_plugin(suite, sshd):
    result = suite.runpytest("-p", "quorvane.testinfra", "--ssh-config", str(sshd.client_config), "-s", "-vv")
    result.assert_outcomes(passed=2, failed=2)
    ssh_id = f"ssh://{sshd.alias('switch')}"
    # testinfra's ids: "local", "ssh://NAME"
    result.stdout.fnmatch_lines_random([
        "*ID test_host[[]local[]]*",
        f"*ID test_host[[]{ssh_id}[]]*",
        # Each command is logged as testinfra logs it; pytest shows the
        # captured log of a failing test.
        "*DEBUG*testinfra*RUN CommandResult(exit_status=0, command='echo logged-line'*",
    ])


def test_hosts_option_over_module_variable_with_testinfra_options(suite, sshd):
    result = suite.runpytest(
        "-p", "quorvane.testinfra", "--hosts", f"{sshd.alias('opts')}", "--connection", "ssh",
        "--ssh-config", str(sshd.client_config), "--ssh-extra-args=-o LogLevel=ERROR",
        "--sudo-user", "nobody", "--ansible-inventory", "none", "--force-ansible", "--nagios", "-k", "not logged",
    )
    # --nagios: one status line first, the usual report after it.
    assert result.outlines[0].startswith("TESTINFRA OK - 1 passed, 0 failed, 0 skipped")
    assert result.ret == 0


def test_without_the_switch_testinfra_s_plugin_is_untouched(pytester):
    pytester.makeini(INI)
    pytester.makepyfile(test_peer="""
def test_peer(host):
    assert type(host).__module__ == "testinfra.host"
""")
    pytester.runpytest().assert_outcomes(passed=1)


def test_attribute_style_without_the_switch_names_it(pytester):
    pytester.makeini(INI)
    pytester.makepyfile(test_native="""
def test_native(quorvane_host):
    assert quorvane_host.file("/").exists
""")
    result = pytester.runpytest()
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["*UncalledProbeMethod*run pytest with `-p quorvane.testinfra`*"])


def test_unsupported_spec_fails_collection_by_name(pytester):
    pytester.makeini(INI)
    pytester.makepyfile(test_k8s="def test_pod(host):\n    pass\n")
    result = pytester.runpytest("-p", "quorvane.testinfra", "--hosts", "kubectl://pod")
    result.stdout.fnmatch_lines(["*NotSupported: kubectl://pod: the kubectl connection is not supported*"])
    assert result.ret != 0


ANSIBLE_SUITE = """
def test_inventory_host(host, request):
    assert host.backend.get_connection_type() == "ansible"
    assert host.check_output("id -un") == {user!r}
    print("ID", request.node.name)
"""


# (--force-ansible runs command lines through Ansible's own connection, which
# knows nothing of the client configuration these hosts are reached through.)
@pytest.mark.parametrize("extra", [[], ["--hosts", "fleet"]])
def test_switch_with_an_inventory_as_molecule_runs_it(pytester, sshd, tmp_path, extra):
    import getpass
    import yaml

    inventory = tmp_path / "inventory"
    inventory.mkdir()
    (inventory / "hosts.yml").write_text(yaml.safe_dump({"all": {"children": {"fleet": {"hosts": {
        "here": {"ansible_connection": "local"},
        sshd.alias("ti-ansible"): {},
    }}}}}))
    pytester.makeini(INI)
    pytester.makepyfile(test_inventory=ANSIBLE_SUITE.format(user=getpass.getuser()))
    result = pytester.runpytest_subprocess("-p", "quorvane.testinfra", "--connection=ansible",
                                           f"--ansible-inventory={inventory}", "--ssh-config",
                                           str(sshd.client_config), "-s", "-v", *extra)
    result.assert_outcomes(passed=2)
    result.stdout.fnmatch_lines_random(["*ID test_inventory_host[[]ansible://here[]]*",
                                        f"*ID test_inventory_host[[]ansible://{sshd.alias('ti-ansible')}[]]*"])
