"""A host's variables mapped to how it is opened (the resolved parameters,
as data), and the variables refused, each with the host and the variable
named. Pure: no Ansible runs here."""

import pytest

from quorvane._ansible.errors import InventoryError
from quorvane._ansible.hostvars import Defaults, Plan, alias, plan_for
from quorvane._become import Become


@pytest.mark.parametrize(
    ("variables", "defaults", "expected"),
    [
        ({}, Defaults(), Plan("h", "ssh://h")),
        ({"ansible_host": "10.1.1.1", "ansible_port": 2222, "ansible_user": "ops"}, Defaults(),
         Plan("h", "ssh://h", ('HostName "10.1.1.1"', "Port 2222", 'User "ops"'))),
        # The later variable of Ansible's list wins.
        ({"ansible_user": "a", "ansible_ssh_user": "b", "ansible_port": "22", "ansible_ssh_port": 2200},
         Defaults(), Plan("h", "ssh://h", ("Port 2200", 'User "b"'))),
        ({"ansible_private_key_file": "/k1", "ansible_ssh_private_key_file": "~/k 2"}, Defaults(),
         Plan("h", "ssh://h", ('IdentityFile "~/k 2"',))),
        ({"ansible_connection": "smart"}, Defaults(remote_user="cfg", private_key_file="/cfg/key"),
         Plan("h", "ssh://h", ('IdentityFile "/cfg/key"', 'User "cfg"'))),
        ({"ansible_user": "inv"}, Defaults(remote_user="cfg"), Plan("h", "ssh://h", ('User "inv"',))),
        # ansible.cfg's ssh_args first, then the port, then the inventory's arguments.
        ({"ansible_port": 22, "ansible_ssh_common_args": "-o Port=99 -J jump@bastion",
          "ansible_ssh_extra_args": "-oCompression=no -i /x -l lee -p 7"},
         Defaults(ssh_args="-C -o ControlMaster=auto -o ControlPersist=60s -o ServerAliveInterval=5"),
         Plan("h", "ssh://h", ("Compression yes", "ServerAliveInterval 5", "Port 22", "Port 99",
                                'ProxyJump "jump@bastion"', "Compression no", 'IdentityFile "/x"',
                                'User "lee"', 'Port "7"'))),
        ({"ansible_ssh_common_args": "-F /etc/other.conf -o 'ProxyCommand ssh -W %h:%p gw'"}, Defaults(),
         Plan("h", "ssh://h", ("ProxyCommand ssh -W %h:%p gw",), ssh_config_file="/etc/other.conf")),
        ({"ansible_host_key_checking": "False"}, Defaults(), Plan("h", "ssh://h", ("StrictHostKeyChecking no",))),
        ({}, Defaults(host_key_checking=False), Plan("h", "ssh://h", ("StrictHostKeyChecking no",))),
        ({"ansible_connection": "paramiko", "ansible_port": "2022"}, Defaults(), Plan("h", "ssh://h", ("Port 2022",))),
        ({"ansible_connection": "local"}, Defaults(remote_user="cfg"), Plan("h", "local://")),
        ({"ansible_connection": "podman", "ansible_podman_executable": "podman"}, Defaults(),
         Plan("h", "podman://h", engine_executable="podman")),
        ({"ansible_connection": "containers.podman.podman", "ansible_host": "web-ctr", "ansible_user": "app"},
         Defaults(), Plan("h", "podman://app@web-ctr")),
        ({"ansible_connection": "community.docker.docker", "ansible_docker_host": "d1"}, Defaults(),
         Plan("h", "docker://d1")),
        ({"ansible_connection": "docker", "ansible_user": "0:0"}, Defaults(), Plan("h", "docker://0:0@h")),
        ({"ansible_connection": "local", "ansible_python_interpreter": "/opt/py/bin/python3"}, Defaults(),
         Plan("h", "local://", python="/opt/py/bin/python3")),
        ({"ansible_connection": "local", "ansible_python_interpreter": "auto_silent"}, Defaults(),
         Plan("h", "local://")),
    ],
)
def test_variables_map_to_how_the_host_is_opened(variables, defaults, expected):
    assert plan_for("h", variables, defaults) == expected


@pytest.mark.parametrize(
    ("host", "variables", "connection", "first_option"),
    [
        # ssh cannot take these names as they are: an alias, the name as HostName.
        ("fe80::1", {}, f"ssh://{alias('fe80::1')}", 'HostName "fe80::1"'),
        ("-oProxyCommand=x", {}, f"ssh://{alias('-oProxyCommand=x')}", 'HostName "-oProxyCommand=x"'),
        ("web 1", {"ansible_host": "10.0.0.9"}, f"ssh://{alias('web 1')}", 'HostName "10.0.0.9"'),
        ("100%", {}, f"ssh://{alias('100%')}", 'HostName "100%%"'),
    ],
)
def test_names_ssh_cannot_take_become_an_alias(host, variables, connection, first_option):
    plan = plan_for(host, variables)
    assert (plan.connection, plan.ssh_options[0]) == (connection, first_option)


@pytest.mark.parametrize(
    ("variables", "defaults", "become"),
    [
        ({"ansible_become": True}, Defaults(), Become()),
        ({"ansible_become": "yes", "ansible_become_user": "postgres", "ansible_become_method": "su",
          "ansible_become_password": "pw"}, Defaults(), Become("su", "postgres", "pw")),
        ({"ansible_become": "true", "ansible_become_method": "ansible.builtin.doas", "ansible_become_pass": "p2"},
         Defaults(), Become("doas", "root", "p2")),
        ({"ansible_become_password": "pw", "ansible_become_pass": "later"}, Defaults(become=True),
         Become(password="later")),
        ({}, Defaults(become=True, become_method="su", become_user="admin"), Become("su", "admin")),
        ({"ansible_become": False}, Defaults(become=True), None),
        ({"ansible_become": "no", "ansible_become_user": "x"}, Defaults(), None),
        ({"ansible_become_user": "x"}, Defaults(), None),
    ],
)
def test_become_variables_map_to_a_become_value(variables, defaults, become):
    assert plan_for("h", {"ansible_connection": "local", **variables}, defaults).become == become


@pytest.mark.parametrize(
    ("variables", "variable", "why"),
    [
        ({"ansible_password": "x"}, "ansible_password", "password logins are not supported"),
        ({"ansible_ssh_pass": "x"}, "ansible_ssh_pass", "password logins are not supported"),
        ({"ansible_connection": "winrm"}, "ansible_connection", "'winrm' is not a connection quorvane opens"),
        ({"ansible_connection": "community.general.lxd"}, "ansible_connection", "is not a connection"),
        ({"ansible_become": True, "ansible_become_method": "runas"}, "ansible_become_method", "'runas' is not a method"),
        ({"ansible_become": True, "ansible_become_user": "-u root"}, "ansible_become_user", "not a user name"),
        ({"ansible_become": True, "ansible_become_password": "a\nb"}, "ansible_become_password", "newline"),
        ({"ansible_become": "maybe"}, "ansible_become", "'maybe' is not a boolean"),
        ({"ansible_port": "22; rm"}, "ansible_port", "is not a port number"),
        ({"ansible_port": 70000}, "ansible_port", "is not a port number"),
        ({"ansible_user": "root\nProxyCommand evil"}, "ansible_user", "control character"),
        ({"ansible_user": "%d"}, "ansible_user", "token"),
        ({"ansible_host": "a\nProxyCommand evil"}, "ansible_host", "control character"),
        ({"ansible_ssh_private_key_file": "/k\n-oProxyCommand=x"}, "ansible_ssh_private_key_file", "control"),
        ({"ansible_user": "{{ lookup('env', 'USER') }}"}, "ansible_user", "Jinja2 template"),
        ({"ansible_host": {"__ansible_vault": "$ANSIBLE_VAULT;1.1;AES256\n00"}}, "ansible_host", "vault-encrypted"),
        ({"ansible_ssh_common_args": "-v"}, "ansible_ssh_common_args", "holds '-v'; only -o, -J, -i, -p, -l and -F"),
        ({"ansible_ssh_extra_args": "-R 80:localhost:80"}, "ansible_ssh_extra_args", "holds '-R'"),
        ({"ansible_ssh_extra_args": "-C"}, "ansible_ssh_extra_args", "holds '-C'"),
        ({"ansible_ssh_common_args": "-o"}, "ansible_ssh_common_args", "-o is missing its value"),
        ({"ansible_ssh_common_args": "-o 'User=a\nHost *'"}, "ansible_ssh_common_args", "control character"),
        ({"ansible_ssh_common_args": "-o Host=*"}, "ansible_ssh_common_args", "names Host"),
        ({"ansible_ssh_common_args": "-o Match=all"}, "ansible_ssh_common_args", "names Match"),
        ({"ansible_ssh_common_args": "-oInclude=/tmp/x"}, "ansible_ssh_common_args", "names Include"),
        ({"ansible_ssh_common_args": "-o NoValue"}, "ansible_ssh_common_args", "is not Key=Value"),
        ({"ansible_ssh_common_args": "-o 'A=\"unclosed"}, "ansible_ssh_common_args", "cannot be split"),
        ({"ansible_ssh_common_args": "bastion"}, "ansible_ssh_common_args", "holds 'bastion'"),
        ({"ansible_connection": "podman", "ansible_podman_extra_args": "--remote"},
         "ansible_podman_extra_args", "not passed on"),
        ({"ansible_connection": "docker", "ansible_host": "--privileged"}, "ansible_docker_host",
         "not a container name"),
    ],
)
def test_refused_variables_name_the_host_and_the_variable(variables, variable, why):
    with pytest.raises(InventoryError) as raised:
        plan_for("web7", variables)
    message = str(raised.value)
    assert message.startswith(f"Ansible inventory host 'web7': {variable}: ")
    assert why in message


def test_a_become_password_stays_out_of_the_plan_s_repr():
    plan = plan_for("h", {"ansible_become": True, "ansible_become_password": "hunter2"})
    assert "hunter2" not in repr(plan)
