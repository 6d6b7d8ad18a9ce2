"""host.group, host.unit and host.os_release: real getent, uname and
os-release locally and over SSH on both faces; systemctl through canned
output (no systemd runs here), over SSH on the NixOS-like machine too."""

import os
import platform

import pytest

import quorvane
from nixos_host import NixosHost
from quorvane.probes.group import GroupEntry, parse_group_entry
from quorvane.probes.os_release import Uname, parse_os_release, parse_uname
from quorvane.probes.unit import parse_properties
from errors import raises_message
from faces import FacedHost
from probe_faces import faced, faced_front  # noqa: F401

# -- Group ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "output, entry",
    [
        ("sudo:x:27:alice,bob\n", GroupEntry("sudo", 27, ["alice", "bob"])),
        ("sudo:x:27:\n", GroupEntry("sudo", 27, [])),
        ("sudo:x:27:alice,\n", GroupEntry("sudo", 27, ["alice"])),
        ("", None),
        ("root:x:0:\n", None),  # getent read the key as a GID: another group
        ("sudo:x:27\n", None),
        ("sudo:x:twenty:\n", ValueError),
    ],
)
def test_parse_group_entry(output, entry):
    if entry is ValueError:
        with pytest.raises(ValueError):
            parse_group_entry(output, "sudo")
    else:
        assert parse_group_entry(output, "sudo") == entry


@pytest.mark.parametrize(
    "name, answers",
    [("root", (True, 0, [])), ("qv-no-such-group", (False, None, OSError)), ("0", (False, None, OSError)),
     ("a b", (False, None, OSError)), ("grüppe", (False, None, OSError))],
)
def test_groups_from_the_real_database(faced, name, answers):
    group = faced.group(name)
    assert (group.exists(), group.gid()) == answers[:2]
    if answers[2] is OSError:  # no members to list is not an empty list
        with pytest.raises(OSError) as failed:
            group.members()
        assert str(failed.value) == f"getent group failed for {name!r}: no such group"
        assert failed.value.__notes__[2] == "exit status: " + ("0" if name == "0" else "2")
    else:
        assert group.members() == answers[2]


def test_group_members_and_failures(faced_front, stub_tools):
    getent = stub_tools("getent", "wheel:x:10:alice,bob\n")
    assert faced_front.group("wheel").members() == ["alice", "bob"]
    assert getent.calls == [["group", "wheel"]]
    stub_tools("getent", "", "getent: unknown database\n", rc=1)
    with pytest.raises(OSError) as failed:
        faced_front.group("wheel").exists()
    assert str(failed.value) == "getent group failed for 'wheel'"
    assert failed.value.__notes__ == ["host: local://", "command: getent group wheel", "exit status: 1",
                                      "stderr: getent: unknown database"]
    with pytest.raises(ValueError):
        faced_front.group("-s")


# -- Unit -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "output, properties",
    [
        ("LoadState=loaded\nActiveState=active\n", {"LoadState": "loaded", "ActiveState": "active"}),
        ("ExecStart={ path=/bin/x ; argv[]=/bin/x -a=b }\n", {"ExecStart": "{ path=/bin/x ; argv[]=/bin/x -a=b }"}),
        ("Description=\n", {"Description": ""}),
        ("\nnot a property\n=odd\n", {}),
        ("", {}),
    ],
)
def test_parse_properties(output, properties):
    assert parse_properties(output) == properties


@pytest.mark.parametrize(
    "method, shown, answer",
    [
        ("exists", "LoadState=loaded", True),
        ("exists", "LoadState=not-found", False),
        ("exists", "LoadState=masked", True),
        ("is_active", "ActiveState=active", True),
        ("is_active", "ActiveState=reloading", True),
        ("is_active", "ActiveState=activating", False),
        ("is_active", "ActiveState=inactive", False),
        ("is_enabled", "UnitFileState=enabled", True),
        ("is_enabled", "UnitFileState=enabled-runtime", True),
        ("is_enabled", "UnitFileState=static", False),
        ("is_enabled", "UnitFileState=", False),
        ("is_masked", "LoadState=masked\nUnitFileState=masked", True),
        ("is_masked", "LoadState=loaded\nUnitFileState=masked-runtime", True),
        ("is_masked", "LoadState=loaded\nUnitFileState=enabled", False),
    ],
)
@pytest.mark.parametrize("user", [False, True], ids=["system", "user"])
def test_unit_answers_from_its_properties(faced_front, stub_tools, method, shown, answer, user):
    systemctl = stub_tools("systemctl", shown + "\n")
    assert getattr(faced_front.unit("nginx", user=user), method)() is answer
    properties = ",".join(line.split("=")[0] for line in shown.splitlines())
    assert systemctl.calls == [[*(["--user"] if user else []), "show", f"--property={properties}", "nginx"]]


def test_unit_state_is_every_property(faced_front, stub_tools):
    systemctl = stub_tools("systemctl", "Id=nginx.service\nMainPID=42\nEnvironment=A=1 B=2\n")
    assert faced_front.unit("nginx.service").state() == {"Id": "nginx.service", "MainPID": "42",
                                                         "Environment": "A=1 B=2"}
    assert systemctl.calls == [["show", "nginx.service"]]


@pytest.mark.parametrize(
    "stdout, stderr, rc, message",
    [("ActiveState=active\n", "", 0, "systemctl show gave no LoadState for 'nginx'"),
     ("", "Unit name a b is not valid.\n", 1, "systemctl show failed for 'nginx'")],
)
def test_unit_failures_carry_notes(faced_front, stub_tools, stdout, stderr, rc, message):
    stub_tools("systemctl", stdout, stderr, rc)
    with pytest.raises(OSError) as failed:
        faced_front.unit("nginx").exists()
    assert str(failed.value) == message
    notes = ["host: local://", "command: systemctl show --property=LoadState nginx", f"exit status: {rc}"]
    assert failed.value.__notes__ == notes + ([f"stderr: {stderr.strip()}"] if stderr else [])


@pytest.mark.parametrize("user", [False, True], ids=["system", "user"])
def test_without_systemd_the_real_systemctl_fails_with_its_complaint(faced, user):
    with pytest.raises(OSError) as failed:
        faced.unit("ssh", user=user).is_active()
    host, command, status, stderr = failed.value.__notes__
    assert host.startswith("host: ") and status == "exit status: 1"
    assert command == f"command: systemctl {'--user ' if user else ''}show --property=ActiveState ssh"
    assert "bus" in stderr


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
def test_units_over_ssh_on_the_nixos_machine(nixos_machine, awaitable):
    nixos = NixosHost(nixos_machine, "ssh", awaitable)
    try:
        systemctl = nixos.stub("systemctl", "LoadState=loaded\nUnitFileState=enabled\n")
        unit = FacedHost(quorvane.Host(nixos_machine.ssh_host), awaitable).unit("sshd")
        assert unit.is_masked() is False
        assert systemctl.calls == [["show", "--property=LoadState,UnitFileState", "sshd"]]
    finally:
        nixos.restore()


# -- OsRelease --------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, fields",
    [
        ('NAME="Debian GNU/Linux"\nID=debian\n', {"NAME": "Debian GNU/Linux", "ID": "debian"}),
        ("PRETTY_NAME='Arch Linux'\n", {"PRETTY_NAME": "Arch Linux"}),
        ('NAME="say \\"hi\\" \\$HOME \\\\"\n', {"NAME": 'say "hi" $HOME \\'}),
        ("# a comment\n\n  ID=alpine  \nnot an assignment\n", {"ID": "alpine"}),
        ('VERSION_ID=""\nBUILD_ID=\n', {"VERSION_ID": "", "BUILD_ID": ""}),
        ('NAME="unbalanced\n', {"NAME": '"unbalanced'}),
        ("NAME='it'\\''s' \nID=a\\ b\n", {"NAME": "it's", "ID": "a b"}),
        ('NAME="a"\'b\'c"\\n"\n', {"NAME": "abc\\n"}),
        ("ID=nixos\nID=other\n", {"ID": "other"}),
        ("ÄD=x\nA-B=y\n", {}),
        ("", {}),
    ],
)
def test_parse_os_release(text, fields):
    assert parse_os_release(text) == fields


@pytest.mark.parametrize(
    "output, uname",
    [
        ("Linux vm 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01) x86_64\n",
         Uname("Linux", "vm", "6.1.0-18-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)", "x86_64")),
        ("Linux vm 6.6 #1  SMP aarch64\n", Uname("Linux", "vm", "6.6", "#1  SMP", "aarch64")),
        ("Linux vm 6.6 x86_64\n", ValueError),
        ("", ValueError),
    ],
)
def test_parse_uname(output, uname):
    if uname is ValueError:
        with pytest.raises(ValueError):
            parse_uname(output)
    else:
        assert parse_uname(output) == uname


def test_os_release_of_this_machine(faced):
    expected = platform.freedesktop_os_release()
    release = faced.os_release()
    assert release.fields() == expected
    assert (release.id(), release.version_id(), release.name(), release.pretty_name(), release.codename()) == (
        expected["ID"], expected.get("VERSION_ID"), expected["NAME"], expected["PRETTY_NAME"],
        expected.get("VERSION_CODENAME"))
    assert release.uname() == Uname(*os.uname()[:5])


@pytest.mark.parametrize(
    "text, answers",
    [
        ("", ("linux", None, "Linux", "Linux", None)),
        ("ID=ubuntu\nVERSION_ID=24.04\nUBUNTU_CODENAME=noble\n", ("ubuntu", "24.04", "Linux", "Linux", "noble")),
    ],
)
def test_absent_fields_take_their_defaults(faced_front, stub_tools, text, answers):
    cat = stub_tools("cat", text)
    release = faced_front.os_release()
    assert (release.id(), release.version_id(), release.name(), release.pretty_name(), release.codename()) == answers
    assert cat.calls == [["/etc/os-release"]] * 5


def test_no_os_release_file_is_an_error(faced_front, stub_tools):
    stub_tools("cat", "", "cat: No such file or directory\n", rc=1)
    with raises_message(OSError, "^cannot read /etc/os-release or /usr/lib/os-release$") as failed:
        faced_front.os_release().id()
    assert failed.value.__notes__[2:] == ["exit status: 1", "stderr: cat: No such file or directory"]
