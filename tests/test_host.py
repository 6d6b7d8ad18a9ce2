"""Opening hosts: the connection-string grammar, the host cache and `a`."""

import pytest

import _quorvane

Host = _quorvane.Host


@pytest.mark.parametrize(
    "text, message",
    [
        ("ssh://", "bad URI: empty hostname"),
        ("ssh://user@", "bad URI: empty hostname"),
        ("ssh://:x", "bad URI: invalid port: x"),
        ("ssh://host:", "bad URI: invalid port: "),
        ("ssh://host:65536", "bad URI: invalid port: 65536"),
        ("ssh://host:-1", "bad URI: invalid port: -1"),
        ("ssh://host:+", "bad URI: invalid port: +"),
        ("ssh://-V", "bad URI: hostname starts with '-': -V"),
        ("ssh://u@-oProxyCommand=touch x", "bad URI: hostname starts with '-': -oProxyCommand=touch x"),
        ("SSH://host", "bad URI: unknown scheme in connection string: SSH://host"),
        ("local://x", "bad URI: unknown scheme in connection string: local://x"),
        ("sftp://x", "bad URI: unknown scheme in connection string: sftp://x"),
        ("localhost", "bad URI: unknown scheme in connection string: localhost"),
    ],
)
def test_malformed_connection_strings(text, message):
    with pytest.raises(ValueError) as info:
        Host._from_config(text)
    assert str(info.value) == message
    assert info.value.args == (message,)


def test_empty_and_local_are_separate_cache_entries():
    empty, local = Host._from_config(""), Host._from_config("local://")
    assert repr(empty) == "<Host >"
    assert repr(local) == "<Host local://>"
    assert repr(empty.a) == "<AsyncHost >"
    assert repr(local.a) == "<AsyncHost local://>"


def test_reopening_shares_state_but_not_the_object():
    first = Host._from_config("local://", None)
    second = Host._from_config(host_str="local://", ssh_config="/ignored/on/a/hit")
    assert first is not second
    assert repr(first) == repr(second)
    assert second.run("true").rc == 0


def test_a_gives_a_new_async_host_each_time(local_host):
    a1, a2 = local_host.a, local_host.a
    assert type(a1) is _quorvane.AsyncHost
    assert a1 is not a2
    with pytest.raises(AttributeError):
        a1.a
    assert not hasattr(_quorvane.AsyncHost, "_from_config")


@pytest.mark.parametrize(
    "args, kwargs, message, note",
    [
        ((), {}, "Host._from_config() missing 1 required positional argument: 'host_str'", None),
        ((1,), {}, "'int' object is not an instance of 'str'", "while processing 'host_str'"),
        ((None,), {}, "'None' is not an instance of 'str'", "while processing 'host_str'"),
        (("", 5), {}, "'int' object is not an instance of 'str'", "while processing 'ssh_config'"),
        (
            ("", None, None),
            {},
            "Host._from_config() takes from 1 to 2 positional arguments but 3 were given",
            None,
        ),
        (("",), {"config": "x"}, "Host._from_config() got an unexpected keyword argument 'config'", None),
        (("",), {"host_str": ""}, "Host._from_config() got multiple values for argument 'host_str'", None),
        # Wrong twice: the keyword is reported first, as the interpreter does.
        (("", None, None), {"config": "x"}, "Host._from_config() got an unexpected keyword argument 'config'", None),
    ],
)
def test_from_config_argument_errors(args, kwargs, message, note):
    with pytest.raises(TypeError) as info:
        Host._from_config(*args, **kwargs)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)


def test_ssh_strings_are_parsed_before_connecting():
    # A valid string reaches the connect step; a malformed one never does.
    with pytest.raises(ValueError, match="^bad URI: invalid port: 0x16$"):
        Host._from_config("ssh://user@host:0x16")
