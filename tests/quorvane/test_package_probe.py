"""host.package(name) and host.packages(): the real dpkg of this machine,
locally and over SSH;
rpm, apk and pacman through canned output; NixOS's system profile through
the native nix_package probe; the parsers case by case."""

import shutil
import subprocess

import pytest

import quorvane
from nixos_host import NixosHost
from quorvane import probe as probe_module
from quorvane.probes.packages import InstalledPackage, parse_dpkg_listing, parse_pacman_listing, parse_rpm_listing
from quorvane.probes.package import (
    Installed,
    UnreadableOutput,
    compare_words,
    parse_apk,
    parse_dpkg,
    parse_pacman,
    parse_order,
    parse_rpm,
    split_version,
)
from faces import FacedHost, on_face
from probe_faces import faced, faced_front  # noqa: F401

# -- Parsers ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "full, epoch, upstream, release",
    [
        ("5.2.15-2+b8", None, "5.2.15", "2+b8"),
        ("1:2.36-9+deb12u4", 1, "2.36", "9+deb12u4"),
        ("1.0", None, "1.0", None),
        ("1:1.0", 1, "1.0", None),
        ("1.2-beta-3", None, "1.2-beta", "3"),  # the release follows the last hyphen
        ("2:5.2.026-2", 2, "5.2.026", "2"),
        ("a:1.0-1", None, "a:1.0", "1"),  # only digits make an epoch
    ],
)
def test_split_version(full, epoch, upstream, release):
    assert split_version(full) == Installed(full, epoch, upstream, release)


@pytest.mark.parametrize(
    "parse, rc, stdout, answer",
    [
        (parse_dpkg, 0, "install ok installed\t5.2.15-2+b8\n", Installed("5.2.15-2+b8", None, "5.2.15", "2+b8")),
        (parse_dpkg, 0, "install ok installed\t1:9.2p1-2+deb12u3\n",
         Installed("1:9.2p1-2+deb12u3", 1, "9.2p1", "2+deb12u3")),
        (parse_dpkg, 1, "", None),
        (parse_dpkg, 0, "deinstall ok config-files\t1.0-1\n", None),
        (parse_dpkg, 0, "unknown ok not-installed\t\n", None),
        (parse_dpkg, 0, "deinstall ok config-files\t1.0-1\ninstall ok installed\t1.1-1\n",
         Installed("1.1-1", None, "1.1", "1")),
        (parse_dpkg, 0, "", None),
        (parse_dpkg, 0, "garbage\n", UnreadableOutput),
        (parse_dpkg, 2, "", UnreadableOutput),
        (parse_rpm, 0, "(none)\t5.2.26\t1.fc40\n", Installed("5.2.26-1.fc40", None, "5.2.26", "1.fc40")),
        (parse_rpm, 0, "2\t9.0.2\t1.el9\n", Installed("2:9.0.2-1.el9", 2, "9.0.2", "1.el9")),
        (parse_rpm, 0, "(none)\t6.8.9\t300.fc40\n(none)\t6.9.4\t200.fc40\n",
         Installed("6.8.9-300.fc40", None, "6.8.9", "300.fc40")),
        (parse_rpm, 0, "5.2.26\t1.fc40\n", UnreadableOutput),
        (parse_rpm, 0, "x\t5.2.26\t1.fc40\n", UnreadableOutput),
        (parse_rpm, 1, "package nosuch is not installed\n", None),
        (parse_rpm, 1, "error: rpmdb open failed\n", UnreadableOutput),
        (parse_rpm, 0, "", UnreadableOutput),
        (parse_apk, 0, "bash-5.2.26-r0 x86_64 {bash} (GPL-3.0-or-later) [installed]\n",
         Installed("5.2.26-r0", None, "5.2.26", "r0")),
        (parse_apk, 0, "bash-doc-5.2.26-r0 noarch {bash} (GPL-3.0-or-later) [installed]\n", None),
        (parse_apk, 0, "bash-2.0_rc1-r3 x86_64 {bash} (GPL) [installed]\n", Installed("2.0_rc1-r3", None, "2.0_rc1", "r3")),
        (parse_apk, 0, "bash-5.2 x86_64 {bash} (GPL) [installed]\n", Installed("5.2", None, "5.2", None)),
        (parse_apk, 0, "", None),
        (parse_apk, 99, "", UnreadableOutput),
        (parse_pacman, 0, "bash 5.2.026-2\n", Installed("5.2.026-2", None, "5.2.026", "2")),
        (parse_pacman, 0, "bash 1:5.2.026-2\n", Installed("1:5.2.026-2", 1, "5.2.026", "2")),
        (parse_pacman, 1, "", None),
        (parse_pacman, 0, "dash 0.5.12-1\n", None),  # what provides the name is not the package
        (parse_pacman, 0, "bash\n", UnreadableOutput),
    ],
)
def test_parsers(parse, rc, stdout, answer):
    if answer is UnreadableOutput:
        with pytest.raises(UnreadableOutput):
            parse(rc, stdout, "bash")
    else:
        assert parse(rc, stdout, "bash") == answer


# -- This machine's dpkg ----------------------------------------------------------


def dpkg_version(name: str) -> str:
    return subprocess.run(["dpkg-query", "-f", "${Version}", "-W", name], capture_output=True, text=True,
                          check=True).stdout


@pytest.mark.parametrize("name", ["bash", "libc6:amd64", "qv-no-such-package", "a b", "pâquet"])
def test_dpkg_answers_on_both_faces_and_hosts(faced, name):
    package = faced.package(name)
    assert package.manager() == "dpkg"
    answers = (package.is_installed(), package.version(), package.epoch(), package.release())
    if name in ("bash", "libc6:amd64"):
        expected = split_version(dpkg_version(name))
        assert answers == (True, expected.version, expected.epoch, expected.release)
        assert "-" in package.version()  # the Debian revision is kept
    else:
        assert answers == (False, None, None, None)


@pytest.mark.parametrize(
    "name, kwargs, error",
    [("-bash", {}, ValueError), ("ba*", {}, ValueError), ("bash[1]", {}, ValueError), ("", {}, ValueError),
     ("bash", {"manager": "yum"}, ValueError), (b"bash", {}, TypeError)],
)
def test_names_a_manager_would_misread_are_refused(name, kwargs, error):
    with pytest.raises(error):
        quorvane.connect().package(name, **kwargs)


# -- Version order: each manager's own comparator ----------------------------------

# Pairs that string order gets wrong, each with the manager's answer.
ORDERS = [
    ("dpkg", "1:9.2p1-2+deb12u3", "1:9.2p1-2+deb12u10", -1),  # "u3" > "u10" as text
    ("dpkg", "1:1.0", "9.9", 1),  # the epoch first
    ("dpkg", "1.0~rc1-1", "1.0-1", -1),  # "~" before anything, even the end
    ("dpkg", "2.36-9+deb12u4", "2.36-9+deb12u4", 0),
    ("dpkg", "1.0-1", "1.0-1.1", -1),
    ("rpm", "1.0-2.fc40", "1.0-10.fc40", -1),
    ("rpm", "1:1.0-1", "2.0-1", 1),
    ("rpm", "1.0~rc1-1", "1.0-1", -1),
    ("rpm", "3.4-1.fc40", "3.4-1.fc40", 0),
    ("pacman", "1:1.0-1", "2.0-1", 1),
    ("pacman", "1.0rc1-1", "1.0-1", -1),
    ("pacman", "6.10-1", "6.9-1", 1),
]
COMPARATOR = {"dpkg": "dpkg", "rpm": "rpm", "pacman": "vercmp"}


@pytest.mark.parametrize("manager, installed, other, order", ORDERS)
def test_each_managers_comparator_orders_versions(manager, installed, other, order):
    if shutil.which(COMPARATOR[manager]) is None:
        pytest.skip(f"no {COMPARATOR[manager]} on this machine")
    host = quorvane.connect()
    assert parse_order(manager, host.check_output(*compare_words(manager, installed, other))) == order
    reverse = host.check_output(*compare_words(manager, other, installed))
    assert parse_order(manager, reverse) == -order


@pytest.mark.parametrize(
    "installed, other, order, at_least",
    [("1:9.2p1-2+deb12u3", "1:9.2p1-2+deb12u10", -1, False), ("1:9.2p1-2+deb12u3", "9.9", 1, True),
     ("1:9.2p1-2+deb12u3", "1:9.2p1-2+deb12u3", 0, True)],
)
def test_version_compare_asks_the_hosts_dpkg(faced_front, stub_tools, installed, other, order, at_least):
    stub_tools("dpkg-query", f"install ok installed\t{installed}\n")
    package = faced_front.package("openssh-server", manager="dpkg")
    assert (package.version_compare(other), package.at_least(other)) == (order, at_least)
    assert (package.version(), package.epoch(), package.release()) == (installed, 1, installed.split("-")[-1])


@pytest.mark.parametrize(
    "stdout, rc, other, error",
    [
        ("", 1, "1.0", "package 'openssh-server' is not installed: no version to compare with '1.0'"),
        ("install ok installed\t1.0-1\n", 0, "a b", "comparing '1.0-1' with 'a b' failed"),
    ],
)
def test_a_comparison_that_cannot_be_made_raises(faced_front, stub_tools, stdout, rc, other, error):
    stub_tools("dpkg-query", stdout, rc=rc)
    package = faced_front.package("openssh-server", manager="dpkg")
    for method in (package.version_compare, package.at_least):
        with pytest.raises(OSError) as failed:
            method(other)
        assert str(failed.value) == error
        assert failed.value.__notes__[0] == "host: local://"


@pytest.mark.parametrize("other", ["1.0'))os.exit(1)--", "1.0 2", "%{lua:x}", "-1"])
def test_rpm_versions_that_could_change_the_macro_are_refused(faced_front, stub_tools, other):
    rpm = stub_tools("rpm", "(none)\t3.4\t1.fc40\n")
    with pytest.raises(ValueError):
        faced_front.package("tmux", manager="rpm").version_compare(other)
    assert all(call[0] == "-q" for call in raw_calls(rpm))


@pytest.mark.parametrize(
    "manager, printed, order",
    [("apk", "<\n", -1), ("apk", "=", 0), ("apk", ">\n", 1), ("apk", "?", ValueError),
     ("pacman", "-5\n", -1), ("pacman", "7", 1), ("rpm", "0\n", 0), ("nix", "", ValueError),
     ("dpkg", "less", ValueError)],
)
def test_parse_order(manager, printed, order):
    if order is ValueError:
        with pytest.raises(ValueError):
            parse_order(manager, printed)
    else:
        assert parse_order(manager, printed) == order


def test_pacman_versions_are_compared_by_its_vercmp(faced_front, stub_tools):
    if shutil.which("vercmp") is None:
        pytest.skip("no vercmp on this machine")
    stub_tools("pacman", "tmux 1:3.4-4\n")
    package = faced_front.package("tmux", manager="pacman")
    assert (package.version(), package.epoch(), package.at_least("3.10-1")) == ("1:3.4-4", 1, True)


def test_nix_versions_are_compared_by_nix(faced_front, stub_tools):
    stub_tools("nix-store", "/nix/store/a2b3c4d5e6f7g8h9i0j1k2l3m4n5p6q7-git-2.44.0\n")
    nix = stub_tools("nix-instantiate", "-1\n")
    package = faced_front.package("git", manager="nix")
    assert (package.version(), package.epoch(), package.version_compare("2.45")) == ("2.44.0", None, -1)
    assert nix.calls == [["--eval", "--expr", "{ a, b }: builtins.compareVersions a b",
                          "--argstr", "a", "2.44.0", "--argstr", "b", "2.45"]]


# -- Other managers through canned output -------------------------------------------


def raw_calls(stub):
    """The argument vectors a stub received, words holding newlines too."""
    text = (stub.dir / "calls").read_text()
    return [call.split("\x1f") for call in text.split("\x1f\n")[:-1]]

RPM_QUERY = ["-q", "--queryformat", "%{EPOCH}\t%{VERSION}\t%{RELEASE}\n", "tmux"]
CANNED = [
    ("rpm", RPM_QUERY, "(none)\t3.4\t1.fc40\n", 0, ("3.4-1.fc40", "1.fc40")),
    ("rpm", RPM_QUERY, "package tmux is not installed\n", 1, None),
    ("apk", ["list", "--installed", "tmux"], "tmux-3.4-r1 x86_64 {tmux} (ISC) [installed]\n", 0, ("3.4-r1", "r1")),
    ("apk", ["list", "--installed", "tmux"], "", 0, None),
    ("pacman", ["-Q", "tmux"], "tmux 3.4-4\n", 0, ("3.4-4", "4")),
    ("pacman", ["-Q", "tmux"], "", 1, None),
]


@pytest.mark.parametrize("manager, words, stdout, rc, answer", CANNED)
def test_other_managers_answer_from_one_command_each(faced_front, stub_tools, manager, words, stdout, rc, answer):
    tool = stub_tools(manager, stdout, "error: not found\n" if rc else "", rc)
    package = faced_front.package("tmux", manager=manager)
    assert package.manager() == manager
    assert tool.calls == []
    assert package.is_installed() is (answer is not None)
    assert (package.version(), package.release()) == (answer or (None, None))
    assert raw_calls(tool) == [words] * 3


def test_a_manager_failing_unexpectedly_raises_with_notes(faced_front, stub_tools):
    stub_tools("rpm", "", "error: cannot open Packages database\n", rc=1)
    with pytest.raises(OSError) as failed:
        faced_front.package("tmux", manager="rpm").version()
    assert str(failed.value) == "rpm -q failed for 'tmux'"
    assert failed.value.__notes__ == [
        "host: local://",
        "command: rpm -q --queryformat '%{EPOCH}\t%{VERSION}\t%{RELEASE}\n' tmux",
        "exit status: 1",
        "stderr: error: cannot open Packages database",
    ]


def test_a_missing_manager_tool_is_the_native_missing_program_error(faced_front, monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(OSError) as failed:
        faced_front.package("tmux", manager="pacman").version()
    assert failed.value.__notes__ == ["host: local://", "command: pacman -Q tmux"]


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
def test_a_host_without_a_manager_is_an_error(awaitable, monkeypatch, tmp_path):
    # Only sh on PATH, and no memo of this host's manager yet.
    (tmp_path / "sh").symlink_to("/bin/sh")
    monkeypatch.setenv("PATH", str(tmp_path))
    monkeypatch.setattr(probe_module, "_FACTS", {})
    with pytest.raises(OSError) as failed:
        on_face(quorvane.connect(), awaitable, lambda h: h.package("bash").is_installed())
    assert str(failed.value).startswith("no package manager found")
    assert failed.value.__notes__[0] == "host: local://"
    assert failed.value.__notes__[2] == "exit status: 3"


def test_the_manager_is_looked_up_once_per_host(monkeypatch, stub_tools):
    monkeypatch.setattr(probe_module, "_FACTS", {})
    sh = stub_tools("sh", "rpm\n")
    rpm = stub_tools("rpm", "(none)\t3.4\t1.fc40\n")
    host = quorvane.connect()
    assert host.package("tmux").version() == "3.4-1.fc40"
    assert on_face(host, True, lambda h: h.package("vim").release()) == "1.fc40"
    assert len(raw_calls(sh)) == 1 and len(raw_calls(rpm)) == 2


# -- NixOS ------------------------------------------------------------------------


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
def test_nixos_packages_come_from_the_system_profile(nixos_machine, awaitable):
    nixos = NixosHost(nixos_machine, "ssh", awaitable)
    try:
        host = FacedHost(quorvane.Host(nixos_machine.ssh_host), awaitable)
        git = host.package("git")
        assert git.manager() == "nix"
        nix_store = nixos.stub("nix-store")
        assert (git.is_installed(), git.version(), git.release()) == (True, "2.44.0", None)
        assert nix_store.calls == [["-q", "--references", "/run/current-system/sw"]] * 2
        missing = host.package("qv-no-such-package")
        assert (missing.is_installed(), missing.version(), missing.release()) == (False, None, None)
    finally:
        nixos.restore()


def test_nixos_failures_are_the_native_probes_own(nixos_machine):
    nixos = NixosHost(nixos_machine, "ssh", False)
    host = quorvane.Host(nixos_machine.ssh_host)
    with nixos.cannot_start("nix-store"):
        with pytest.raises(OSError) as ours:
            host.package("git").version()
        with pytest.raises(OSError) as theirs:
            host.native.nix_package("git").version()
    assert ours.value.__notes__[1] == "command: nix-store -q --references /run/current-system/sw"
    assert (str(ours.value), ours.value.__notes__) == (str(theirs.value), theirs.value.__notes__)


# -- Packages: the listing --------------------------------------------------------

DPKG_LISTING = (
    "openssh-server\tinstall ok installed\t1:9.2p1-2+deb12u3\tamd64\n"
    "vim\tdeinstall ok config-files\t2:9.0.1378-2\tamd64\n"
    "libc6\tinstall ok installed\t2.36-9\tamd64\n"
    "libc6\tinstall ok installed\t2.36-9\ti386\n"
)


@pytest.mark.parametrize(
    "parse, output, listing",
    [
        (parse_dpkg_listing, DPKG_LISTING,
         {"openssh-server": [InstalledPackage("1:9.2p1-2+deb12u3", "amd64")],
          "libc6": [InstalledPackage("2.36-9", "amd64"), InstalledPackage("2.36-9", "i386")]}),
        (parse_dpkg_listing, "vim\tinstall ok\t1\tamd64\n", ValueError),
        (parse_dpkg_listing, "vim install ok installed 1 amd64\n", ValueError),
        (parse_rpm_listing, "kernel\t5.14.0-362.el9\tx86_64\nkernel\t5.14.0-427.el9\tx86_64\nbash\t5.1.8-6.el9\tx86_64\n",
         {"kernel": [InstalledPackage("5.14.0-362.el9", "x86_64"), InstalledPackage("5.14.0-427.el9", "x86_64")],
          "bash": [InstalledPackage("5.1.8-6.el9", "x86_64")]}),
        (parse_rpm_listing, "bash 5.1.8-6.el9 x86_64\n", ValueError),
        (parse_pacman_listing, "bash 5.2.026-2\nzlib 1:1.3.1-1\n",
         {"bash": [InstalledPackage("5.2.026-2", None)], "zlib": [InstalledPackage("1:1.3.1-1", None)]}),
        (parse_pacman_listing, "error: no database\n", ValueError),
        (parse_dpkg_listing, "", {}),
    ],
)
def test_listing_parsers(parse, output, listing):
    if listing is ValueError:
        with pytest.raises(ValueError):
            parse(output)
    else:
        assert parse(output) == listing


@pytest.mark.skipif(shutil.which("dpkg-query") is None, reason="no dpkg here")
def test_the_real_dpkg_listing_agrees_with_the_package_probe(faced):
    listing = faced.packages().installed()
    assert [each.version for each in listing["bash"]] == [faced.package("bash").version()]
    assert "qv-no-such-package" not in listing


@pytest.mark.parametrize(
    "manager, tool, stdout, answer",
    [("rpm", "rpm", "bash\t5.1.8-6.el9\tx86_64\n", {"bash": [InstalledPackage("5.1.8-6.el9", "x86_64")]}),
     ("pacman", "pacman", "bash 5.2.026-2\n", {"bash": [InstalledPackage("5.2.026-2", None)]}),
     ("apk", None, "", NotImplementedError), ("nix", None, "", NotImplementedError)],
)
def test_listings_of_other_managers(faced_front, stub_tools, manager, tool, stdout, answer):
    if answer is NotImplementedError:
        with pytest.raises(NotImplementedError, match=f"^listing the packages of {manager} is not supported$"):
            faced_front.packages(manager=manager).installed()
        return
    stub = stub_tools(tool, stdout)
    assert faced_front.packages(manager=manager).installed() == answer
    assert len(stub.calls) == 1


def test_a_failing_listing_carries_notes(faced_front, stub_tools):
    stub_tools("rpm", "", "error: rpmdb: BDB0113 Thread/process failed\n", 1)
    with pytest.raises(OSError) as failed:
        faced_front.packages(manager="rpm").installed()
    assert str(failed.value) == "rpm could not list the installed packages"
    assert failed.value.__notes__[-1] == "stderr: error: rpmdb: BDB0113 Thread/process failed"
