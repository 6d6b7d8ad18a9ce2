"""Ansible modules run by Ansible itself on inventory hosts (testinfra's
`host.ansible(...)`): the command line, the results read from our stdout
callback, and what fails."""

import logging
import socket

import pytest
from testinfra.utils.ansible_runner import AnsibleRunner as PeerRunner

from quorvane import testinfra
from quorvane._ansible import adhoc
from quorvane.testinfra.utils.ansible_runner import AnsibleRunner

from inventory_files import write_inventory

LOCAL = {"ansible_connection": "local", "ansible_python_interpreter": "/usr/bin/python3"}


@pytest.fixture(scope="module")
def inventory(tmp_path_factory):
    """web1 and web2 are this machine (both in the group `fleet`); gone is an
    SSH host on a port nobody listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        closed_port = probe.getsockname()[1]
    return write_inventory(tmp_path_factory.mktemp("adhoc") / "hosts.yml", {
        "web1": LOCAL,
        # Ansible reaches it; quorvane refuses its password login.
        "web2": {**LOCAL, "ansible_password": "x"},
        "gone": {"ansible_host": "127.0.0.1", "ansible_port": closed_port, "ansible_user": "nobody",
                 "ansible_ssh_common_args": "-o ConnectTimeout=5 -o BatchMode=yes"},
    })


@pytest.fixture(scope="module")
def web1(inventory):
    return testinfra.get_host("ansible://web1", ansible_inventory=str(inventory))


@pytest.mark.parametrize("options", [
    {}, {"check": False}, {"become": True}, {"verbose": 3, "diff": True}, {"one_line": True, "check": False},
    {"become_method": "su", "become_user": "nobody", "user": "me"},
    {"extra_vars": {"packages": ["neovim", "vim"], "n": 1}},
])
def test_options_are_written_as_testinfra_writes_them(options):
    assert AnsibleRunner().options_to_cli(dict(options)) == PeerRunner().options_to_cli(dict(options))


def test_an_unknown_option_is_a_key_error():
    with pytest.raises(KeyError, match="^'unknown'$"):
        AnsibleRunner().options_to_cli({"unknown": True})


def test_no_value_and_no_host_is_read_as_an_option():
    argv = adhoc.command("ansible", "/inv", "-x", "ping", {"data": "a b"}, {"user": "-u", "one_line": True})
    assert argv == ["ansible", "--inventory=/inv", "--module-name=ping", '--args={"data": "a b"}', "--check",
                    "--user=-u", "--", "-x"]


@pytest.mark.parametrize(("module", "args", "options", "expected"), [
    ("command", "echo foo", {"check": False}, {"stdout": "foo", "rc": 0}),
    ("ping", None, {"one_line": True}, {"ping": "pong"}),
    ("command", "id --user --name", {"check": False, "become": True, "become_user": "nobody"}, {"stdout": "nobody"}),
    ("debug", "msg={{ packages | join(',') }}", {"extra_vars": {"packages": ["neovim", "vim"]}},
     {"msg": "neovim,vim"}),
    # Arguments as a mapping reach Ansible as JSON.
    ("file", {"path": "/etc/passwd", "state": "file"}, {},
     {"path": "/etc/passwd", "owner": "root", "mode": "0644", "changed": False}),
], ids=["command", "one-line", "become-user", "extra-vars", "args-as-a-mapping"])
def test_a_module_s_result_comes_back(web1, module, args, options, expected):
    result = web1.ansible(module, args, **options)
    assert {key: result[key] for key in expected} == expected


def test_verbose_output_is_not_mistaken_for_a_result(web1):
    assert web1.ansible("command", "echo foo", check=False, verbose=4)["stdout"] == "foo"


def test_a_skipped_module_and_a_failed_one_raise_with_their_result(web1):
    with pytest.raises(web1.ansible.AnsibleException) as skipped:
        web1.ansible("command", "zzz")
    assert skipped.value.result == {"failed": True, "skipped": True,
                                    "msg": "Skipped. You might want to try check=False"}
    with pytest.raises(web1.ansible.AnsibleException) as failed:
        web1.ansible("command", "zzz", check=False)
    assert failed.value.result["failed"] is True
    assert failed.value.result["rc"] == 2


def test_an_unreachable_host_raises_with_ansible_s_reason(inventory):
    gone = testinfra.get_host("ansible://gone", ansible_inventory=str(inventory))
    with pytest.raises(gone.ansible.AnsibleException) as unreachable:
        gone.ansible("ping")
    assert unreachable.value.result["unreachable"] is True
    assert "Connection refused" in unreachable.value.result["msg"]


@pytest.mark.parametrize(("pattern", "message"), [
    ("nowhere", r"ansible gave no result for 'nowhere' \(exit status 0\): .*No hosts matched"),
    # Several hosts answer, none of them by that name: not one result.
    ("fleet", r"ansible answered for gone, web1, web2, not for 'fleet': a module's result is one inventory host's"),
])
def test_a_pattern_that_is_not_one_known_host_is_an_error_naming_it(inventory, pattern, message):
    with pytest.raises(RuntimeError, match=f"^{message}"):
        AnsibleRunner(str(inventory)).run_module(pattern, "ping", None, get_encoding=lambda: "utf-8")


def test_the_run_is_logged_as_testinfra_logs_it(web1, caplog):
    with caplog.at_level(logging.INFO, logger="testinfra"):
        web1.ansible("ping")
    assert any(record.getMessage().startswith("RUN Ansible('ping', None, {'check': True, 'become': False}): ")
               for record in caplog.records)


@pytest.mark.parametrize("spec", ["local://", "podman://nothing-here"])
def test_other_backends_refuse_as_testinfra_does(spec):
    with pytest.raises(RuntimeError, match="^Ansible module is only available with ansible connection backend$"):
        testinfra.get_host(spec).ansible("ping")


@pytest.mark.parametrize(("spec", "stdout", "through_ansible"), [
    ("ansible://web1", "out\n", False),
    # As testinfra: an Ansible shell task, whose output Ansible strips.
    ("ansible://web1?force_ansible=True", "out", True),
])
def test_force_ansible_runs_command_lines_as_shell_tasks(inventory, caplog, spec, stdout, through_ansible):
    host = testinfra.get_host(spec, ansible_inventory=str(inventory))
    with caplog.at_level(logging.INFO, logger="testinfra"):
        result = host.run("echo out && echo %s >&2 && exit 42", "é r")
    assert (result.rc, result.stdout, result.stderr) == (42, stdout, "é r" + stdout[3:])
    assert result.stderr_bytes == ("é r" + stdout[3:]).encode()
    assert any("RUN Ansible('shell'" in record.getMessage() for record in caplog.records) is through_ansible


@pytest.mark.parametrize(("line", "args", "stdout"), [
    ("echo %s", ("creates=/etc/passwd",), "creates=/etc/passwd"),
    ("echo removes=/nonexistent chdir=/nonexistent", (), "removes=/nonexistent chdir=/nonexistent"),
    ("echo executable=/bin/false warn=yes stdin=in", (), "executable=/bin/false warn=yes stdin=in"),
    ("echo \"a  b\" 'c=d' \"creates=/etc/passwd\" _raw_params=x", (), "a  b c=d creates=/etc/passwd _raw_params=x"),
    # A shell group: text that starts with { and ends with }, as JSON does.
    ("{ echo creates=/etc/passwd; }", (), "creates=/etc/passwd"),
])
def test_force_ansible_runs_each_line_as_written(inventory, line, args, stdout):
    host = testinfra.get_host("ansible://web1?force_ansible=True", ansible_inventory=str(inventory))
    result = host.run(line, *args)
    assert (result.rc, result.stdout, result.stderr) == (0, stdout, "")


def test_force_ansible_serves_a_host_only_ansible_reaches(inventory):
    host = testinfra.get_host("ansible://web2?force_ansible=True", ansible_inventory=str(inventory))
    assert host.run("echo %s", "plain é").stdout_bytes == "plain é".encode()


def test_a_shell_task_without_a_command_result_is_an_error(inventory):
    host = testinfra.get_host("ansible://web1?force_ansible=True", ansible_inventory=str(inventory))
    # Ansible itself refuses output that is not UTF-8 (recent versions) or
    # hands it over; either way no result is made up.
    try:
        result = host.run("printf '\\351'")
    except RuntimeError as error:
        assert "gave no command result" in str(error)
    else:
        assert result.stdout_bytes == b"\xe9"
