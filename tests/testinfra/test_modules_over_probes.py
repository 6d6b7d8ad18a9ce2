"""quorvane.testinfra's modules answered by quorvane's probes: the
conversions the adapters make (testinfra's exceptions and messages, its
value types) through canned tool output, and a few answers of this
machine's real tools."""

import datetime
import os
import socket

import pytest

from quorvane.probe import _FACTS
from quorvane.testinfra import get_host

HEADER = "RO    RA   SSZ   BSZ        StartSec            Size   Device\n"


@pytest.fixture
def local():
    return get_host("local://")


@pytest.fixture
def fresh_facts(local):
    """Forgets what probes learnt of this host (iptables' -w) before and
    after the test, as canned tools teach it otherwise."""
    _FACTS.clear()
    yield
    _FACTS.clear()


@pytest.mark.parametrize(
    "tool, stdout, rc, call, kind, text",
    [
        ("supervisorctl", "tail: ERROR (no such process)\n", 4, lambda h: h.supervisor("tail").status, RuntimeError,
         "Cannot get supervisor status. Is supervisor running ?\nsupervisorctl could not get a status"),
        ("supervisorctl", "unix:///var/run/supervisor.sock no such file\n", 0,
         lambda h: h.supervisor.get_services(), RuntimeError, "Is supervisor running ?"),
        ("blockdev", HEADER, 0, lambda h: h.block_device("/dev/sdz").size, RuntimeError, "blockdev printed no device"),
        ("getent", "", 2, lambda h: h.user("root").password, AssertionError, "getent shadow has no entry of 'root'"),
        ("getent", "", 2, lambda h: h.group("root").get_all_groups, AssertionError, "could not list group"),
        ("ip", "not json", 0, lambda h: h.interface.names(), AssertionError, "ip printed no JSON"),
        ("env", "", 125, lambda h: h.environment(), AssertionError, "env could not list the environment"),
        ("facter", "", 1, lambda h: h.facter("virtual"), AssertionError, "command: facter --json --puppet virtual"),
        ("docker", "", 1, lambda h: h.docker("web").id, AssertionError, "docker container inspect failed for 'web'"),
    ],
)
def test_probe_failures_raise_what_testinfra_raises(local, stub_tools, tool, stdout, rc, call, kind, text):
    stub_tools(tool, stdout, "", rc)
    with pytest.raises(kind) as failed:
        call(local)
    assert text in str(failed.value)


def test_an_old_kernel_s_ip6tables_complaint_reaches_the_caller(local, stub_tools, fresh_facts):
    # testinfra's own suite skips on this text of check_output's AssertionError.
    stub_tools("ip6tables", "", "ip6tables v1.8.9 (legacy): can't initialize ip6tables table `filter': "
               "Table does not exist (do you need to insmod?)\nPerhaps ip6tables or your kernel needs to be upgraded.\n", 3)
    with pytest.raises(AssertionError, match="Perhaps ip6tables or your kernel needs to be upgraded"):
        local.iptables.rules(version=6)


@pytest.mark.parametrize("release, waits", [("iptables v1.8.9 (nf_tables)", True), ("iptables v1.4.21", False)])
def test_iptables_rules_and_the_wait_option(local, stub_tools, fresh_facts, release, waits):
    stub_tools("iptables", release + "\n")
    assert local.iptables._has_w_argument is waits
    with pytest.raises(RuntimeError, match="^Invalid version: 5$"):
        local.iptables.rules(version=5)


def test_supervisor_programs_keep_the_paths_they_were_asked_with(local, stub_tools):
    ctl = stub_tools("supervisorctl", "tail  RUNNING   pid 123, uptime 0:01:02\n")
    path = str(stub_tools.bin / "supervisorctl")
    [service] = local.supervisor.get_services(path, "/etc/supervisord.conf")
    assert (service.name, service.status, service.is_running, service.pid) == ("tail", "RUNNING", True, 123)
    assert (service.supervisorctl_path, service.supervisorctl_conf) == (path, "/etc/supervisord.conf")
    assert ctl.calls == [["-c", "/etc/supervisord.conf", "status"]]  # the listing answered for the program too


def test_block_device_properties(local, stub_tools):
    blockdev = stub_tools("blockdev", HEADER + "ro   256   512  4096  2048  1073741824  /dev/vda1\n")
    device = local.block_device("/dev/vda1")
    assert (device.is_partition, device.is_writable, device.size, device.sector_size, device.block_size,
            device.start_sector, device.ra) == (True, False, 1073741824, 512, 4096, 2048, 256)
    assert len(blockdev.calls) == 1  # one report per module instance, as testinfra caches it


def test_shadow_fields_keep_testinfra_s_types(local, stub_tools):
    stub_tools("getent", "user:$y$j9T$abc:19700:7:90:7::21915:\n")
    user = local.user("user")
    assert (user.password, user.password_min_days, user.password_max_days) == ("$y$j9T$abc", 7, 90)
    assert user.expiration_date == datetime.datetime(2030, 1, 1)
    stub_tools("getent", "root:*:19700:0:99999:7:::\n")
    assert local.user("root").expiration_date is None


def test_pip_answers_as_testinfra_does(local, stub_tools):
    pip = stub_tools("pip", "", "WARNING: Package(s) not found: nope\n", 1)
    assert (local.pip("nope").is_installed, local.pip("nope").version) == (False, "")
    pip.set('[{"name": "requests", "version": "2.30.0", "latest_version": "2.32.3"}]')
    assert local.pip.get_packages() == {"requests": {"version": "2.30.0"}}
    assert local.pip.get_outdated_packages() == {"requests": {"current": "2.30.0", "latest": "2.32.3"}}


def test_default_interface_and_routes_follow_the_family(local, stub_tools):
    ip = stub_tools("ip", '[{"dst":"default","gateway":"fd00::1","dev":"eth1"}]')
    default = local.interface.default("inet6")
    assert (default.name, default.family) == ("eth1", "inet6")
    default.routes("global")
    assert ip.calls[-1] == ["-f", "inet6", "-j", "route", "list", "dev", "eth1", "scope", "global"]
    ip.set("[]")
    assert local.interface.default().name is None


def test_processes_and_environment_of_this_machine(local):
    me = local.process.get(pid=os.getpid())
    assert (me.ppid, me.euid) == (os.getppid(), os.geteuid())  # euid asked of ps for this pid alone
    assert isinstance(me.pcpu, float) and len(me.lstart.split()) == 5
    assert local.environment()["HOME"] == os.environ["HOME"]
    assert local.user("root").get_all_users[0] == local.user("root").get_local_users[0] == "root"


def test_mount_points_files_and_salt(local, stub_tools, tmp_path):
    proc = [m for m in local.mount_point.get_mountpoints() if m.path == "/proc"]
    assert [(m.exists, m.filesystem, m.device) for m in proc][:1] == [(True, "proc", "proc")]
    data = tmp_path / "data"
    data.write_text("x")
    os.utime(data, (1_700_000_000, 1_700_000_000))
    assert local.file(str(data)).mtime == datetime.datetime.fromtimestamp(1_700_000_000)
    assert local.file(str(data)).inode == data.stat().st_ino
    with pytest.raises(AssertionError, match="stat failed"):
        local.file(str(tmp_path / "missing")).inode
    salt = stub_tools("salt-call", '{"local": {"os": "Debian"}}')
    assert local.salt("grains.item", "os", local=True) == {"os": "Debian"}
    assert salt.calls == [["--out=json", "--local", "grains.item", "os"]]


def test_installed_packages_as_testinfra_lists_them(local):
    bash = local.package.get_packages()["bash"]
    assert bash == {"version": [local.package("bash").version], "arch": bash["arch"]}
    assert len(bash["arch"]) == 1 and bash["arch"][0]


def test_listening_sockets_and_their_clients(local):
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen()
        number = server.getsockname()[1]
        with socket.create_connection(("127.0.0.1", number)) as client:
            assert f"tcp://127.0.0.1:{number}" in local.socket.get_listening_sockets()
            assert local.socket(f"tcp://127.0.0.1:{number}").clients == [("127.0.0.1", client.getsockname()[1])]
