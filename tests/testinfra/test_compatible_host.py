"""quorvane.testinfra's host outside pytest's switch: specs, commands
with testinfra's meanings, sudo, and the connection types not served."""

import os
import re
import textwrap

from pathlib import Path

import pytest

from quorvane.testinfra import Host, NotSupported, get_host
from quorvane.testinfra._spec import parse_hostspec, parse_target


@pytest.mark.parametrize(("spec", "host", "options"), [
    ("local://", "", {"connection": "local"}),
    ("ssh://admin@db1:2222?sudo=True&sudo_user=www&timeout=5",
     "admin@db1:2222", {"connection": "ssh", "sudo": True, "sudo_user": "www", "timeout": "5"}),
    ("paramiko://db1?sudo=false&controlpersist=120&ssh_config=~/cfg",
     "db1", {"connection": "paramiko", "controlpersist": "120", "ssh_config": os.path.expanduser("~/cfg")}),
    ("docker://user@app?force_ansible=TRUE", "user@app", {"connection": "docker", "force_ansible": True}),
    ("db1", "db1", {}),
])
def test_spec_parameters(spec, host, options):
    assert parse_hostspec(spec) == (host, options)


@pytest.mark.parametrize(("text", "parts"), [
    ("db1", ("db1", None, None, None)),
    ("admin:s%40cret@db1:2222", ("db1", "2222", "admin", "s@cret")),
    ("root@[fe80::1]:22", ("fe80::1", "22", "root", None)),
    ("[::1]", ("::1", None, None, None)),
])
def test_targets(text, parts):
    target = parse_target(text)
    assert (target.name, target.port, target.user, target.password) == parts


@pytest.fixture
def local():
    return get_host("local://")


def test_commands_are_shell_lines_with_quoted_arguments(local):
    result = local.run("printf '%%s|' %s %s; exit 3", "a b", "$HOME;`x`")
    assert (result.rc, result.exit_status, result.stdout) == (3, 3, "a b|$HOME;`x`|")
    assert result.failed and not result.succeeded
    assert result.command == "printf '%s|' 'a b' '$HOME;`x`'; exit 3"
    assert result.stdout_bytes == b"a b|$HOME;`x`|"
    assert local.run("echo é >&2").stderr_bytes == "é\n".encode()
    assert local.check_output("printf 'x\\n\\n'") == "x"
    assert local.run_test("exit 1").rc == 1
    with pytest.raises(AssertionError, match=r"Unexpected exit code 2 for CommandResult"):
        local.run_test("exit 2")
    with pytest.raises(AssertionError, match=r"Unexpected exit code 1"):
        local.check_output("false")
    assert local.run_expect([0, 5], "exit 5").rc == 5


def test_commands_are_found_as_testinfra_finds_them(local, tmp_path, monkeypatch):
    assert local.exists("sh") and not local.exists("no-such-command-here")
    assert local.find_command("sh") == local.check_output("command -v sh")
    tool = tmp_path / "only-here"
    tool.write_text("#!/bin/sh\n")
    tool.chmod(0o755)
    assert local.find_command("only-here", extrapaths=[str(tmp_path)]) == str(tool)
    with pytest.raises(ValueError, match='cannot find "only-here" command'):
        local.find_command("only-here")


def test_backend_answers_as_testinfra_s(local, sshd):
    assert (local.backend.NAME, local.backend.get_pytest_id()) == ("local", "local")
    assert not local.backend.HAS_RUN_SALT and not local.backend.HAS_RUN_ANSIBLE
    remote = get_host(f"ssh://{sshd.alias('compat')}", ssh_config=str(sshd.client_config))
    assert remote.backend.get_pytest_id() == f"ssh://{sshd.alias('compat')}"
    assert remote.backend.get_hostname() == sshd.alias("compat")
    # 127 (not found) and 255 are the command's statuses, as with testinfra.
    assert remote.run("no-such-command-here").rc == 127
    assert remote.run("exit 255").rc == 255
    assert remote.check_output("echo %s", "a  b") == "a  b"
    assert get_host(f"ssh://{sshd.alias('compat')}", ssh_config=str(sshd.client_config)) is remote


@pytest.mark.parametrize("spec", [
    "kubectl://pod", "openshift://pod", "lxc://c1", "chroot:///srv/root", "salt://minion", "winrm://win1",
])
def test_other_connection_types_are_refused_by_name(spec):
    with pytest.raises(NotSupported, match=rf"{spec.split('://')[0]}://.*not supported"):
        get_host(spec)


FLEET = str(Path(__file__).parents[1] / "ansible" / "inventories" / "fleet")


@pytest.mark.parametrize(
    ("pattern", "expected"),
    [
        ("all", ["web1", "web2", "web3", "web4", "db-a", "db-b"]),
        ("web:&prod", ["web1"]),
        ("db,web[-1]", ["db-a", "db-b", "web4"]),
    ],
)
def test_ansible_runner_lists_hosts_in_ansible_s_order(pattern, expected):
    from quorvane.testinfra.utils.ansible_runner import AnsibleRunner

    assert AnsibleRunner(FLEET).get_hosts(pattern) == expected


def test_ansible_backend_hosts_come_from_the_inventory(tmp_path):
    (tmp_path / "hosts.yml").write_text("all:\n  hosts:\n    here:\n      ansible_connection: local\n"
                                        "      color: blue\n")
    hosts = Host.get_hosts(["ansible://all"], ansible_inventory=str(tmp_path / "hosts.yml"))
    assert [host.backend.get_pytest_id() for host in hosts] == ["ansible://here"]
    assert hosts[0].check_output("echo %s", "from the inventory") == "from the inventory"
    assert hosts[0].ansible.get_variables()["color"] == "blue"


@pytest.fixture
def fake_sudo(tmp_path, monkeypatch):
    """A `sudo` standing in for the real one (this machine has no user "www"):
    it runs the command as given, with SUDO_AS naming the user it was asked
    for, and takes the options quorvane's own privilege passes (-n, -u, --)."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "sudo").write_text(textwrap.dedent("""\
        #!/bin/sh
        user=root
        while [ $# -gt 0 ]; do
          case $1 in
            -u) user=$2; shift 2 ;;
            -n) shift ;;
            --) shift; break ;;
            *) break ;;
          esac
        done
        echo "$user: $*" >> "${0%/*}/sudo.log"
        SUDO_AS=$user exec "$@"
    """))
    (bin_dir / "sudo").chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    return bin_dir / "sudo.log"


def test_sudo_wraps_commands_and_nests(fake_sudo):
    host = Host.get_host("local://", sudo=False)
    assert host.check_output("echo ${SUDO_AS:-nobody}") == "nobody"
    with host.sudo():
        assert host.check_output("echo $SUDO_AS") == "root"
        with host.sudo("www"):
            result = host.run("echo $SUDO_AS %s", "a b")
            assert result.stdout == "www a b\n"
            assert result.command.startswith("sudo /bin/sh -c ") and "sudo -u www /bin/sh -c " in result.command
            # The probes behind the modules run as the innermost user.
            assert host.environment()["SUDO_AS"] == "www"
            assert host.file("/etc/hostname").user == "root"
        assert host.environment()["SUDO_AS"] == "root"
        assert host.group("root").gid == 0
    log = fake_sudo.read_text()
    # The last run: the wrapper script, as the innermost user (echo in the
    # fake expands the script's escapes, so it spans lines).
    last = log[log.rindex("root: /bin/sh -c "):]
    assert re.search("printf '\n%s\n' quorvane-became-[0-9a-f]{32} ", last), last
    assert last.endswith(" && exec getent group root </dev/null 3<&-\n"), last
    assert host.check_output("echo ${SUDO_AS:-nobody}") == "nobody"
    backend_sudo = get_host("local://?sudo=true&sudo_user=app")
    assert backend_sudo.check_output("echo $SUDO_AS") == "app"
