"""host.pip, host.puppet_resource and host.facter: the pip of this test's
own interpreter (read-only questions), canned output for the rest (no
Puppet here, and `pip list -o` asks an index)."""

import os
import shutil
import sys
from importlib import metadata

import pytest

from probe_faces import faced_front  # noqa: F401
from quorvane.probes.pip import Outdated, parse_list, parse_outdated, parse_show_version
from quorvane.probes.puppet import parse_facts, parse_puppet_resource

# -- Pip ------------------------------------------------------------------------------

SHOW = "Name: requests\nVersion: 2.30.0\nSummary: Python HTTP for Humans.\nRequires: idna, urllib3\n"


@pytest.mark.parametrize(
    "parse, output, answer",
    [
        (parse_show_version, SHOW, "2.30.0"),
        (parse_show_version, "Name: x\nSummary: Version: 1\n", ValueError),
        (parse_list, '[{"name": "pip", "version": "23.0.1"}, {"name": "requests", "version": "2.30.0"}]',
         {"pip": "23.0.1", "requests": "2.30.0"}),
        (parse_list, "[]", {}),
        (parse_list, "", ValueError),
        (parse_list, '[{"name": "pip"}]', ValueError),
        (parse_list, '{"pip": "23.0.1"}', ValueError),
        (parse_outdated, '[{"name": "requests", "version": "2.30.0", "latest_version": "2.32.3", '
                         '"latest_filetype": "wheel"}]', {"requests": Outdated("2.30.0", "2.32.3")}),
        (parse_outdated, '[{"name": "requests", "version": "2.30.0"}]', ValueError),
    ],
)
def test_parse_pip_output(parse, output, answer):
    if answer is ValueError:
        with pytest.raises(ValueError):
            parse(output)
    else:
        assert parse(output) == answer


# The pip beside this test's interpreter: its distributions are this test's.
OWN_PIP = os.path.join(os.path.dirname(sys.executable), "pip")


@pytest.mark.skipif(not os.path.exists(OWN_PIP), reason="no pip beside this interpreter")
def test_the_pip_of_this_interpreter(faced_front):
    pip = faced_front.pip(OWN_PIP)
    assert pip.version("pytest") == metadata.version("pytest")
    assert (pip.is_installed("PyTest"), pip.is_installed("qv-no-such-distribution")) == (True, False)
    assert pip.version("qv-no-such-distribution") is None
    assert pip.packages()["pytest"] == metadata.version("pytest")


def test_pip_from_canned_output(faced_front, stub_tools):
    pip = stub_tools("pip", '[{"name": "requests", "version": "2.30.0", "latest_version": "2.32.3"}]')
    assert faced_front.pip().outdated() == {"requests": Outdated("2.30.0", "2.32.3")}
    assert pip.calls == [["list", "-o", "--format=json"]]
    pip.set("", "WARNING: Package(s) not found: nope\n", 1)
    assert faced_front.pip().version("nope") is None


@pytest.mark.parametrize(
    "stdout, stderr, rc, call, message",
    [
        ("", "ERROR: Could not find a version\n", 2, lambda pip: pip.outdated(), "pip list -o failed"),
        ("", "Traceback (most recent call last):\n", 1, lambda pip: pip.packages(), "pip list failed"),
        ("", "", 2, lambda pip: pip.version("requests"), "pip show failed for 'requests'"),
        ("Name: requests\n", "", 0, lambda pip: pip.version("requests"), "pip show printed no Version"),
    ],
)
def test_pip_failures_carry_notes(faced_front, stub_tools, stdout, stderr, rc, call, message):
    stub_tools("pip", stdout, stderr, rc)
    with pytest.raises(OSError) as failed:
        call(faced_front.pip())
    assert str(failed.value) == message
    assert failed.value.__notes__[2] == f"exit status: {rc}"


# -- PuppetResource and Facter ---------------------------------------------------------

RESOURCE = """package { 'openssh-server':
  ensure => '1:9.2p1-2+deb12u3',
  provider => 'apt',
}
package { 'vim':
  ensure => 'purged',
}
"""


@pytest.mark.parametrize(
    "output, state",
    [
        (RESOURCE, {"openssh-server": {"ensure": "1:9.2p1-2+deb12u3", "provider": "apt"}, "vim": {"ensure": "purged"}}),
        ("", {}),
        ("user { 'root':\n  ensure => present,\n}\n", ValueError),
        ("user { 'root':\n  ensure\n}\n", ValueError),
    ],
)
def test_parse_puppet_resource(output, state):
    if state is ValueError:
        with pytest.raises(ValueError):
            parse_puppet_resource(output)
    else:
        assert parse_puppet_resource(output) == state


@pytest.mark.parametrize("output, facts", [('{"virtual": "docker"}', {"virtual": "docker"}), ("[1]", ValueError),
                                           ("virtual => docker", ValueError)])
def test_parse_facts(output, facts):
    if facts is ValueError:
        with pytest.raises(ValueError):
            parse_facts(output)
    else:
        assert parse_facts(output) == facts


def test_puppet_and_facter_from_canned_output(faced_front, stub_tools):
    puppet = stub_tools("puppet", RESOURCE)
    facter = stub_tools("facter", '{"os.distro.codename": "bookworm", "virtual": "docker"}')
    assert faced_front.puppet_resource("package").state()["vim"] == {"ensure": "purged"}
    assert faced_front.puppet_resource("package", "vim").state()["vim"]["ensure"] == "purged"
    assert faced_front.facter().facts("os.distro.codename", "virtual")["virtual"] == "docker"
    assert puppet.calls == [["resource", "package"], ["resource", "package", "vim"]]
    assert facter.calls == [["--json", "--puppet", "os.distro.codename", "virtual"]]
    facter.set("", "facter: command failed\n", 1)
    with pytest.raises(OSError, match="^facter failed"):
        faced_front.facter().facts()


@pytest.mark.skipif(shutil.which("puppet") is not None, reason="puppet is installed here")
def test_without_puppet_the_host_says_so(faced_front):
    with pytest.raises(OSError) as failed:
        faced_front.puppet_resource("package", "vim").state()
    assert "command: puppet resource package vim" in failed.value.__notes__


@pytest.mark.parametrize("call", [lambda host: host.puppet_resource("-x"), lambda host: host.facter().facts("--help"),
                                  lambda host: host.pip("-v"), lambda host: host.pip().version("")])
def test_puppet_and_pip_arguments_are_checked(faced_front, call):
    with pytest.raises(ValueError):
        call(faced_front)
