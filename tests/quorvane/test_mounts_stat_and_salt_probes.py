"""host.mounts, host.file_stat and host.salt_call: this machine's real
mounts and files (locally and over SSH, on both faces), the test
container's root, canned salt-call output (no Salt here)."""

import datetime
import os
import shutil

import pytest

from probe_faces import faced, faced_front  # noqa: F401
from quorvane.probes.file_stat import StatFields, parse_stat
from quorvane.probes.mounts import MountEntry, parse_mounts
from quorvane.probes.salt import parse_salt_answer

# -- Mounts ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "output, entries",
    [
        ("rootfs / rootfs rw 0 0\n/dev/vda1 / ext4 rw,relatime 0 0\n",
         [MountEntry("/", "/dev/vda1", "ext4", ["rw", "relatime"])]),
        ("/dev/vdb1 /srv/my\\040data ext4 rw 0 0\n", [MountEntry("/srv/my data", "/dev/vdb1", "ext4", ["rw"])]),
        ("//nas/share\\134x /mnt/a\\011b cifs ro 0 0\n", [MountEntry("/mnt/a\tb", "//nas/share\\x", "cifs", ["ro"])]),
        ("\n", []),
        ("/dev/vda1 / ext4\n", ValueError),
    ],
)
def test_parse_mounts(output, entries):
    if entries is ValueError:
        with pytest.raises(ValueError):
            parse_mounts(output)
    else:
        assert parse_mounts(output) == entries


def test_the_mounts_of_this_machine(faced):
    entries = faced.mounts().entries()
    proc = [entry for entry in entries if entry.path == "/proc"]
    assert [(entry.filesystem, entry.device) for entry in proc][:1] == [("proc", "proc")]
    assert all(entry.options for entry in entries)


# -- FileStat -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "output, fields",
    [("1702523400 131075\n", StatFields(1702523400, 131075)), ("1702523400\n", ValueError),
     ("-1 2\n", ValueError), ("stat: cannot statx\n", ValueError)],
)
def test_parse_stat(output, fields):
    if fields is ValueError:
        with pytest.raises(ValueError):
            parse_stat(output)
    else:
        assert parse_stat(output) == fields


def test_a_real_file_and_a_link_to_it(faced, tmp_path):
    target = tmp_path / "data"
    target.write_text("x")
    os.utime(target, (1_700_000_000, 1_700_000_000))
    (tmp_path / "link").symlink_to(target)
    for path in (target, tmp_path / "link"):  # links are followed
        stat = faced.file_stat(str(path))
        assert (stat.mtime(), stat.inode()) == (datetime.datetime.fromtimestamp(1_700_000_000), target.stat().st_ino)


def test_no_file_is_an_error(faced_front, tmp_path):
    with pytest.raises(OSError) as failed:
        faced_front.file_stat(str(tmp_path / "missing")).inode()
    assert str(failed.value) == f"stat failed for {str(tmp_path / 'missing')!r}"
    assert "No such file or directory" in failed.value.__notes__[-1]


# -- SaltCall -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "output, answer",
    [('{"local": "1:9.2p1-2"}', "1:9.2p1-2"), ('{"local": {"os": "Debian"}}', {"os": "Debian"}),
     ('{"local": null}', None), ('{"minion": 1}', ValueError), ("[WARNING] no master", ValueError)],
)
def test_parse_salt_answer(output, answer):
    if answer is ValueError:
        with pytest.raises(ValueError):
            parse_salt_answer(output)
    else:
        assert parse_salt_answer(output) == answer


@pytest.mark.parametrize(
    "local, config, words",
    [(False, None, ["--out=json", "pkg.version", "openssh-server"]),
     (True, "/srv/salt", ["--out=json", "--local", "-c", "/srv/salt", "pkg.version", "openssh-server"])],
)
def test_salt_call_from_canned_output(faced_front, stub_tools, local, config, words):
    salt = stub_tools("salt-call", '{"local": "1:9.2p1-2"}')
    assert faced_front.salt_call(local=local, config=config).call("pkg.version", "openssh-server") == "1:9.2p1-2"
    assert salt.calls == [words]
    salt.set("", "[ERROR] No master could be reached\n", 1)
    with pytest.raises(OSError, match="^salt-call failed for 'pkg.version'"):
        faced_front.salt_call().call("pkg.version")


@pytest.mark.skipif(shutil.which("salt-call") is not None, reason="salt-call is installed here")
def test_without_salt_the_host_says_so(faced_front):
    with pytest.raises(OSError) as failed:
        faced_front.salt_call().call("test.ping")
    assert "command: salt-call --out=json test.ping" in failed.value.__notes__
