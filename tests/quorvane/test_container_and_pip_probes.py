"""host.container, host.containers and host.pip_package: Docker and Podman
through canned output, the real podman with the suite's test container (and
the real docker client, which finds no daemon here); Python
distributions of this test's own interpreter, locally and over SSH on both
faces."""

import os
import shutil
import subprocess
import sys
from importlib import metadata

import pytest

from quorvane.probes.container import filter_words, parse_inspect, parse_names
from quorvane.probes.pip_package import parse_version
from probe_faces import faced, faced_front  # noqa: F401

# -- Container --------------------------------------------------------------------

RUNNING = '[{"Id":"4f2a","State":{"Status":"running","Running":true},"Config":{"Image":"nginx:1.25"}}]\n'
EXITED = '[{"Id":"4f2a","State":{"Status":"exited","Running":false},"Config":{"Image":"localhost/app:dev"}}]\n'


@pytest.mark.parametrize(
    "output, answer",
    [
        (RUNNING, {"Status": "running", "Running": True}),
        ("[]", ValueError),
        ("not json", ValueError),
        ('[{"Id":"4f2a"}]', ValueError),
        ('{"State":{},"Config":{}}', ValueError),
    ],
)
def test_parse_inspect(output, answer):
    if answer is ValueError:
        with pytest.raises(ValueError):
            parse_inspect(output)
    else:
        assert parse_inspect(output)["State"] == answer


@pytest.mark.parametrize(
    "engine, stdout, stderr, rc, answers",
    [
        ("docker", RUNNING, "", 0, (True, True, "nginx:1.25")),
        ("podman", EXITED, "", 0, (True, False, "localhost/app:dev")),
        ("docker", "[]\n", "Error: No such container: web\n", 1, (False, False, None)),
        ("docker", "[]\n", "Error: No such object: web\n", 1, (False, False, None)),
        ("podman", "[]\n", "Error: no such container web\n", 125, (False, False, None)),
    ],
)
def test_containers_from_canned_output(faced_front, stub_tools, engine, stdout, stderr, rc, answers):
    tool = stub_tools(engine, stdout, stderr, rc)
    container = faced_front.container("web", engine)
    assert (container.exists(), container.is_running(), container.image()) == answers
    assert tool.calls == [["container", "inspect", "web"]] * 3


@pytest.mark.parametrize(
    "stdout, stderr, rc, message",
    [
        ("", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n", 1,
         "docker container inspect failed for 'web'"),
        ("[{}]", "", 0, "docker printed a container without State or Config for 'web'"),
    ],
)
def test_container_failures_carry_notes(faced_front, stub_tools, stdout, stderr, rc, message):
    stub_tools("docker", stdout, stderr, rc)
    with pytest.raises(OSError) as failed:
        faced_front.container("web").is_running()
    assert str(failed.value) == message
    assert failed.value.__notes__[:3] == ["host: local://", "command: docker container inspect web",
                                          f"exit status: {rc}"]


@pytest.mark.skipif(shutil.which("docker") is None, reason="no docker client here")
def test_the_real_docker_client_without_a_daemon(faced):
    with pytest.raises(OSError) as failed:
        faced.container("web").exists()
    assert failed.value.__notes__[1] == "command: docker container inspect web"
    assert "daemon" in failed.value.__notes__[-1]


@pytest.mark.parametrize(
    "args, error", [(("-f",), ValueError), (("web", "lxc"), ValueError), (("",), ValueError), ((None,), TypeError)]
)
def test_container_arguments_are_checked(faced_front, args, error):
    with pytest.raises(error):
        faced_front.container(*args)


def test_inspect_is_everything_and_needs_the_container(faced_front, stub_tools):
    docker = stub_tools("docker", RUNNING)
    assert faced_front.container("web").inspect()["Id"] == "4f2a"
    docker.set("[]\n", "Error: No such container: web\n", 1)
    with pytest.raises(OSError) as failed:
        faced_front.container("web").inspect()
    assert str(failed.value) == "docker container inspect failed for 'web'"
    assert failed.value.__notes__[-1] == "stderr: Error: No such container: web"


@pytest.mark.parametrize(
    "filters, words",
    [({}, []), ({"status": "running"}, ["--filter", "status=running"]),
     ({"label": ["a=1", "b"], "name": "web"}, ["--filter", "label=a=1", "--filter", "label=b", "--filter", "name=web"]),
     ({"name": ()}, [])],
)
def test_filter_words(filters, words):
    assert filter_words(filters) == words


@pytest.mark.parametrize("output, names", [("web\ndb\n", ["web", "db"]), ("", []), ("web,web-alias\n", ["web,web-alias"])])
def test_parse_names(output, names):
    assert parse_names(output) == names


def test_container_names_from_canned_output(faced_front, stub_tools):
    docker = stub_tools("docker", "web\n")
    assert faced_front.containers().names({"status": ["running", "paused"]}) == ["web"]
    assert docker.calls == [["ps", "--all", "--format", "{{.Names}}", "--filter", "status=running",
                             "--filter", "status=paused"]]
    docker.set("", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.\n", 1)
    with pytest.raises(OSError, match="^docker ps failed"):
        faced_front.containers().names()


def test_the_real_podman_lists_and_inspects_the_test_container(faced_front, container):
    # Filtered by name: other containers of this machine are none of ours.
    assert faced_front.containers("podman").names({"name": f"^{container.name}$"}) == [container.name]
    shown = faced_front.container(container.name, "podman").inspect()
    assert (shown["Name"].lstrip("/"), shown["State"]["Running"]) == (container.name, True)
    assert faced_front.containers("podman").names({"name": "^qv-no-such-container$"}) == []
    with pytest.raises(OSError, match="^podman container inspect failed for 'qv-no-such-container'"):
        faced_front.container("qv-no-such-container", "podman").inspect()


@pytest.mark.parametrize("call, error", [(lambda host: host.containers("lxc"), ValueError),
                                         (lambda host: host.containers().names({"-x": "1"}), ValueError)])
def test_containers_arguments_are_checked(faced_front, call, error):
    with pytest.raises(error):
        call(faced_front)


# -- PipPackage -------------------------------------------------------------------


@pytest.mark.parametrize(
    "output, answer",
    [('"8.3.2"\n', "8.3.2"), ("null\n", None), ("", ValueError), ("8.3\n", ValueError), ('{"v": 1}', ValueError)],
)
def test_parse_version(output, answer):
    if answer is ValueError:
        with pytest.raises(ValueError):
            parse_version(output)
    else:
        assert parse_version(output) == answer


# An interpreter both the local host and the test sshd (whose namespace hides
# the home directory, and this test's own virtualenv with it) can run.
SYSTEM_PYTHON = "/usr/bin/python3"


def system_python_version(name: str) -> str | None:
    """What the interpreter, run directly, says of `name`."""
    code = "import sys\nfrom importlib import metadata\ntry: print(metadata.version(sys.argv[1]))\n" \
           "except metadata.PackageNotFoundError: pass"
    answer = subprocess.run([SYSTEM_PYTHON, "-c", code, name], capture_output=True, text=True, check=True)
    return answer.stdout.strip() or None


@pytest.mark.skipif(not os.path.exists(SYSTEM_PYTHON), reason=f"no {SYSTEM_PYTHON} here")
@pytest.mark.parametrize(
    "name, same_as",
    [
        ("pip", "pip"),
        ("PIP", "pip"),  # names match as pip matches them
        ("setuptools", "setuptools"),
        ("qv-no-such-distribution", None),
        ("x'); print('injected", None),  # the name is an argument, never code
        ("sys", None),
    ],
)
def test_distributions_of_the_system_interpreter(faced, name, same_as):
    version = system_python_version(same_as) if same_as else None
    assert same_as is None or version, f"{SYSTEM_PYTHON} has no {same_as}"
    package = faced.pip_package(name, python=SYSTEM_PYTHON)
    assert (package.is_installed(), package.version()) == (version is not None, version)


@pytest.mark.parametrize("name, same_as", [("pytest_asyncio", "pytest-asyncio"), ("PyTest", "pytest")])
def test_distributions_of_this_tests_interpreter(faced_front, name, same_as):
    assert faced_front.pip_package(name, python=sys.executable).version() == metadata.version(same_as)


def test_the_default_interpreter_is_python3_on_path(faced):
    assert faced.pip_package("pip").is_installed() is True


def test_a_missing_interpreter_is_the_native_missing_program_error(faced_front):
    with pytest.raises(OSError) as failed:
        faced_front.pip_package("pip", python="qv-no-such-python").version()
    assert failed.value.__notes__[0] == "host: local://"
    assert failed.value.__notes__[1].startswith("command: qv-no-such-python -c ")


def test_a_failing_interpreter_carries_notes(faced_front, stub_tools):
    stub_tools("python3", "", "Traceback (most recent call last):\nImportError: No module named importlib\n", rc=1)
    with pytest.raises(OSError) as failed:
        faced_front.pip_package("pip").version()
    assert str(failed.value) == "python3 could not look up 'pip'"
    assert failed.value.__notes__[2:] == ["exit status: 1", "stderr: Traceback (most recent call last):\n"
                                          "ImportError: No module named importlib"]


@pytest.mark.parametrize("args", [("-e",), ("pip", "-c"), ("pip", "")])
def test_pip_arguments_are_checked(faced_front, args):
    with pytest.raises(ValueError):
        faced_front.pip_package(*args)
