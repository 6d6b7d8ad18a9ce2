"""MountPoint, Sysctl, Environment and NixPackage on the local host, with
real tools where they can answer and canned output where they cannot."""

import os

import pytest
from errors import raises_message

# -- MountPoint ------------------------------------------------------------


def test_mountpoint_of_the_root_file_system(faced_local):
    root = faced_local.mountpoint("/")
    assert root.exists() is True
    assert root.filesystem() and root.device()
    assert "rw" in root.options() or "ro" in root.options()
    # A directory that is not a mount point describes the containing one.
    assert faced_local.mountpoint("/usr/share").filesystem()


@pytest.mark.parametrize("where, mounted", [("/", True), ("/proc", True), ("/proc/", True),
                                            ("plain directory", False), ("missing", False)])
def test_mountpoint_exists_only_for_a_mount_point(faced_local, tmp_path, where, mounted):
    (tmp_path / "plain directory").mkdir()
    path = where if where.startswith("/") else str(tmp_path / where)
    probe = faced_local.mountpoint(path)
    assert probe.exists() is mounted
    if where == "plain directory":  # still answers for the file system that holds it
        assert probe.filesystem() == faced_local.mountpoint(str(tmp_path)).filesystem()


def test_mountpoint_failure_carries_the_untrimmed_complaint(faced_local, stub_tools):
    findmnt = stub_tools("findmnt", "", "findmnt: nothing here\n", rc=1)
    probe = faced_local.mountpoint("/nowhere")
    assert probe.exists() is False
    for method in ("device", "filesystem", "options"):
        with pytest.raises(OSError) as info:
            getattr(probe, method)()
        assert str(info.value) == "findmnt failed for '/nowhere': findmnt: nothing here\n"
    assert findmnt.calls[:2] == [["--mountpoint", "/nowhere"], ["--json", "--target", "/nowhere"]]


@pytest.mark.parametrize(
    "output, method, answer",
    [
        ('{"filesystems": [{"source": null, "fstype": "tmpfs"}]}', "device", "could not parse source for mount: /m"),
        ('{"filesystems": []}', "filesystem", "could not parse fstype for mount: /m"),
        ("not json", "options", "could not parse options for mount: /m"),
        ('{"filesystems": [{"options": "rw,context=\\"a,b\\""}]}', "options", ["rw", 'context="a', 'b"']),
        ('{"filesystems": [{"options": ",rw,"}]}', "options", ["", "rw", ""]),
        ('{"filesystems": [{"source": "/dev/vda1"}, {"source": "/x"}]}', "device", "/dev/vda1"),
    ],
)
def test_mountpoint_reads_the_first_filesystem(faced_local, stub_tools, output, method, answer):
    stub_tools("findmnt", output)
    probe = faced_local.mountpoint("/m")
    if isinstance(answer, str) and answer.startswith("could not parse"):
        with raises_message(OSError, "^" + answer + "$"):
            getattr(probe, method)()
    else:
        assert getattr(probe, method)() == answer


# -- Sysctl ----------------------------------------------------------------


def test_sysctl_values_are_text(faced_local):
    assert faced_local.sysctl("kernel.ostype").value() == "Linux"
    assert faced_local.sysctl("kernel/ostype").exists() is True
    assert faced_local.sysctl("kernel.pid_max").value().isdigit()


def test_sysctl_unknown_key(faced_local):
    probe = faced_local.sysctl("no.such.key")
    assert probe.exists() is False
    with pytest.raises(OSError) as info:
        probe.value()
    assert str(info.value).startswith("sysctl failed for 'no.such.key': sysctl: ")
    assert str(info.value).endswith("\n")


def test_sysctl_keeps_inner_whitespace(faced_local, stub_tools):
    stub_tools("sysctl", "  4096\t131072\t6291456\n\n")
    assert faced_local.sysctl("net.ipv4.tcp_rmem").value() == "4096\t131072\t6291456"


# -- Environment -----------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        ("", ""),
        ("plain", "plain"),
        ("two lines\n\n\n", "two lines"),
        ("  blanks \t ", "  blanks \t "),
        ("cr\r\n", "cr\r"),
        (b"bad\xff\xfeutf8".decode("utf-8", "surrogateescape"), "bad\ufffd\ufffdutf8"),
    ],
)
def test_environment_values(faced_local, monkeypatch, value, expected):
    monkeypatch.setenv("QV_VALUE", value)
    env = faced_local.environment()
    assert env.get("QV_VALUE") == expected
    assert env.exists(name="QV_VALUE") is True


def test_environment_unset(faced_local, monkeypatch):
    monkeypatch.delenv("QV_UNSET", raising=False)
    env = faced_local.environment()
    assert (env.get("QV_UNSET"), env.exists("QV_UNSET")) == (None, False)


# -- NixPackage ------------------------------------------------------------

HASH = "0123456789abcdfghijklmnpqrsvwxyz"
PROFILE = "\n".join(
    f"/nix/store/{HASH}-{rest}"
    for rest in ("foobar-1.0", "git-2.44.0", "python3-3.11.9", "gcc-wrapper-13.2.0", "foo-unstable")
)


@pytest.mark.parametrize(
    "name, installed, version, rest",
    [
        ("git", True, "2.44.0", "git-2.44.0"),
        ("python3", True, "3.11.9", "python3-3.11.9"),
        ("gcc", True, "wrapper-13.2.0", "gcc-wrapper-13.2.0"),
        ("foo", True, None, "foobar-1.0"),
        ("foo-unstable", True, None, "foo-unstable"),
        ("0123", False, None, None),  # only in the hash
        ("rust", False, None, None),
    ],
)
def test_nix_packages(faced_local, stub_tools, name, installed, version, rest):
    nix_store = stub_tools("nix-store", PROFILE + "\n")
    package = faced_local.nix_package(name)
    assert package.is_installed() is installed
    assert package.version() == version
    assert package.store_path() == (f"/nix/store/{HASH}-{rest}" if rest else None)
    assert nix_store.calls == [["-q", "--references", "/run/current-system/sw"]] * 3


def test_a_failing_nix_store_finds_nothing(faced_local, stub_tools):
    stub_tools("nix-store", "", "error: not a store\n", rc=1)
    package = faced_local.nix_package("git")
    assert (package.is_installed(), package.version(), package.store_path()) == (False, None, None)


def test_a_missing_nix_store_is_an_error(faced_local, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    with raises_message(OSError, rf"^{os.strerror(2)} \(os error 2\)$"):
        faced_local.nix_package("git").is_installed()


@pytest.mark.parametrize(
    "factory, arg, repr_text",
    [
        ("mountpoint", "/srv", "MountPoint /srv"),
        ("sysctl", "vm.swappiness", "Sysctl vm.swappiness"),
        ("nix_package", "", "NixPackage "),
    ],
)
def test_reprs(local_host, factory, arg, repr_text):
    assert repr(getattr(local_host, factory)(arg)) == f"<{repr_text}>"
    assert repr(getattr(local_host.a, factory)(arg)) == f"<Async{repr_text}>"
    assert repr(local_host.environment()) == "<Environment>"
    assert repr(local_host.a.environment()) == "<AsyncEnvironment>"
