"""host.block_device, host.iptables_rules, host.supervisor and
host.supervisor_program: the real blockdev and iptables of this machine on
both faces where they can answer, canned output for the rest."""

import subprocess

import pytest

from probe_faces import faced_front  # noqa: F401
from quorvane.probe import _FACTS
from quorvane.probes.block_device import BlockDeviceReport, parse_report
from quorvane.probes.iptables import parse_rules, parse_version
from quorvane.probes.supervisor import ProgramStatus, parse_status, parse_status_line

HEADER = "RO    RA   SSZ   BSZ        StartSec            Size   Device\n"

# -- BlockDevice ------------------------------------------------------------------


@pytest.mark.parametrize(
    "output, report",
    [
        (HEADER + "rw   256   512  4096               0     21474836480   /dev/sda\n",
         BlockDeviceReport(True, 256, 512, 4096, 0, 21474836480, "/dev/sda")),
        (HEADER + "ro   128  4096  4096            2048       1048576   /dev/sr0 x\n",
         BlockDeviceReport(False, 128, 4096, 4096, 2048, 1048576, "/dev/sr0 x")),
        (HEADER, ValueError),  # blockdev could not open the device
        ("", ValueError),
        ("RO RA SSZ BSZ StartSec Size\nrw 256 512 4096 0 1\n", ValueError),
        (HEADER + "rx   256   512  4096  0  1  /dev/sda\n", ValueError),
        (HEADER + "rw   256   512  4096  0  big  /dev/sda\n", ValueError),
        (HEADER + "rw   256   512  4096  0  1\n", ValueError),
    ],
)
def test_parse_report(output, report):
    if report is ValueError:
        with pytest.raises(ValueError):
            parse_report(output)
    else:
        assert parse_report(output) == report


def test_a_partition_from_canned_output(faced_front, stub_tools):
    blockdev = stub_tools("blockdev", HEADER + "rw   256   512  4096  2048  1073741824  /dev/vda1\n")
    device = faced_front.block_device("/dev/vda1")
    assert (device.size(), device.is_writable(), device.is_partition()) == (1073741824, True, True)
    assert blockdev.calls == [["--report", "/dev/vda1"]] * 3


def test_the_real_blockdev_on_what_is_no_block_device(faced_front):
    # blockdev exits 0 after the header when the ioctl fails: still an error.
    with pytest.raises(OSError) as failed:
        faced_front.block_device("/dev/null").size()
    assert str(failed.value) == "blockdev printed no device"
    assert failed.value.__notes__[1:3] == ["command: blockdev --report /dev/null", "exit status: 0"]


def test_blockdev_failing_carries_notes(faced_front, stub_tools):
    stub_tools("blockdev", "", "blockdev: cannot open /dev/sdz: No such file or directory\n", 1)
    with pytest.raises(OSError) as failed:
        faced_front.block_device("/dev/sdz").report()
    assert str(failed.value) == "blockdev could not report on '/dev/sdz'"
    assert failed.value.__notes__[3] == "stderr: blockdev: cannot open /dev/sdz: No such file or directory"


# -- IptablesRules ------------------------------------------------------------------


@pytest.mark.parametrize(
    "output, version",
    [("iptables v1.8.9 (nf_tables)\n", (1, 8, 9)), ("ip6tables v1.4.21\n", (1, 4, 21)),
     ("iptables v1.6\n", (1, 6)), ("iptables: command not found\n", ValueError)],
)
def test_parse_version(output, version):
    if version is ValueError:
        with pytest.raises(ValueError):
            parse_version(output)
    else:
        assert parse_version(output) == version


def test_parse_rules():
    assert parse_rules("-P INPUT ACCEPT\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n\n") == [
        "-P INPUT ACCEPT", "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT"]


def _iptables_answers():
    try:
        return subprocess.run(["iptables", "-S"], capture_output=True).returncode == 0
    except OSError:
        return False


@pytest.mark.skipif(not _iptables_answers(), reason="iptables cannot list rules here (not root, or no netfilter)")
@pytest.mark.parametrize("version", [4, 6])
def test_the_real_rules_of_this_machine(faced_front, version):
    rules = faced_front.iptables_rules(version=version)
    assert rules.waits_for_lock() is True
    assert rules.rules()[0].startswith("-P INPUT ")
    assert faced_front.iptables_rules("filter", "OUTPUT", version).rules()[0].startswith("-P OUTPUT ")
    with pytest.raises(OSError, match="could not list table 'qvnosuch'"):
        faced_front.iptables_rules("qvnosuch", version=version).rules()


@pytest.mark.parametrize(
    "release, table, chain, version, words",
    [
        ("iptables v1.8.9", "nat", "PREROUTING", 4, ["-w", "90", "-t", "nat", "-S", "PREROUTING"]),
        ("ip6tables v1.8.9", "filter", None, 6, ["-w", "90", "-t", "filter", "-S"]),
        ("iptables v1.4.21", "filter", "INPUT", 4, ["-t", "filter", "-S", "INPUT"]),  # no -w before 1.6
    ],
)
def test_the_command_follows_table_chain_and_release(faced_front, stub_tools, release, table, chain, version, words):
    tool = stub_tools("ip6tables" if version == 6 else "iptables", release + "\n")
    # Whether -w is taken is remembered per host: forget what an earlier
    # test (or the real iptables) taught it.
    _FACTS.pop(faced_front.host.connection, None)
    faced_front.iptables_rules(table, chain, version).rules()
    assert tool.calls == [["--version"], words]
    _FACTS.pop(faced_front.host.connection, None)


@pytest.mark.parametrize("args, error", [((), None), (("filter", None, 5), ValueError), (("-t",), ValueError),
                                         (("filter", ""), ValueError)])
def test_iptables_arguments_are_checked(faced_front, args, error):
    if error is None:
        faced_front.iptables_rules(*args)
    else:
        with pytest.raises(error):
            faced_front.iptables_rules(*args)


# -- Supervisor ----------------------------------------------------------------------

STATUS = (
    "tail                             RUNNING   pid 123, uptime 0:01:02\n"
    "web:web_00                       STOPPED   Dec 14 03:00 AM\n"
    "cron                             FATAL     Exited too quickly (process log may have details)\n"
)


@pytest.mark.parametrize(
    "output, statuses",
    [
        (STATUS, [ProgramStatus("tail", "RUNNING", 123), ProgramStatus("web:web_00", "STOPPED", None),
                  ProgramStatus("cron", "FATAL", None)]),
        ("", []),
        ("tail: ERROR (no such process)\n", ValueError),
        ("unix:///var/run/supervisor.sock no such file\n", ValueError),
        ("tail RUNNING\n", ValueError),
        ("tail RUNNING pid x, uptime 0:00:01\n", ValueError),
    ],
)
def test_parse_status(output, statuses):
    if statuses is ValueError:
        with pytest.raises(ValueError):
            parse_status(output)
    else:
        assert parse_status(output) == statuses


def test_one_line_is_one_program():
    assert parse_status_line("tail  STARTING\n") == ProgramStatus("tail", "STARTING", None)
    with pytest.raises(ValueError):
        parse_status_line("")


@pytest.mark.parametrize(
    "conf, words",
    [(None, ["status", "tail"]), ("/etc/supervisor/supervisord.conf", ["-c", "/etc/supervisor/supervisord.conf",
                                                                        "status", "tail"])],
)
def test_a_program_from_canned_output(faced_front, stub_tools, conf, words):
    ctl = stub_tools("supervisorctl", STATUS.splitlines()[0] + "\n")
    program = faced_front.supervisor_program("tail", conf=conf)
    assert (program.state(), program.is_running(), program.pid()) == ("RUNNING", True, 123)
    ctl.set(STATUS.splitlines()[1] + "\n", rc=3)  # 3: not running, still an answer
    assert (program.state(), program.is_running(), program.pid()) == ("STOPPED", False, None)
    assert ctl.calls == [words] * 3


def test_every_program_from_canned_output(faced_front, stub_tools):
    ctl = stub_tools("supervisorctl", STATUS, rc=3)
    programs = faced_front.supervisor(supervisorctl="supervisorctl").programs()
    assert [(p.name, p.state) for p in programs] == [("tail", "RUNNING"), ("web:web_00", "STOPPED"), ("cron", "FATAL")]
    assert ctl.calls == [["status"]]


@pytest.mark.parametrize(
    "stdout, rc, message",
    [("tail: ERROR (no such process)\n", 4, "supervisorctl could not get a status: is supervisord running?"),
     ("unix:///var/run/supervisor.sock no such file\n", 0, "supervisorctl printed no program status: "
                                                           "'unix:///var/run/supervisor.sock no such file'")],
)
def test_supervisor_failures_carry_notes(faced_front, stub_tools, stdout, rc, message):
    stub_tools("supervisorctl", stdout, "", rc)
    with pytest.raises(OSError) as failed:
        faced_front.supervisor_program("tail").state()
    assert str(failed.value) == message
    assert failed.value.__notes__[:3] == ["host: local://", "command: supervisorctl status tail", f"exit status: {rc}"]


def test_without_supervisorctl_the_host_says_so(faced_front):
    with pytest.raises(OSError) as failed:
        faced_front.supervisor(supervisorctl="/nonexistent/supervisorctl").programs()
    assert "command: /nonexistent/supervisorctl status" in failed.value.__notes__
