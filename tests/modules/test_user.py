"""User and AsyncUser on the local host: real accounts through the real `id`
and `getent`, the current user resolved before every call, and stubs where the
host cannot show a case (huge ids, a declared-users file)."""

import grp
import os
import pwd

import pytest
from errors import raises_message

GROUPS_FILE_PATTERN = "/nix/store/[a-z0-9]+-users-groups\\.json"
ACTIVATE = "/run/current-system/activate"
MISSING = "no-such-account-qv"
NO_FIELD = "failed to parse getent field {0} for user: " + MISSING + ": field {0} not found"


def account(name: str) -> dict:
    entry = pwd.getpwnam(name)
    return {
        "exists": True,
        "name": name,
        "uid": entry.pw_uid,
        "gid": entry.pw_gid,
        "group": grp.getgrgid(entry.pw_gid).gr_name,
        "home": entry.pw_dir,
        "shell": entry.pw_shell,
        "is_declared": False,  # no /run/current-system here
    }


def assert_answers(user, expected: dict) -> None:
    for method, value in expected.items():
        assert getattr(user, method)() == value, method
    groups = user.groups()
    assert groups[0] == expected["group"]  # `id -nG` puts the primary group first
    supplementary = os.getgrouplist(expected["name"], expected["gid"])
    assert set(groups) == {grp.getgrgid(gid).gr_name for gid in supplementary}


@pytest.mark.parametrize("name", ["root", "nobody"])
def test_named_accounts(faced_local, name):
    assert_answers(faced_local.user(name), account(name))


@pytest.mark.parametrize("name", [None, "omitted"])
def test_without_a_name_the_current_account_answers(faced_local, name):
    user = faced_local.user() if name == "omitted" else faced_local.user(name)
    assert_answers(user, account(pwd.getpwuid(os.getuid()).pw_name))


@pytest.mark.parametrize(
    "method, answer",
    [
        ("exists", False),
        ("name", MISSING),
        ("uid", OSError("failed to parse uid: cannot parse integer from empty string")),
        ("gid", OSError("failed to parse gid: cannot parse integer from empty string")),
        ("group", OSError(f"id failed for '{MISSING}': id: ")),
        ("groups", OSError(f"id failed for '{MISSING}': id: ")),
        ("home", OSError(NO_FIELD.format(5))),
        ("shell", OSError(NO_FIELD.format(6))),
        ("is_declared", False),
    ],
)
def test_an_account_that_does_not_exist(faced_local, method, answer):
    user = faced_local.user(MISSING)
    if isinstance(answer, Exception):
        with pytest.raises(OSError) as info:
            getattr(user, method)()
        assert type(info.value) is OSError
        assert str(info.value).startswith(answer.args[0])
    else:
        assert getattr(user, method)() == answer


# Each method's own command, with the stub `id` answering "42" to everything:
# so "42" is the resolved name, and its place in the second command shows that
# the resolution ran first.
@pytest.mark.parametrize(
    "method, answer, id_calls, getent_calls",
    [
        ("name", "42", [["-nu"]], []),
        ("exists", True, [["-nu"], ["42"]], []),
        ("uid", 42, [["-nu"], ["-u", "42"]], []),
        ("gid", 42, [["-nu"], ["-g", "42"]], []),
        ("group", "42", [["-nu"], ["-ng", "42"]], []),
        ("groups", ["42"], [["-nu"], ["-nG", "42"]], []),
        ("home", "/home/q", [["-nu"]], [["passwd", "42"]]),
        ("shell", "", [["-nu"]], [["passwd", "42"]]),
    ],
)
def test_the_current_account_is_resolved_before_every_command(
    faced_local, stub_tools, method, answer, id_calls, getent_calls
):
    id_stub = stub_tools("id", "42\n")
    getent_stub = stub_tools("getent", "42:x:42:42::/home/q:\n")
    assert getattr(faced_local.user(), method)() == answer
    assert id_stub.calls == id_calls
    assert getent_stub.calls == getent_calls


def test_a_named_account_runs_only_its_own_command(faced_local, stub_tools):
    id_stub = stub_tools("id", "7\n")
    user = faced_local.user("alice")
    assert user.name() == "alice"
    assert id_stub.calls == []
    assert user.gid() == 7
    assert id_stub.calls == [["-g", "alice"]]


def test_a_failed_resolution_runs_nothing_more(faced_local, stub_tools, monkeypatch):
    getent_stub = stub_tools("getent", "root:x:0:0::/root:/bin/sh\n")
    monkeypatch.setenv("PATH", str(stub_tools.bin))  # no `id` at all
    with raises_message(OSError, rf"^{os.strerror(2)} \(os error 2\)$"):
        faced_local.user().home()
    assert getent_stub.calls == []


@pytest.mark.parametrize(
    "printed, method, answer",
    [
        ("2147483647", "uid", 2147483647),
        ("4294967294", "uid", "failed to parse uid: number too large to fit in target type"),
        ("2147483648", "gid", "failed to parse gid: number too large to fit in target type"),
        ("-2147483649", "gid", "failed to parse gid: number too small to fit in target type"),
        ("+7", "gid", 7),
        ("10x", "uid", "failed to parse uid: invalid digit found in string"),
    ],
)
def test_ids_are_signed_32_bit(faced_local, stub_tools, printed, method, answer):
    stub_tools("id", printed + "\n")
    user = faced_local.user("big")
    if isinstance(answer, str):
        with raises_message(OSError, f"^{answer}$"):
            getattr(user, method)()
    else:
        assert getattr(user, method)() == answer


# As NixOS writes it: compact JSON, no blank after a colon.
COMPACT = (
    '{"groups":[{"gid":1,"members":["alice"],"name":"wheel"}],'
    '"users":[{"name":"alice","uid":1000}]}'
)


@pytest.mark.parametrize(
    "content, name, declared",
    [
        (COMPACT, "alice", True),
        (COMPACT, "wheel", True),  # a plain substring test: groups count too
        (COMPACT, "ali", False),
        (COMPACT, "bob", False),
        (COMPACT, "", False),
        ('{"users": [{"name": "alice"}]}', "alice", False),  # only the compact form is read
    ],
)
def test_is_declared_reads_the_file_the_activation_script_names(
    faced_local, stub_tools, tmp_path, content, name, declared
):
    declared_users = tmp_path / "users-groups.json"
    declared_users.write_text(content)
    grep = stub_tools("grep", f"{declared_users}\n")
    assert faced_local.user(name).is_declared() is declared
    assert grep.calls == [["-oP", GROUPS_FILE_PATTERN, ACTIVATE]]


@pytest.mark.parametrize(
    "printed, rc",
    [
        ("", 1),  # no match in the script
        ("", 2),  # no script
        ("\n", 0),
        ("/nix/store/missing-users-groups.json\n", 0),  # `cat` fails
    ],
)
def test_is_declared_without_a_declared_users_file(faced_local, stub_tools, printed, rc):
    stub_tools("grep", printed, rc=rc)
    assert faced_local.user("root").is_declared() is False


def test_is_declared_without_an_activation_script(faced_local):
    assert not os.path.exists(ACTIVATE)
    assert faced_local.user("root").is_declared() is False


@pytest.mark.parametrize(
    "name, blocking, awaitable",
    [
        (None, "<User (current)>", "<AsyncUser (current)>"),
        ("root", "<User root>", "<AsyncUser root>"),
        ("", "<User >", "<AsyncUser >"),
        ("a b'c", "<User a b'c>", "<AsyncUser a b'c>"),
    ],
)
def test_repr_runs_nothing(local_host, stub_tools, name, blocking, awaitable):
    id_stub = stub_tools("id")
    assert repr(local_host.user(name)) == blocking
    assert repr(local_host.a.user(name)) == awaitable
    assert id_stub.calls == []


@pytest.mark.parametrize("face", ["blocking", "awaitable"])
@pytest.mark.parametrize(
    "args, kwargs, message, note",
    [
        ((1,), {}, "'int' object is not an instance of 'str'", "while processing 'name'"),
        ((b"root",), {}, "'bytes' object is not an instance of 'str'", "while processing 'name'"),
        (("a", "b"), {}, "{}.user() takes from 0 to 1 positional arguments but 2 were given", None),
        ((), {"user": "a"}, "{}.user() got an unexpected keyword argument 'user'", None),
    ],
)
def test_factory_argument_errors(local_host, face, args, kwargs, message, note):
    host = local_host if face == "blocking" else local_host.a
    with pytest.raises(TypeError) as info:
        host.user(*args, **kwargs)
    assert str(info.value) == message.format(type(host).__name__)
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)


def test_factory_takes_the_name_by_keyword(local_host):
    assert repr(local_host.user(name="root")) == "<User root>"
    assert repr(local_host.a.user(name=None)) == "<AsyncUser (current)>"
