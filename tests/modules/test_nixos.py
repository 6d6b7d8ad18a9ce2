"""The NixOS paths of File, User, Service, SystemInfo and NixPackage, asked of
the NixOS-like machine as the local host and over SSH, on both faces."""

import json

import pytest

from nixos_host import (ARCH, GENERATIONS, KERNEL, LABEL, LOCAL_UNIT, NIXOS_VERSION, SPECIALISATIONS,
                        SW_REFERENCES, SYSTEM, SYSTEM_PATH, UNIT_FILES, store_path)

GIT = f"{store_path('git-2.44.0')}/bin/git"
BOOT_JSON = "/run/current-system/boot.json"
NIX_STORE_ARGV = ["-q", "--references", "/run/current-system/sw"]

# -- File ------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, resolved",
    [
        ("/run/current-system/sw/bin/git", GIT),  # the system, sw, then the program's own link
        ("/run/current-system", SYSTEM),
        # readlink -f accepts a missing last component, so this is in the store too.
        ("/run/current-system/sw/bin/hg", f"{SYSTEM_PATH}/bin/hg"),
        ("/etc/passwd", None),
        ("/nix/store", None),  # the store directory itself holds no store path
        ("/run/current-system/sw/no/such", None),  # readlink -f fails
    ],
)
def test_file_resolution_into_the_store(nixos, path, resolved):
    probe = nixos.file(path)
    assert probe.store_path() == resolved
    assert probe.is_nix_managed() is (resolved is not None)


# -- User ------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, declared",
    [
        ("alice", True),
        ("root", True),
        ("wheel", True),  # any name key counts, a group's too
        ("ali", False),  # the whole value, not a prefix of it
        ("mallory", False),
    ],
)
def test_is_declared_reads_the_file_the_activation_script_names(nixos, name, declared):
    assert nixos.user(name).is_declared() is declared


@pytest.mark.parametrize(
    "activate",
    [
        None,
        "#!/bin/sh\necho declares nobody\n",
        f"#!/bin/sh\nupdate /nix/store/{'0' * 32}-users-groups.json\n",  # a file that is not there
    ],
    ids=["no-activation-script", "names-no-file", "names-a-missing-file"],
)
def test_is_declared_without_a_readable_declaration(nixos, activate):
    nixos.replace("activate", activate)
    assert nixos.user("alice").is_declared() is False


# -- Service ---------------------------------------------------------------


@pytest.mark.parametrize(
    "name, unit_file",
    [
        ("sshd", UNIT_FILES["sshd.service"]),
        ("sshd.service", None),  # the suffix is added again: sshd.service.service
        (LOCAL_UNIT.removesuffix(".service"), None),  # a plain file outside the store
        ("absent", None),
    ],
)
def test_unit_files_in_the_store(nixos, name, unit_file):
    service = nixos.service(name)
    assert service.store_path() == unit_file
    assert service.is_managed() is (unit_file is not None)


LIST_UNIT_FILES = """\
UNIT FILE                  STATE    PRESET
nginx.service              disabled enabled
sshd.service               enabled  enabled
systemd-journald.socket    static   -

3 unit files listed.
"""


@pytest.mark.parametrize(
    "name, exists",
    [
        ("sshd", True),
        ("sshd.service", True),
        ("systemd-journald.socket", True),
        ("ssh", False),  # a prefix of another unit's name is not that unit
        ("", False),
        ("systemd-journald", False),  # only .service is implied
        ("enabled", False),  # a later field of a line
    ],
)
def test_exists_wants_a_whole_unit_name(nixos, name, exists):
    systemctl = nixos.stub("systemctl", LIST_UNIT_FILES)
    assert nixos.service(name).exists() is exists
    assert systemctl.calls == [["list-unit-files", "--no-pager"]]


@pytest.mark.parametrize(
    "name, unit",
    [
        ("sshd", "sshd.service"),
        ("sshd.service", "sshd.service"),
        ("sshd.socket", "sshd.socket"),
        ("trailing.", "trailing."),
        ("two words", "two words.service"),  # still one argument word over SSH
    ],
)
def test_is_valid_verifies_the_unit_the_name_stands_for(nixos, name, unit):
    analyze = nixos.stub("systemd-analyze", "")
    assert nixos.service(name).is_valid() is True
    assert analyze.calls == [["verify", unit]]


@pytest.mark.parametrize(
    "stdout, stderr, rc, valid",
    [
        ("", "", 1, True),  # only silence counts, not the status
        ("", "sshd.service:3: Unknown key name 'Foo' in section 'Unit', ignoring.\n", 0, False),
        (" \n", "", 0, False),
    ],
)
def test_is_valid_means_verify_printed_nothing(nixos, stdout, stderr, rc, valid):
    nixos.stub("systemd-analyze", stdout, stderr, rc)
    assert nixos.service("sshd").is_valid() is valid


@pytest.mark.parametrize(
    "printed, rc, status",
    [("enabled\n", 0, "enabled"), ("  linked-runtime \n", 0, "linked-runtime"), ("", 1, "")],
)
def test_enablement_status_is_the_trimmed_output(nixos, printed, rc, status):
    systemctl = nixos.stub("systemctl", printed, rc=rc)
    assert nixos.service("sshd").enablement_status() == status
    assert systemctl.calls == [["show", "sshd", "-p", "UnitFileState", "--value"]]


LOCALES = store_path("glibc-locales-2.39-52")
SHOW_ENVIRONMENT = f"LOCALE_ARCHIVE={LOCALES}/lib/locale/locale-archive TZDIR=/etc/zoneinfo"
SHOW = (
    "Id=sshd.service\n"
    "Description=SSH Daemon\n"
    "StatusText=\n"
    f"Environment={SHOW_ENVIRONMENT}\n"
    "FragmentPath=/etc/systemd/system/sshd.service\n"
    "Description=SSH daemon, said twice\n"
)


def test_properties_skip_empty_values_and_keep_later_equal_signs(nixos):
    systemctl = nixos.stub("systemctl", SHOW, rc=1)
    assert nixos.service("sshd").properties() == {
        "Id": "sshd.service",
        "Description": "SSH daemon, said twice",
        "Environment": SHOW_ENVIRONMENT,
        "FragmentPath": "/etc/systemd/system/sshd.service",
    }
    assert systemctl.calls == [["show", "sshd"]]


@pytest.mark.parametrize("printed, rc, running", [("inactive\n", 0, True), ("active\n", 3, False)])
def test_is_running_reads_only_the_status(nixos, printed, rc, running):
    systemctl = nixos.stub("systemctl", printed, rc=rc)
    assert nixos.service("sshd").is_running() is running
    assert systemctl.calls == [["is-active", "sshd"]]


# -- SystemInfo ------------------------------------------------------------


def test_facts_of_the_running_system(nixos):
    info = nixos.system_info()
    assert info.nixos_version() == NIXOS_VERSION
    assert info.system_profile() == SYSTEM
    # profiles/ also holds the plain system link, per-user and default.
    assert info.generation_count() == GENERATIONS
    assert info.specialisations() == list(SPECIALISATIONS)
    assert (info.kernel_version(), info.arch(), info.label()) == ("6.6.30", ARCH, LABEL)


@pytest.mark.parametrize(
    "entry, method, answer",
    [("nixos-version", "nixos_version", ""), ("specialisation", "specialisations", [])],
)
def test_a_system_without_the_entry(nixos, entry, method, answer):
    nixos.replace(entry, None)
    assert getattr(nixos.system_info(), method)() == answer


def boot_json(**fields) -> str:
    return json.dumps({"org.nixos.bootspec.v1": fields})


@pytest.mark.parametrize(
    "content, facts",
    [
        (None, ("unknown", "", "")),
        ("not json\n", ("unknown", "", "")),
        (json.dumps({"org.nixos.bootspec.v2": {"kernel": KERNEL, "system": ARCH}}), ("unknown", "", "")),
        (boot_json(kernel=KERNEL), ("6.6.30", "", "")),
        (boot_json(kernel=KERNEL, system=64, label=None), ("6.6.30", "", "")),
        (boot_json(kernel="/boot/vmlinuz", system=ARCH, label=LABEL), ("unknown", ARCH, LABEL)),
        (boot_json(kernel=f"{store_path('linux-')}/bzImage"), ("", "", "")),
    ],
    ids=["missing", "not-json", "other-version", "kernel-only", "not-strings", "kernel-outside-store",
         "no-version-in-kernel-dir"],
)
def test_boot_facts_fall_back_without_raising(nixos, content, facts):
    nixos.replace("boot.json", content)
    info = nixos.system_info()
    assert (info.kernel_version(), info.arch(), info.label()) == facts


def test_boot_facts_take_one_cat_per_blocking_object(nixos):
    cat = nixos.record("cat")
    info = nixos.system_info()
    assert (info.kernel_version(), info.arch(), info.label()) == ("6.6.30", ARCH, LABEL)
    assert cat.calls == [[BOOT_JSON]] * (3 if nixos.awaitable else 1)
    # A new object starts without the facts.
    assert nixos.system_info().label() == LABEL
    assert len(cat.calls) == (4 if nixos.awaitable else 2)


def test_a_failed_boot_fetch_is_tried_again(nixos):
    # cat cannot be started: locally nothing is found on PATH (OSError with
    # ENOENT), over SSH the login shell answers 127, which the backend reports
    # as a command that could not be run.
    info = nixos.system_info()
    with nixos.cannot_start("cat"), pytest.raises(OSError):
        info.arch()
    cat = nixos.record("cat")
    assert (info.arch(), info.label(), info.kernel_version()) == (ARCH, LABEL, "6.6.30")
    assert len(cat.calls) == (3 if nixos.awaitable else 1)


# -- NixPackage ------------------------------------------------------------


@pytest.mark.parametrize(
    "name, package, version",
    [
        ("git", "git-2.44.0", "2.44.0"),
        ("python3", "python3-3.11.9", "3.11.9"),
        ("gcc", "gcc-wrapper-13.2.0", "wrapper-13.2.0"),  # everything after the name's dash
        ("foobar", "foobar-1.0", "1.0"),
        ("rust", None, None),
        (store_path("git-2.44.0")[11:19], None, None),  # only inside a hash
    ],
)
def test_packages_of_the_system_profile(nixos, name, package, version):
    nix_store = nixos.stub("nix-store")  # answers the tree's own sw references
    probe = nixos.nix_package(name)
    assert probe.is_installed() is (package is not None)
    assert probe.store_path() == (store_path(package) if package else None)
    assert probe.version() == version
    assert nix_store.calls == [NIX_STORE_ARGV] * 3


@pytest.mark.parametrize("first, version", [("foo-unstable", "unstable"), ("foobar-1.0", None)])
def test_the_first_line_naming_the_package_wins(nixos, first, version):
    lines = sorted(SW_REFERENCES, key=lambda line: not line.endswith("-" + first))
    nixos.stub("nix-store", "\n".join(lines) + "\n")
    probe = nixos.nix_package("foo")
    assert (probe.store_path(), probe.version()) == (store_path(first), version)


def test_a_failing_nix_store_finds_nothing(nixos):
    complaint = "error: cannot open connection to remote store 'daemon'\n"
    nix_store = nixos.stub("nix-store", "", complaint, rc=1)
    probe = nixos.nix_package("git")
    assert (probe.is_installed(), probe.version(), probe.store_path()) == (False, None, None)
    assert nix_store.calls == [NIX_STORE_ARGV] * 3
