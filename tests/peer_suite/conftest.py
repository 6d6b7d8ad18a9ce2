"""Adapter conftest for the peer's own suite (/work/shared/peer-suite):
pytest-testinfra's test_modules.py and test_backends.py, unmodified, with
`host` being quorvane.testinfra's Host instead of testinfra's.

    PEER_CONFTEST=$PWD/tests/peer_suite/conftest.py PEER_PYTHON=$PWD/.venv/bin/python \
        /work/shared/peer-suite/run.sh

run.sh copies this file beside the tests as conftest.py; the containers,
markers, parametrisation and `docker_image` come from the default harness
(`peer_harness`). Specs map to containers as the harness maps them for
testinfra: docker:// reaches the container through podman exec (reported
as "docker"), ssh-like specs through the container's own sshd behind a
ProxyCommand, ansible:// through the harness's own inventory and ansible.cfg
(the same sshd, a vaulted host_vars file), read by quorvane's Ansible
backend; host.ansible(...) runs Ansible's modules through that inventory."""

import os
import time

import pytest
from peer_harness import (  # noqa: F401  (fixtures and hooks are found by name)
    _peer_containers_function,
    _peer_containers_session,
    collect_ignore,
    docker_image,
    pytest_configure,
    pytest_generate_tests,
)
from peer_harness import BUILT_IMAGES, _ansible_config, _ssh_config, container_for
from testinfra.backend import parse_hostspec

from quorvane.testinfra import Host
from quorvane.testinfra._spec import parse_target
from quorvane.testinfra.backend import AnsibleBackend, DockerBackend, ParamikoBackend, SafeSshBackend, SshBackend

_SSH = {"ssh": SshBackend, "safe-ssh": SafeSshBackend, "paramiko": ParamikoBackend}


class _PeerDocker(DockerBackend):
    """A podman container reported as docker://IMAGE, as the harness
    reports testinfra's."""


def _sudo_options(kw):
    return {key: kw[key] for key in ("sudo", "sudo_user") if key in kw}


@pytest.fixture
def host(request, tmp_path_factory):
    image, kw = parse_hostspec(request.param)
    target = parse_target(image)
    if target.name not in BUILT_IMAGES:
        pytest.skip(f"image {target.name} is not built by this harness")
    connection = kw["connection"]
    container = container_for(request, target.name)
    user = target.user or "root"
    if connection == "docker":
        backend = _PeerDocker(image, connection=f"podman://{user}@{container.name}", **_sudo_options(kw))
        backend.hostname = image
    elif connection == "ansible":
        tmpdir = str(tmp_path_factory.mktemp("hostconf"))
        key, _ = _ssh_config(tmpdir, container, target.name)
        _ansible_config(tmpdir, target.name, user, container, key)
        os.environ["ANSIBLE_CONFIG"] = os.path.join(tmpdir, "ansible.cfg")
        _wait_for_sshd(container.name)
        backend = AnsibleBackend(target.name, ansible_inventory=os.path.join(tmpdir, "inventory"),
                                 force_ansible=kw.get("force_ansible", False), **_sudo_options(kw))
        backend.hostname = image
    elif connection in _SSH:
        key, ssh_config = _ssh_config(str(tmp_path_factory.mktemp("hostconf")), container, target.name)
        _wait_for_sshd(container.name)
        backend = _SSH[connection](f"{user}@{target.name}", ssh_config=ssh_config, **_sudo_options(kw))
        backend.hostname = image
    else:
        pytest.skip(f"connection {connection} is not supported by this harness")
    return Host(backend)


def _wait_for_sshd(container_name):
    service = Host(DockerBackend(container_name, connection=f"podman://{container_name}")).service("ssh")
    deadline = time.monotonic() + 30
    while not service.is_running:
        if time.monotonic() > deadline:
            raise RuntimeError("ssh is not running in the container")
        time.sleep(0.5)
