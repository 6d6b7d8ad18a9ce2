"""`run` on both host classes and the CommandResult it returns."""

import asyncio

import pytest

import _quorvane


async def run_async(host, *args):
    return await host.a.run(*args)


@pytest.fixture(params=["blocking", "awaitable"])
def run(request, local_host):
    """Runs a command through one face and returns the CommandResult."""
    if request.param == "blocking":
        return lambda *args: local_host.run(*args)
    return lambda *args: asyncio.run(run_async(local_host, *args))


@pytest.mark.parametrize(
    "args, rc, stdout, stderr",
    [
        (("true",), 0, "", ""),
        (("false",), 1, "", ""),
        (("echo", "a b"), 0, "a b\n", ""),
        (("sh", "-c", "printf 'out\\n\\n'; printf err >&2; exit 7"), 7, "out\n\n", "err"),
        (("printf", "a\\377\\376b"), 0, "a\ufffd\ufffdb", ""),
        (("sh", "-c", "kill -9 $$"), -1, "", ""),
    ],
)
def test_results(run, args, rc, stdout, stderr):
    result = run(*args)
    assert type(result) is _quorvane.CommandResult
    assert (result.rc, result.stdout, result.stderr) == (rc, stdout, stderr)
    assert result.command == " ".join(args)
    assert result.succeeded() is (rc == 0)
    assert result.failed() is (rc != 0)
    assert repr(result) == f"<CommandResult rc={rc} command='{' '.join(args)}'>"


@pytest.mark.parametrize(
    "args, stdout_bytes, stderr_bytes",
    [
        (("printf", "a\\377b"), b"a\xffb", b""),
        (("sh", "-c", "printf 'caf\\351' >&2"), b"", b"caf\xe9"),
        ((b"printf", b"%s", b"/\xe9"), b"/\xe9", b""),
        (("echo", "\u00e9"), "\u00e9\n".encode(), b""),
    ],
    ids=["invalid-stdout", "latin1-stderr", "bytes-words", "utf8"],
)
def test_bytes_are_kept_as_written(run, args, stdout_bytes, stderr_bytes):
    result = run(*args)
    assert (result.stdout_bytes, result.stderr_bytes) == (stdout_bytes, stderr_bytes)
    assert result.stdout == stdout_bytes.decode("utf-8", "replace")
    assert result.stderr == stderr_bytes.decode("utf-8", "replace")


def test_repr_shows_quotes_unescaped(local_host):
    result = local_host.run("echo", "it's")
    assert repr(result) == "<CommandResult rc=0 command='echo it's'>"


def test_attributes_are_read_only_and_rebuilt(local_host):
    result = local_host.run("echo", "x")
    assert result.stdout == result.stdout and result.stdout is not result.stdout
    with pytest.raises(AttributeError):
        result.rc = 3


@pytest.mark.parametrize("face", ["Host", "AsyncHost"])
def test_argument_errors_raise_at_call_time(local_host, face):
    # Raised by the call itself, also on AsyncHost (no running loop is needed
    # to see them).
    host = local_host if face == "Host" else local_host.a
    with pytest.raises(ValueError) as info:
        host.run()
    assert str(info.value) == "run() requires at least one argument (the program name)"
    with pytest.raises(TypeError) as info:
        host.run("ls", 1)
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert not hasattr(info.value, "__notes__")
    with pytest.raises(ValueError, match="embedded null byte"):
        host.run("ls", b"a\0b")
    with pytest.raises(TypeError) as info:
        host.run("ls", cwd="/")
    assert str(info.value) == f"{face}.run() got an unexpected keyword argument 'cwd'"
