"""File: one path, asked with `test`, `stat -L`, `cat`, `grep`, the checksum
tools, `ls` and `readlink`, on real files and on canned tool output."""

import asyncio
import hashlib
import os
import subprocess
import sys

import pytest


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "plain").write_text("hello\nworld\n")
    (tmp_path / "plain").chmod(0o644)
    (tmp_path / "setuid").write_text("#!/bin/sh\n")
    (tmp_path / "setuid").chmod(0o4755)
    (tmp_path / "link").symlink_to(tmp_path / "setuid")
    (tmp_path / "bad-utf8").write_bytes(b"a\xff\xfeb\n")
    (tmp_path / "dots").mkdir()
    (tmp_path / "dots" / ".hidden").write_text("")
    (tmp_path / "dir").mkdir()
    for name in ("b", "a b", "c"):
        (tmp_path / "dir" / name).write_text("")
    os.mkfifo(tmp_path / "fifo")
    return tmp_path


class Fails:
    """The method raises OSError with a message that starts so ({path}: the
    probe's path)."""

    def __init__(self, start):
        self.start = start


MISSING = {
    "exists": False,
    "is_file": False,
    "is_directory": False,
    "is_symlink": False,
    "is_executable": False,
    "is_pipe": False,
    "is_socket": False,
    "is_nix_managed": False,
    "store_path": None,
    "user": Fails("stat failed for '{path}': stat: cannot statx '{path}': No such file or directory"),
    "group": Fails("stat failed for '{path}': stat: cannot statx"),
    "content": Fails("cat failed for '{path}': cat: {path}: No such file or directory"),
    "contains": Fails("grep failed for '{path}': grep: {path}: No such file or directory"),
    "listdir": Fails("ls failed for '{path}': ls: cannot access '{path}/': No such file or directory"),
    "uid": Fails("failed to parse uid: cannot parse integer from empty string"),
    "gid": Fails("failed to parse gid: cannot parse integer from empty string"),
    "mode": Fails("failed to parse mode: cannot parse integer from empty string"),
    "size": Fails("failed to parse size: cannot parse integer from empty string"),
    "md5sum": Fails("failed to parse md5sum: empty output"),
    "sha256sum": Fails("failed to parse sha256sum: empty output"),
}


def ask(probe, method):
    return getattr(probe, method)(*(["x"] if method == "contains" else []))


def check_answer(probe, method, answer, path):
    if isinstance(answer, Fails):
        with pytest.raises(OSError) as info:
            ask(probe, method)
        assert str(info.value).startswith(answer.start.format(path=path))
        # A tool that ran and failed: the usual notes say where and why.
        if not answer.start.startswith("failed to parse"):
            assert info.value.__notes__[2].startswith("exit status: ")
    else:
        assert ask(probe, method) == answer


@pytest.mark.parametrize("method, answer", MISSING.items())
def test_a_missing_path(faced_local, tmp_path, method, answer):
    path = str(tmp_path / "missing")
    check_answer(faced_local.file(path), method, answer, path)


def test_linked_to_returns_what_realpath_prints(faced_local, tmp_path):
    # realpath -m style answers are the tool's business; a missing leaf in an
    # existing directory still resolves, a missing directory fails.
    assert faced_local.file(str(tmp_path / "missing")).linked_to() == str(tmp_path / "missing")
    with pytest.raises(OSError, match="^realpath failed for '/no/such/dir/x': realpath: "):
        faced_local.file("/no/such/dir/x").linked_to()


@pytest.mark.parametrize(
    "name, kinds",
    [
        ("plain", {"exists", "is_file"}),
        ("setuid", {"exists", "is_file", "is_executable"}),
        ("link", {"exists", "is_file", "is_executable", "is_symlink"}),
        ("dots", {"exists", "is_directory", "is_executable"}),
        ("fifo", {"exists", "is_pipe"}),
    ],
)
def test_kinds(faced_local, tree, name, kinds):
    probe = faced_local.file(str(tree / name))
    all_kinds = ("exists", "is_file", "is_directory", "is_symlink", "is_executable", "is_pipe",
                 "is_socket")
    assert {kind for kind in all_kinds if getattr(probe, kind)()} == kinds


@pytest.mark.parametrize(
    "name, mode, size",
    [("plain", 0o644, 12), ("setuid", 0o4755, 10), ("link", 0o4755, 10)],
)
def test_stat_follows_links(faced_local, tree, name, mode, size):
    probe = faced_local.file(str(tree / name))
    assert (probe.mode(), probe.size()) == (mode, size)
    assert (probe.uid(), probe.gid(), probe.user(), probe.group()) == (0, 0, "root", "root")
    assert probe.linked_to() == str(tree / ("setuid" if name == "link" else name))


def test_content_is_untrimmed_and_lossy(faced_local, tree):
    assert faced_local.file(str(tree / "plain")).content() == "hello\nworld\n"
    assert faced_local.file(str(tree / "bad-utf8")).content() == "a\ufffd\ufffdb\n"


@pytest.mark.parametrize(
    "pattern, found",
    [
        ("world", True),
        ("w.rld", True),  # a regular expression, not text
        ("^hello$", True),
        ("HELLO", False),
        ("-v", False),  # a pattern, not grep's option
        ("[", OSError),  # a bad pattern is grep's status 2: nothing was searched
    ],
)
def test_contains(faced_local, tree, pattern, found):
    probe = faced_local.file(str(tree / "plain"))
    if found is OSError:
        with pytest.raises(OSError, match=r"^grep failed for '.*/plain': grep: "):
            probe.contains(pattern)
    else:
        assert probe.contains(pattern) is found


def test_contains_a_pattern_that_starts_with_a_dash(faced_local, tree):
    (tree / "dash").write_text("a -world b\n")
    assert faced_local.file(str(tree / "dash")).contains(pattern="-world") is True


def test_checksums(faced_local, tree):
    data = (tree / "plain").read_bytes()
    probe = faced_local.file(str(tree / "plain"))
    assert probe.md5sum() == hashlib.md5(data).hexdigest()
    assert probe.sha256sum() == hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize(
    "name, entries",
    [("dir", ["a b", "b", "c"]), ("dots", []),
     ("plain", Fails("ls failed for '{path}': ls: cannot access '{path}/': Not a directory")),
     ("fifo", Fails("ls failed for '{path}': ls: cannot access '{path}/': Not a directory"))],
)
def test_listdir(faced_local, tree, name, entries):
    path = str(tree / name)
    check_answer(faced_local.file(path), "listdir", entries, path)


@pytest.mark.parametrize(
    "method, answer",
    [("content", Fails("cat failed for '{path}': cat: {path}: Is a directory")),
     ("contains", Fails("grep failed for '{path}': grep: {path}: Is a directory")),
     ("listdir", ["a b", "b", "c"])],
)
def test_a_directory_has_no_content(faced_local, tree, method, answer):
    path = str(tree / "dir")
    check_answer(faced_local.file(path), method, answer, path)


# Reads a file as root without the capabilities that let root read any file:
# every method that reads it, on both faces, in a fresh interpreter.
_READ_AS_UNPRIVILEGED_ROOT = """\
import asyncio, sys, quorvane
host, path = quorvane.connect(), sys.argv[1]
def call(probe, method):
    return probe.contains("x") if method == "contains" else getattr(probe, method)()
async def awaited(method):
    return await call(host.a.file(path), method)
def outcome(ask):
    try:
        return repr(ask())
    except OSError as error:
        return f"OSError: {error}".splitlines()[0]
for method in ("content", "contains", "listdir", "md5sum"):
    blocking = outcome(lambda: call(host.file(path), method))
    print(method, blocking + "|" + outcome(lambda: asyncio.run(awaited(method))))
"""


@pytest.mark.fresh_interpreter
@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to drop its own capabilities")
def test_an_unreadable_file_fails_every_reader(tmp_path):
    secret = tmp_path / "secret"
    secret.write_text("x\n")
    secret.chmod(0o600)
    os.chown(secret, 65534, 65534)
    directory = tmp_path / "closed"
    directory.mkdir(mode=0o700)
    os.chown(directory, 65534, 65534)
    without_dac = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--inh-caps=-all"]
    lines = {}
    for path in (secret, directory):
        out = subprocess.run([*without_dac, sys.executable, "-c", _READ_AS_UNPRIVILEGED_ROOT, str(path)],
                             capture_output=True, text=True, check=True).stdout
        lines[path.name] = dict(line.split(" ", 1) for line in out.splitlines())
    denied = f"cat failed for '{secret}': cat: {secret}: Permission denied"
    grep_denied = f"grep failed for '{secret}': grep: {secret}: Permission denied"
    ls_denied = f"ls failed for '{directory}': ls: cannot open directory '{directory}/': Permission denied"
    assert lines["secret"]["content"] == f"OSError: {denied}|OSError: {denied}"
    assert lines["secret"]["contains"] == f"OSError: {grep_denied}|OSError: {grep_denied}"
    assert lines["secret"]["md5sum"].startswith("OSError: failed to parse md5sum")
    assert lines["closed"]["listdir"] == f"OSError: {ls_denied}|OSError: {ls_denied}"


@pytest.mark.parametrize(
    "printed, method, answer",
    [
        ("4294967294\n", "uid", "failed to parse uid: number too large to fit in target type"),
        ("2147483648", "gid", "failed to parse gid: number too large to fit in target type"),
        ("-2147483649", "uid", "failed to parse uid: number too small to fit in target type"),
        ("-5\n", "uid", -5),
        ("  0755 \n", "mode", 0o755),
        ("8", "mode", "failed to parse mode: invalid digit found in string"),
        ("18446744073709551615", "size", 2**64 - 1),
        ("18446744073709551616", "size", "failed to parse size: number too large to fit in target type"),
        ("-1", "size", "failed to parse size: invalid digit found in string"),
    ],
)
def test_stat_output_parsing(faced_local, stub_tools, printed, method, answer):
    stat = stub_tools("stat", printed, rc=0)
    probe = faced_local.file("/x")
    if isinstance(answer, str):
        with pytest.raises(OSError) as info:
            getattr(probe, method)()
        assert str(info.value) == answer
    else:
        assert getattr(probe, method)() == answer
    fmt = {"uid": "%u", "gid": "%g", "mode": "%a", "size": "%s"}[method]
    assert stat.calls == [["-Lc", fmt, "/x"]]


def test_command_lines(faced_local, stub_tools):
    tools = {name: stub_tools(name) for name in ("test", "cat", "grep", "ls", "readlink", "realpath")}
    probe = faced_local.file("-odd path")
    probe.exists(), probe.is_socket(), probe.content(), probe.contains("-x"), probe.listdir()
    probe.store_path(), probe.linked_to()
    assert tools["test"].calls == [["-e", "-odd path"], ["-S", "-odd path"]]
    assert tools["cat"].calls == [["--", "-odd path"]]
    assert tools["grep"].calls == [["-q", "--", "-x", "-odd path"]]
    assert tools["ls"].calls == [["-1", "-q", "--", "-odd path/"]]
    # Tools without a "--" in their command line get the same file as "./-odd path".
    assert tools["readlink"].calls == [["-f", "./-odd path"]]
    assert tools["realpath"].calls == [["./-odd path"]]


@pytest.mark.parametrize(
    "printed, rc, managed, store_path",
    [
        ("/nix/store/abc-git/bin/git\n", 0, True, "/nix/store/abc-git/bin/git"),
        ("/nix/store/\n", 0, True, "/nix/store/"),
        ("/nix/store\n", 0, False, None),
        ("/usr/bin/git\n", 0, False, None),
        ("/nix/store/abc-git/bin/git\n", 1, False, None),
    ],
)
def test_nix_store_resolution(faced_local, stub_tools, printed, rc, managed, store_path):
    stub_tools("readlink", printed, rc=rc)
    probe = faced_local.file("/run/current-system/sw/bin/git")
    assert (probe.is_nix_managed(), probe.store_path()) == (managed, store_path)


@pytest.mark.asyncio
async def test_many_awaitable_calls_own_their_arguments(local_host, tree):
    # Each awaitable call must carry its own copy of the path and host: the
    # probe objects are gone long before the commands finish.
    expected = hashlib.md5((tree / "plain").read_bytes()).hexdigest()
    futures = [local_host.a.file(str(tree / "plain")).md5sum() for _ in range(40)]
    futures += [local_host.a.file(str(tree / "plain")).sha256sum() for _ in range(5)]
    results = await asyncio.gather(*futures)
    assert results[:40] == [expected] * 40
    assert all(len(digest) == 64 for digest in results[40:])


def test_repr_and_argument_errors(local_host):
    assert (repr(local_host.file("")), repr(local_host.a.file("/etc"))) == ("<File >", "<AsyncFile /etc>")
    with pytest.raises(TypeError) as info:
        local_host.file(1)
    assert (str(info.value), info.value.__notes__) == (
        "'int' object is not an instance of 'str'",
        ["while processing 'path'"],
    )
    with pytest.raises(TypeError) as info:
        local_host.a.file(None)
    assert str(info.value) == "'None' is not an instance of 'str'"
    with pytest.raises(TypeError, match=r"^File.contains\(\) missing 1 required positional argument: 'pattern'$"):
        local_host.file("/").contains()
