"""The same checks as the default scenario's, written for pytest-testinfra's
API (`host.file(path).mode` is a property) and answered by quorvane through
its testinfra-compatible switch, `-p quorvane.testinfra`."""

import pytest

ACCOUNT = "quorvane-app"  # the user's name and its group's
HOME = "/srv/quorvane-app"
CONFIG = "/etc/quorvane-app/app.conf"
SYSCTL_DROP_IN = "/etc/sysctl.d/60-quorvane-app.conf"


def test_the_service_runs_as_a_system_account_without_login(host):
    group, user = host.group(ACCOUNT), host.user(ACCOUNT)
    assert group.exists and user.exists
    # System accounts take ids below the first login user's (1000 on Debian).
    assert group.gid < 1000 and user.uid < 1000
    assert user.group == ACCOUNT
    assert (user.home, user.shell) == (HOME, "/usr/sbin/nologin")


@pytest.mark.parametrize(
    ("path", "owner", "group", "mode"),
    [
        (HOME, ACCOUNT, ACCOUNT, 0o750),
        (f"{HOME}/data", ACCOUNT, ACCOUNT, 0o750),
        (f"{HOME}/log", ACCOUNT, ACCOUNT, 0o770),
        (f"{HOME}/run", ACCOUNT, ACCOUNT, 0o755),
        ("/etc/quorvane-app", "root", ACCOUNT, 0o750),
    ],
)
def test_directory_tree(host, path, owner, group, mode):
    directory = host.file(path)
    assert directory.is_directory
    assert (directory.user, directory.group, directory.mode) == (owner, group, mode)


def test_configuration_is_rendered_and_readable_by_the_group_only(host):
    config = host.file(CONFIG)
    assert config.is_file
    assert (config.user, config.group, config.mode) == ("root", ACCOUNT, 0o640)
    settings = dict(line.split(" = ", 1) for line in config.content_string.splitlines() if " = " in line)
    assert settings == {
        "listen": "127.0.0.1:8470",
        "workers": "4",
        "data_dir": f"{HOME}/data",
        "log_dir": f"{HOME}/log",
        "pid_file": f"{HOME}/run/app.pid",
    }


def test_kernel_settings_drop_in(host):
    drop_in = host.file(SYSCTL_DROP_IN)
    assert (drop_in.user, drop_in.group, drop_in.mode) == ("root", "root", 0o644)
    lines = [line for line in drop_in.content_string.splitlines() if line and not line.startswith("#")]
    assert lines == ["net.core.somaxconn = 1024", "vm.swappiness = 10"]
