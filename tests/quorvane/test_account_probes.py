"""host.account and host.accounts: passwd, shadow and group entries from the
test container's own files (known users, known groups) through podman on
both faces, this machine's database locally and over SSH, canned getent
output for the shadow fields."""

import datetime

import pytest

import quorvane
from faces import FacedHost
from probe_faces import faced, faced_front  # noqa: F401
from quorvane.probes.accounts import ShadowEntry, parse_ids, parse_names, parse_passwd_field, parse_shadow_entry


@pytest.mark.parametrize(
    "output, entry",
    [
        ("user:$y$j9T$abc:19700:7:90:7:::\n", ShadowEntry("$y$j9T$abc", 19700, 7, 90, None)),
        ("user:!:19700:0:99999:7::19723:\n", ShadowEntry("!", 19700, 0, 99999, datetime.date(2024, 1, 1))),
        ("user:*:::::::\n", ShadowEntry("*", None, None, None, None)),
        ("user::0:::::0:\n", ShadowEntry("", 0, None, None, datetime.date(1970, 1, 1))),
        ("other:*:1:2:3:4:::\nuser:x:5:6:7:8:::\n", ShadowEntry("x", 5, 6, 7, None)),
        ("user:*:1:2:3:4::\n", ValueError),  # eight fields: no shadow line
        ("user:*:1:two:3:4:::\n", ValueError),
        ("", ValueError),
    ],
)
def test_parse_shadow_entry(output, entry):
    if entry is ValueError:
        with pytest.raises(ValueError):
            parse_shadow_entry(output, "user")
    else:
        assert parse_shadow_entry(output, "user") == entry


@pytest.mark.parametrize(
    "parse, output, answer",
    [
        (lambda out: parse_passwd_field(out, "app", 4), "app:x:1000:1000:App User,,,:/home/app:/bin/sh\n", "App User,,,"),
        (lambda out: parse_passwd_field(out, "app", 4), "app:x:1000:1000::/home/app:/bin/sh\n", ""),
        (lambda out: parse_passwd_field(out, "app", 4), "1000:x:0:0:root:/root:/bin/sh\n", ValueError),
        (parse_ids, "1000 27 100\n", [1000, 27, 100]),
        (parse_ids, "", []),
        (parse_ids, "1000 staff\n", ValueError),
        (parse_names, "root:x:0:0::/root:/bin/sh\n# a comment\n\nbin:x:1:1::/bin:/bin/false\n", ["root", "bin"]),
        (parse_names, "wheel:x:10:alice\n+:::\n", ["wheel", "+"]),  # NIS compat lines are names too
    ],
)
def test_parse_passwd_fields_ids_and_names(parse, output, answer):
    if answer is ValueError:
        with pytest.raises(ValueError):
            parse(output)
    else:
        assert parse(output) == answer


@pytest.fixture(params=[False, True], ids=["blocking", "awaitable"])
def faced_container(request, container):
    """The shared test container on both faces (its passwd and group files
    are the suite's own)."""
    return FacedHost(quorvane.connect(container.string()), request.param)


@pytest.mark.parametrize(
    "name, gecos, gids",
    [("root", "root", [0]), ("app", "App User", [1000, 2000, 2001]), ("www", "", [1001, 2000])],
)
def test_accounts_of_the_container(faced_container, name, gecos, gids):
    account = faced_container.account(name)
    assert (account.gecos(), sorted(account.gids())) == (gecos, gids)
    assert account.gids()[0] == gids[0]  # the primary group first


def test_listings_of_the_container(faced_container):
    accounts = faced_container.accounts()
    assert accounts.users() == accounts.local_users() == ["root", "app", "www"]
    assert accounts.groups() == accounts.local_groups() == ["root", "app", "www", "extra", "shared"]


def test_listings_of_this_machine(faced):
    accounts = faced.accounts()
    assert accounts.users()[:1] == accounts.local_users()[:1] == ["root"]
    assert "root" in accounts.groups() and "root" in accounts.local_groups()
    assert faced.account("root").gids()[:1] == [0]


@pytest.mark.parametrize(
    "method, answer",
    [("password", "$y$j9T$abc"), ("password_min_days", 7), ("password_max_days", 90),
     ("expiration_date", datetime.date(2030, 1, 1)), ("shadow", ShadowEntry("$y$j9T$abc", 19700, 7, 90,
                                                                              datetime.date(2030, 1, 1)))],
)
def test_shadow_fields_from_canned_output(faced_front, stub_tools, method, answer):
    getent = stub_tools("getent", "user:$y$j9T$abc:19700:7:90:7::21915:\n")
    assert getattr(faced_front.account("user"), method)() == answer
    assert getent.calls == [["shadow", "user"]]


@pytest.mark.parametrize(
    "stdout, rc, method, message",
    [("", 2, "password", "getent shadow has no entry of 'nobody2'"),
     ("", 2, "gecos", "getent passwd has no entry of 'nobody2'"),
     ("", 1, "password", "getent shadow failed for 'nobody2'"),
     ("nobody2:*:1:x:::::\n", 0, "password", "minimum days is no number: 'x'"),
     ("nobody2:x:1:1\n", 0, "gecos", "getent printed no passwd entry of 'nobody2'")],
)
def test_account_failures_carry_notes(faced_front, stub_tools, stdout, rc, method, message):
    stub_tools("getent", stdout, "", rc)
    with pytest.raises(OSError) as failed:
        getattr(faced_front.account("nobody2"), method)()
    assert str(failed.value) == message
    database = "shadow" if method == "password" else "passwd"
    assert failed.value.__notes__[:3] == ["host: local://", f"command: getent {database} nobody2", f"exit status: {rc}"]


def test_a_user_without_entry_has_no_gids(faced_container):
    with pytest.raises(OSError, match="^id failed for 'qv-nobody'\n"):
        faced_container.account("qv-nobody").gids()
