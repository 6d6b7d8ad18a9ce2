"""Service and AsyncService on the local host, whose systemd does not run:
stub `systemctl`, `systemd-analyze` and `readlink` print what each case needs
and record the command lines the probe sent."""

import pytest

STORE_UNIT = "/nix/store/8jzyzqmn4nvpkjb6y9qnfg7xdk2w5fjb-unit-sshd.service/sshd.service"


@pytest.mark.parametrize(
    "printed, rc, running",
    [("active\n", 0, True), ("inactive\n", 3, False), ("", 0, True), ("active\n", 4, False)],
)
def test_is_running_reads_only_the_exit_status(faced_local, stub_tools, printed, rc, running):
    systemctl = stub_tools("systemctl", printed, rc=rc)
    assert faced_local.service("sshd").is_running() is running
    assert systemctl.calls == [["is-active", "sshd"]]


@pytest.mark.parametrize(
    "printed, rc, path",
    [
        (STORE_UNIT + "\n", 0, STORE_UNIT),
        (STORE_UNIT, 1, None),  # the status decides before the output is read
        ("/etc/systemd/system/sshd.service\n", 0, None),
        ("/nix/store/\n", 0, "/nix/store/"),
        ("/nix/store\n", 0, None),  # shorter than the prefix
        ("/nix/storex/a\n", 0, None),
        ("", 0, None),
    ],
)
def test_store_path_and_is_managed(faced_local, stub_tools, printed, rc, path):
    readlink = stub_tools("readlink", printed, rc=rc)
    service = faced_local.service("sshd")
    assert service.store_path() == path
    assert service.is_managed() is (path is not None)
    assert readlink.calls == [["-f", "/etc/systemd/system/sshd.service"]] * 2


@pytest.mark.parametrize(
    "name, unit_file",
    [
        ("sshd", "/etc/systemd/system/sshd.service"),
        ("sshd.service", "/etc/systemd/system/sshd.service.service"),
        ("getty@tty1", "/etc/systemd/system/getty@tty1.service"),
        ("", "/etc/systemd/system/.service"),
    ],
)
def test_the_unit_file_always_gets_the_service_suffix(faced_local, stub_tools, name, unit_file):
    readlink = stub_tools("readlink", STORE_UNIT)
    faced_local.service(name).store_path()
    assert readlink.calls == [["-f", unit_file]]


def test_without_a_unit_file_nothing_is_managed(faced_local):
    # The real `readlink -f`: with no such link the path stays outside the store.
    service = faced_local.service("sshd.service")
    assert service.store_path() is None
    assert service.is_managed() is False


@pytest.mark.parametrize(
    "printed, rc, status",
    [
        ("enabled\n", 0, "enabled"),
        ("", 1, ""),
        ("  masked \n", 0, "masked"),
        ("static", 4, "static"),  # the status is not consulted
    ],
)
def test_enablement_status_is_the_trimmed_output(faced_local, stub_tools, printed, rc, status):
    systemctl = stub_tools("systemctl", printed, rc=rc)
    assert faced_local.service("nginx").enablement_status() == status
    assert systemctl.calls == [["show", "nginx", "-p", "UnitFileState", "--value"]]


LISTING = """\
UNIT FILE                                  STATE           PRESET
proc-sys-fs-binfmt_misc.automount          static          -
sshd.service                               enabled         enabled
sshd@.service                              static          -
systemd-tmpfiles-clean.timer               static          -
user@.service                              static          -\r

5 unit files listed.
"""


@pytest.mark.parametrize(
    "name, exists",
    [
        ("sshd", True),
        ("sshd.service", True),
        ("sshd@", True),
        ("sshd@.service", True),
        ("systemd-tmpfiles-clean.timer", True),
        ("user@.service", True),  # a "\r" before the line feed is no part of the line
        ("proc-sys-fs-binfmt_misc.automount", True),
        # Never a different unit: neither a prefix of a name nor a prefix with a dot.
        ("ssh", False),
        ("sshd.", False),
        ("sshd.socket", False),
        ("systemd-tmpfiles-clean", False),
        ("proc-sys-fs-binfmt_misc", False),
        ("", False),
        # Only the first field of a line names a unit.
        ("enabled", False),
        ("static", False),
    ],
)
def test_exists_wants_the_whole_unit_name(faced_local, stub_tools, name, exists):
    systemctl = stub_tools("systemctl", LISTING)
    assert faced_local.service(name).exists() is exists
    assert systemctl.calls == [["list-unit-files", "--no-pager"]]


@pytest.mark.parametrize("printed, rc", [(LISTING, 1), ("", 0)])
def test_exists_judges_only_the_listing(faced_local, stub_tools, printed, rc):
    stub_tools("systemctl", printed, rc=rc)
    assert faced_local.service("sshd").exists() is bool(printed)


@pytest.mark.parametrize(
    "name, unit",
    [
        ("sshd", "sshd.service"),
        ("sshd.service", "sshd.service"),
        ("sshd.socket", "sshd.socket"),
        ("a.b", "a.b"),
        ("trailing.", "trailing."),
        ("", ".service"),
    ],
)
def test_is_valid_verifies_the_unit_the_name_stands_for(faced_local, stub_tools, name, unit):
    analyze = stub_tools("systemd-analyze")
    assert faced_local.service(name).is_valid() is True
    assert analyze.calls == [["verify", unit]]


@pytest.mark.parametrize(
    "stdout, stderr, rc, valid",
    [
        ("", "", 0, True),
        ("", "", 1, True),  # the status is not consulted
        ("", "sshd.service:3: Unknown key name 'Foo' in section 'Service', ignoring.\n", 0, False),
        ("\n", "", 0, False),  # white space is output too
        ("", " ", 0, False),
    ],
)
def test_is_valid_means_verify_said_nothing(faced_local, stub_tools, stdout, stderr, rc, valid):
    stub_tools("systemd-analyze", stdout, stderr, rc)
    assert faced_local.service("sshd").is_valid() is valid


@pytest.mark.parametrize(
    "printed, rc, properties",
    [
        (
            "Id=sshd.service\nDescription=SSH Daemon\nExecStart={ path=/bin/sshd ; argv[]=x }\n"
            "ExecReload=\nNoEquals\n=anonymous\nId=sshd.service2\r\n",
            0,
            {
                "Id": "sshd.service2",  # a later line wins
                "Description": "SSH Daemon",
                "ExecStart": "{ path=/bin/sshd ; argv[]=x }",
                "": "anonymous",
            },
        ),
        ("LoadState=not-found\nActiveState=inactive\n", 1, {"LoadState": "not-found",
                                                            "ActiveState": "inactive"}),
        (b"Description=caf\xff\xfe\n", 0, {"Description": "caf\ufffd\ufffd"}),
        ("", 0, {}),
    ],
)
def test_properties(faced_local, stub_tools, printed, rc, properties):
    systemctl = stub_tools("systemctl", printed, rc=rc)
    assert faced_local.service("sshd").properties() == properties
    assert systemctl.calls == [["show", "sshd"]]


@pytest.mark.parametrize(
    "name, blocking, awaitable",
    [
        ("sshd", "<Service sshd>", "<AsyncService sshd>"),
        ("", "<Service >", "<AsyncService >"),
        ("a 'b'.service", "<Service a 'b'.service>", "<AsyncService a 'b'.service>"),
    ],
)
def test_repr_is_the_name_as_given(local_host, name, blocking, awaitable):
    assert repr(local_host.service(name)) == blocking
    assert repr(local_host.a.service(name)) == awaitable


@pytest.mark.parametrize("face", ["blocking", "awaitable"])
@pytest.mark.parametrize(
    "args, kwargs, message, note",
    [
        ((), {}, "{}.service() missing 1 required positional argument: 'name'", None),
        ((None,), {}, "'None' is not an instance of 'str'", "while processing 'name'"),
        ((1,), {}, "'int' object is not an instance of 'str'", "while processing 'name'"),
        ((), {"unit": "x"}, "{}.service() got an unexpected keyword argument 'unit'", None),
    ],
)
def test_factory_argument_errors(local_host, face, args, kwargs, message, note):
    host = local_host if face == "blocking" else local_host.a
    with pytest.raises(TypeError) as info:
        host.service(*args, **kwargs)
    assert str(info.value) == message.format(type(host).__name__)
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)
