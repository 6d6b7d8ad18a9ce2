"""`Become` values: what is refused where it is written, and a password that
never shows."""

import pytest

import quorvane


@pytest.mark.parametrize(
    ("options", "error"),
    [
        ({"method": "pbrun"}, ValueError),
        ({"user": ""}, ValueError),
        ({"user": "-u root"}, ValueError),
        ({"user": "root; id"}, ValueError),
        # sudo would take each of these as more than one attempt.
        ({"password": "one\ntwo"}, ValueError),
        ({"password": "one\rtwo"}, ValueError),
        ({"password": "one\0two"}, ValueError),
        ({"password": "x" * 1023}, ValueError),
        ({"password": "é" * 512}, ValueError),
        ({"password": 1234}, TypeError),
    ],
)
def test_bad_values_are_refused_when_made(options: dict, error: type) -> None:
    with pytest.raises(error):
        quorvane.Become(**options)


def test_the_longest_password_sudo_reads_at_once_is_taken() -> None:
    assert quorvane.Become(password="x" * 1022).password == "x" * 1022


@pytest.mark.parametrize("user", ["root", "app-user", "svc.web", "#1000", "machine$"])
def test_user_names_and_ids_are_taken(user: str) -> None:
    assert quorvane.Become(user=user).user == user


def test_the_password_stays_out_of_repr() -> None:
    become = quorvane.Become(password="s3cret-pw")
    assert "s3cret-pw" not in repr(become)
    assert become == quorvane.Become(password="s3cret-pw")
