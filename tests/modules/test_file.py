"""File: one path, asked with `test`, `stat -L`, `cat`, `grep`, the checksum
tools, `ls` and `readlink`, on real files and on canned tool output."""

import asyncio
import hashlib
import os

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


MISSING = {
    "exists": False,
    "is_file": False,
    "is_directory": False,
    "is_symlink": False,
    "is_executable": False,
    "is_pipe": False,
    "is_socket": False,
    "user": "",
    "group": "",
    "content": "",
    "listdir": [],
    "is_nix_managed": False,
    "store_path": None,
    "uid": "failed to parse uid: cannot parse integer from empty string",
    "gid": "failed to parse gid: cannot parse integer from empty string",
    "mode": "failed to parse mode: cannot parse integer from empty string",
    "size": "failed to parse size: cannot parse integer from empty string",
    "md5sum": "failed to parse md5sum: empty output",
    "sha256sum": "failed to parse sha256sum: empty output",
}


@pytest.mark.parametrize("method, answer", MISSING.items())
def test_a_missing_path(faced_local, tmp_path, method, answer):
    probe = faced_local.file(str(tmp_path / "missing"))
    if isinstance(answer, str) and answer.startswith("failed to parse"):
        with pytest.raises(OSError) as info:
            getattr(probe, method)()
        assert str(info.value) == answer
    else:
        assert getattr(probe, method)() == answer


def test_linked_to_returns_what_realpath_prints(faced_local, tmp_path):
    # realpath -m style answers are the tool's business; a missing leaf in an
    # existing directory still resolves.
    assert faced_local.file(str(tmp_path / "missing")).linked_to() == str(tmp_path / "missing")
    assert faced_local.file("/no/such/dir/x").linked_to() == ""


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
        ("[", False),  # a bad pattern is grep's status 2: not found
    ],
)
def test_contains(faced_local, tree, pattern, found):
    assert faced_local.file(str(tree / "plain")).contains(pattern) is found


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
    [("dir", ["a b", "b", "c"]), ("dots", []), ("plain", None)],
)
def test_listdir(faced_local, tree, name, entries):
    path = str(tree / name)
    assert faced_local.file(path).listdir() == (entries if entries is not None else [path])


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
    assert tools["grep"].calls == [["-qs", "--", "-x", "-odd path"]]
    assert tools["ls"].calls == [["-1", "-q", "--", "-odd path"]]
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
