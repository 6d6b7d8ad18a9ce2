"""A NUL inside a text argument would cut it short in a program's argument
vector, and over SSH cut the closing quote off its quoted word so that the
next word ran as shell code: every text argument refuses it, at call time,
on both faces, and nothing runs."""

import pytest

import _quorvane
from faces import on_face


def calls(marker: str):
    """Calls whose only fault is a NUL somewhere; each would create `marker`
    if its words reached a shell unchanged."""
    touch = f"; touch {marker}; echo "
    return {
        "run-program": lambda h: h.run("touch\0", marker),
        "run-argument": lambda h: h.run("printf", "[%s]", "a\0" + touch),
        "factory": lambda h: h.file("/etc/passwd\0" + touch),
        "method": lambda h: h.file("/etc/passwd").contains("root\0" + touch),
        "keyword": lambda h: h.process().filter(user="root\0" + touch),
        "optional": lambda h: h.user("root\0" + touch),
    }


@pytest.mark.parametrize("awaitable", [False, True], ids=["blocking", "awaitable"])
@pytest.mark.parametrize("call", list(calls("m")))
def test_a_nul_is_refused_and_nothing_runs(any_host, tmp_path, awaitable, call):
    marker = tmp_path / "ran"
    with pytest.raises(ValueError) as info:
        on_face(any_host, awaitable, calls(str(marker))[call])
    assert str(info.value) == "embedded null byte"
    assert not marker.exists()


@pytest.mark.parametrize(
    "host_str, ssh_config",
    [("ssh://qv-nul\0x", None), ("ssh://qv-nul", "/etc/ssh/ssh_config\0x"), ("\0", None)],
    ids=["connection-string", "ssh-config", "local"],
)
def test_a_nul_in_a_host_open_is_refused(sshd, ssh_state_dir, host_str, ssh_config):
    before = set(ssh_state_dir.iterdir())
    with pytest.raises(ValueError) as info:
        _quorvane.Host._from_config(host_str, ssh_config)
    assert str(info.value) == "embedded null byte"
    assert set(ssh_state_dir.iterdir()) == before
