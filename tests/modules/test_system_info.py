"""SystemInfo and AsyncSystemInfo on the local host: what a host without NixOS
answers, canned NixOS output through stub tools, and the boot facts kept per
blocking object."""

import json
import os

import pytest
from errors import raises_message

CURRENT = "/run/current-system"
BOOT_JSON = f"{CURRENT}/boot.json"
HASH = "8jzyzqmn4nvpkjb6y9qnfg7xdk2w5fjb"


def bootspec(label: str = "NixOS 24.05 (Linux 6.6.30)") -> str:
    return json.dumps({
        "org.nixos.bootspec.v1": {
            "init": f"/nix/store/{HASH}-nixos-system-h/init",
            "kernel": f"/nix/store/{HASH}-linux-6.6.30/bzImage",
            "kernelParams": ["loglevel=4"],
            "label": label,
            "system": "x86_64-linux",
        },
        "org.nixos.specialisation.v1": {},
    }, indent=2)


@pytest.fixture
def stub_cat(stub_tools):
    return stub_tools("cat")


def test_a_host_without_nixos(faced_local):
    assert not os.path.exists(CURRENT) and not os.path.exists("/nix")
    info = faced_local.system_info()
    assert info.nixos_version() == ""
    assert info.system_profile() == ""
    assert info.generation_count() == 0
    assert info.specialisations() == []
    assert (info.kernel_version(), info.arch(), info.label()) == ("unknown", "", "")


PROFILES = """\
default
default-3-link
per-user
system
system-41-link
system-42-link
system-profiles
"""


@pytest.mark.parametrize(
    "method, tool, printed, rc, answer, argv",
    [
        ("nixos_version", "cat", "24.05.20240601.1d2f3e4 (Uakari)\n", 0,
         "24.05.20240601.1d2f3e4 (Uakari)", [f"{CURRENT}/nixos-version"]),
        ("nixos_version", "cat", "", 1, "", [f"{CURRENT}/nixos-version"]),
        ("system_profile", "readlink", f"/nix/store/{HASH}-nixos-system-h-24.05\n", 0,
         f"/nix/store/{HASH}-nixos-system-h-24.05", [CURRENT]),
        ("system_profile", "readlink", "", 1, "", [CURRENT]),
        ("generation_count", "ls", PROFILES, 0, 2, ["-1", "/nix/var/nix/profiles/"]),
        ("generation_count", "ls", "system-7-link\n", 2, 1, ["-1", "/nix/var/nix/profiles/"]),
        ("generation_count", "ls", "", 2, 0, ["-1", "/nix/var/nix/profiles/"]),
        ("specialisations", "ls", "gpu\n\nno-x\r\nwith space\n", 0, ["gpu", "no-x", "with space"],
         ["-1", f"{CURRENT}/specialisation/"]),
        ("specialisations", "ls", "", 2, [], ["-1", f"{CURRENT}/specialisation/"]),
    ],
)
def test_system_facts(request, faced_local, stub_tools, method, tool, printed, rc, answer, argv):
    # Only on demand: other stubs read their canned answers with `cat` too.
    stub = request.getfixturevalue("stub_cat") if tool == "cat" else stub_tools(tool)
    stub.set(printed, rc=rc)
    assert getattr(faced_local.system_info(), method)() == answer
    assert stub.calls == [argv]


@pytest.mark.parametrize(
    "printed, rc, facts",
    [
        (bootspec(), 0, ("6.6.30", "x86_64-linux", "NixOS 24.05 (Linux 6.6.30)")),
        ("", 1, ("unknown", "", "")),
        ("{not json", 0, ("unknown", "", "")),
        ('{"org.nixos.bootspec.v1": {"kernel": "/boot/vmlinuz", "label": 5}}', 0,
         ("unknown", "", "")),
    ],
)
def test_boot_facts_take_one_cat_per_blocking_object(faced_local, stub_cat, printed, rc, facts):
    stub_cat.set(printed, rc=rc)
    info = faced_local.system_info()
    assert (info.kernel_version(), info.arch(), info.label()) == facts
    assert stub_cat.calls == [[BOOT_JSON]] * (3 if faced_local.awaitable else 1)


@pytest.mark.parametrize("first, rc, first_label", [(bootspec("first"), 0, "first"), ("", 1, "")])
def test_a_blocking_object_keeps_its_first_boot_facts(faced_local, stub_cat, first, rc,
                                                       first_label):
    stub_cat.set(first, rc=rc)
    info = faced_local.system_info()
    assert info.label() == first_label
    stub_cat.set(bootspec("second"))
    assert info.label() == ("second" if faced_local.awaitable else first_label)
    assert faced_local.system_info().label() == "second"  # a new object asks anew


def test_a_failed_fetch_is_not_kept(faced_local, stub_cat, monkeypatch):
    stub_cat.set(bootspec())
    path = os.environ["PATH"]
    info = faced_local.system_info()
    monkeypatch.setenv("PATH", "/nonexistent")
    with raises_message(OSError, rf"^{os.strerror(2)} \(os error 2\)$"):
        info.arch()
    monkeypatch.setenv("PATH", path)
    assert (info.arch(), info.kernel_version()) == ("x86_64-linux", "6.6.30")
    assert stub_cat.calls == [[BOOT_JSON]] * (2 if faced_local.awaitable else 1)


def test_repr_and_factory(local_host):
    assert repr(local_host.system_info()) == "<SystemInfo>"
    assert repr(local_host.a.system_info()) == "<AsyncSystemInfo>"
    assert local_host.system_info() is not local_host.system_info()
    for host in (local_host, local_host.a):
        with pytest.raises(TypeError, match=r"system_info\(\) takes no arguments \(1 given\)$"):
            host.system_info(None)
