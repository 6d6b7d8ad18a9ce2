"""Control directories go only where nobody else can rename or replace them:
a base in or through a directory another user owns or may write (without
the sticky bit) fails the connect before any master starts. Another user's
planted symlink and directories are made as uid `nobody`."""

import grp
import os
import pwd
import stat
import subprocess
from pathlib import Path

import pytest

from helpers_scripts import run_script

NOBODY = pwd.getpwnam("nobody")

# Opens one host with XDG_STATE_HOME as given, then prints the outcome and the
# control directories it made (the exit closes the master and removes them).
OPEN = """
import os, pathlib, sys, _quorvane
os.umask(int(os.environ.get("QV_UMASK", "022"), 8))
try:
    host = _quorvane.Host._from_config("ssh://{alias}", {config!r})
    print("up", host.run("echo", "ok").stdout.strip())
except ConnectionError as e:
    print("failed", e, *e.__notes__, sep="\\n")
for sock in pathlib.Path({root!r}).rglob(".ssh-connection*/master"):
    d = sock.parent
    st = d.lstat()
    print("dir", d, oct(st.st_mode & 0o7777), st.st_uid)
"""


def as_nobody(*argv: str) -> None:
    subprocess.run(["setpriv", f"--reuid={NOBODY.pw_uid}", f"--regid={NOBODY.pw_gid}",
                    "--clear-groups", *argv], check=True)


def open_with_base(sshd, root: Path, base: Path, umask: str = "022") -> list[str]:
    env = dict(os.environ, XDG_STATE_HOME=str(base), QV_UMASK=umask)
    done = run_script(OPEN.format(alias=sshd.alias("private"), config=str(sshd.client_config),
                                  root=str(root)), env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


@pytest.fixture
def root(short_tmp):
    """A directory only root may write, under the sticky /tmp."""
    short_tmp.chmod(0o755)
    return short_tmp


def shared_dir(root: Path, mode: int, owner: int = 0, group: int = 0) -> Path:
    path = root / f"shared-{mode:o}-{owner}-{group}"
    path.mkdir()
    path.chmod(mode)
    os.chown(path, owner, group)
    return path


USERS = grp.getgrnam("users").gr_gid  # a group of others, not ours
WRITABLE = "is writable by group or others and has no sticky bit"


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize(
    "make_base, fault, reason",
    [
        (lambda r: shared_dir(r, 0o777) / "state", "shared-777-0-0", WRITABLE),
        (lambda r: shared_dir(r, 0o775, group=USERS) / "state", f"shared-775-0-{USERS}", WRITABLE),
        (lambda r: shared_dir(r, 0o777), "shared-777-0-0", WRITABLE),
        (lambda r: shared_dir(r, 0o755, NOBODY.pw_uid) / "state",
         f"shared-755-{NOBODY.pw_uid}-0", f"is owned by uid {NOBODY.pw_uid}"),
        # The fault further up than the parent, the rest of the way private.
        (lambda r: private_tree(shared_dir(r, 0o777), "a/b/c"), "shared-777-0-0", WRITABLE),
    ],
    ids=["parent-world-writable", "parent-group-writable", "base-world-writable",
         "parent-of-another-user", "three-levels-up"],
)
def test_an_unsafe_base_fails_the_connect(sshd, root, make_base, fault, reason):
    base = make_base(root)
    lines = open_with_base(sshd, root, base)
    assert lines[0] == "failed"
    assert lines[1] == f"SSH connect to {sshd.alias('private')} failed: the master connection failed"
    assert lines[2] == f"host: ssh://{sshd.alias('private')}"
    assert lines[3] == f"unsafe control directory base {base}: {root / fault} {reason}"
    assert [line for line in lines if line.startswith("dir ")] == []


def private_tree(top: Path, relative: str) -> Path:
    path = top / relative
    path.mkdir(parents=True, mode=0o700)
    return path


@pytest.mark.fresh_interpreter
def test_an_unsafe_working_directory_is_no_base(sshd, root):
    cwd = shared_dir(root, 0o777)
    env = dict(os.environ, XDG_STATE_HOME="")
    done = run_script(OPEN.format(alias=sshd.alias("private"), config=str(sshd.client_config),
                                  root=str(root)), env=env, cwd=cwd)
    lines = done.stdout.splitlines()
    assert lines[1] == f"SSH connect to {sshd.alias('private')} failed: the master connection failed"
    assert lines[3] == f"unsafe control directory base .: {cwd} {WRITABLE}"


@pytest.mark.fresh_interpreter
def test_a_symlink_planted_by_another_user_is_followed_to_its_owner(sshd, root):
    # In a sticky, world-writable directory (as /tmp is), another user plants
    # a link to a directory of their own: renaming is theirs to do there.
    sticky = shared_dir(root, 0o1777)
    as_nobody("mkdir", str(sticky / "theirs"))
    as_nobody("ln", "-s", str(sticky / "theirs"), str(sticky / "state"))
    lines = open_with_base(sshd, root, sticky / "state")
    assert lines[:2] == ["failed",
                         f"SSH connect to {sshd.alias('private')} failed: the master connection failed"]
    assert lines[3] == (f"unsafe control directory base {sticky / 'state'}: "
                        f"{sticky / 'theirs'} is owned by uid {NOBODY.pw_uid}")


@pytest.mark.fresh_interpreter
@pytest.mark.parametrize(
    "make_base, umask, parent",
    [
        (lambda r: shared_dir(r, 0o1777), "022", "shared-1777-0-0"),
        # Another user's link to a directory of ours: what counts is where it
        # leads, and that is used from then on, whatever the link becomes.
        (lambda r: planted_link(r, private_tree(r, "ours")), "022", "ours"),
        # Writable by our own private group (root's, here): nobody else's.
        (lambda r: shared_dir(r, 0o775), "022", "shared-775-0-0"),
        # Missing directories are made private whatever the umask says.
        (lambda r: r / "made" / "state", "002", "made/state"),
    ],
    ids=["sticky-base", "link-to-ours", "private-group-writable", "made-under-umask-002"],
)
def test_a_safe_base_holds_a_private_control_directory(sshd, root, make_base, umask, parent):
    lines = open_with_base(sshd, root, make_base(root), umask)
    assert lines[0] == "up ok"
    [entry] = [line.split() for line in lines if line.startswith("dir ")]
    directory = Path(entry[1])
    assert directory.parent == root / parent
    assert entry[2:] == [oct(0o700), str(os.geteuid())]
    assert not directory.exists()  # closed and removed when the script ended
    if umask == "002":
        assert [stat.S_IMODE(p.stat().st_mode) for p in (root / "made", root / parent)] == [0o700] * 2


def planted_link(root: Path, target: Path) -> Path:
    sticky = shared_dir(root, 0o1777)
    as_nobody("ln", "-s", str(target), str(sticky / "state"))
    return sticky / "state"
