"""A name, key or path that starts with a dash reaches its tool as an operand,
never as an option: `sysctl -n -w...` would write a kernel parameter and
`systemctl --host=...` would ask another machine."""

import pytest


@pytest.mark.parametrize(
    "ask",
    [
        lambda h: h.sysctl("-a").exists(),
        lambda h: h.sysctl("-wkernel.ostype=x").exists(),
        lambda h: h.user("-u").exists(),
        lambda h: h.environment().exists("-0"),
        lambda h: h.environment().get("-0") is not None,
    ],
    ids=["sysctl -a", "sysctl -w", "user -u", "printenv -0 exists", "printenv -0 get"],
)
def test_dashed_names_are_looked_up_not_obeyed(faced_local, ask):
    assert ask(faced_local) is False


def test_dashed_user_name_fields_fail_as_unknown_names(faced_local):
    with pytest.raises(OSError):
        faced_local.user("-u").uid()


def test_a_relative_path_that_starts_with_a_dash_is_that_file(faced_local, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "--version").write_text("abc")
    probe = faced_local.file("--version")
    assert probe.exists() is True
    assert probe.size() == 3
    assert probe.linked_to() == str(tmp_path / "--version")
    assert probe.sha256sum() == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"


@pytest.mark.parametrize(
    "ask, argv",
    [
        (lambda s: s.is_running(), ["is-active", "--", "--host=elsewhere"]),
        (lambda s: s.properties(), ["show", "--", "--host=elsewhere"]),
        (
            lambda s: s.enablement_status(),
            ["show", "-p", "UnitFileState", "--value", "--", "--host=elsewhere"],
        ),
    ],
    ids=["is_running", "properties", "enablement_status"],
)
def test_a_dashed_service_name_stays_a_unit_name(faced_local, stub_tools, ask, argv):
    systemctl = stub_tools("systemctl")
    ask(faced_local.service("--host=elsewhere"))
    assert systemctl.calls == [argv]


def test_a_dashed_unit_is_verified_as_a_unit(faced_local, stub_tools):
    analyze = stub_tools("systemd-analyze")
    faced_local.service("-.mount").is_valid()
    assert analyze.calls == [["verify", "--", "-.mount"]]
