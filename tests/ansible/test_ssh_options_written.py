"""The client configuration an inventory host gets, read back by ssh itself
(`ssh -G`): values with spaces, quotes, `#`, `%`, backslashes or option-like
text arrive whole and add no option; the file is private."""

import os
import stat
import subprocess

import pytest

from quorvane._ansible.hostvars import plan_for
from quorvane._ssh_config import generated_config

ODD = ['two words', 'quo"te', "it's", "hash # tail", "back\\slash", "-oProxyCommand=touch /tmp/x", "100%h"]


def effective(plan) -> dict[str, list[str]]:
    """ssh's own reading of the plan's configuration: option -> values."""
    path = generated_config(os.devnull, 5, plan.ssh_options)
    done = subprocess.run(["ssh", "-G", "-F", path, plan.connection.removeprefix("ssh://")],
                          capture_output=True, text=True, check=True)
    options: dict[str, list[str]] = {}
    for line in done.stdout.splitlines():
        key, _, value = line.partition(" ")
        options.setdefault(key, []).append(value)
    return options


@pytest.mark.parametrize("odd", ODD)
def test_odd_values_arrive_whole_and_add_nothing(odd):
    plan = plan_for("web1", {"ansible_host": f"h {odd}", "ansible_user": f"u {odd}".replace("%", ""),
                             "ansible_ssh_private_key_file": f"/keys/{odd}"})
    seen = effective(plan)
    assert seen["hostname"] == [f"h {odd}".lower()]
    assert seen["user"] == [f"u {odd}".replace("%", "")]
    # -G prints key paths before their tokens are expanded (%% is one %);
    # a real login through such a path is in test_inventory_hosts.
    assert f"/keys/{odd}" in [path.replace("%%", "%") for path in seen["identityfile"]]
    assert "proxycommand" not in seen
    assert seen["port"] == ["22"]


def test_inventory_options_come_first_and_the_owner_s_options_arrive_as_written():
    plan = plan_for("web1", {
        "ansible_port": 2022,
        "ansible_ssh_common_args": "-o Port=1 -o 'ProxyCommand nc %h %p' -J 'jump host'",
        "ansible_ssh_extra_args": "-o ServerAliveInterval=7 -l 'x y'",
    })
    seen = effective(plan)
    assert (seen["port"], seen["proxycommand"], seen["serveraliveinterval"], seen["user"]) == (
        ["2022"], ["nc %h %p"], ["7"], ["x y"])
    assert seen["connecttimeout"] == ["5"]


def test_the_configuration_is_a_private_file(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path))
    plan = plan_for("web1", {"ansible_user": "private-check"})
    path = generated_config(None, 5, plan.ssh_options)
    assert path.startswith(str(tmp_path))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700
