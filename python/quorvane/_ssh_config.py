"""The client configuration `connect` hands to ssh: a connect timeout in front
of the caller's configuration, or of the user's own when none is given.

The caller's file is copied in, not included: a file passed with -F is read
as it is, but one pulled in through Include must pass ssh's ownership and
permission check (so /dev/null, or a group-writable file, would fail), and
Include would read its name as a glob with `~` and tokens. Relative paths
inside a user configuration (Include, IdentityFile) do not depend on where
the file lies, so the copy reads as the original does.

A configuration can run programs (ProxyCommand, LocalCommand), so ssh must
only ever read one that this process wrote: the files live in a directory
that only we (or root) can change, checked the way control directories are,
and each is a fresh file made with O_EXCL, never one found there."""

from __future__ import annotations

import atexit
import grp
import math
import os
import pwd
import secrets
import stat
import threading

# What ssh reads when no -F is given, in its order: a file passed with -F
# replaces both, so the generated file includes them itself.
_USER_CONFIGS = ("~/.ssh/config", "/etc/ssh/ssh_config")

_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_FILE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


class UnsafeStateDirectory(ConnectionError):
    """Others could plant or replace a configuration in the state directory."""


def _state_base() -> str:
    # A relative XDG_STATE_HOME is invalid and ignored, as the XDG rules say.
    base = os.environ.get("XDG_STATE_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.normpath(base)


def _is_our_private_group(gid: int) -> bool:
    """A user private group: named as we are, nobody else listed in it."""
    try:
        me = pwd.getpwuid(os.geteuid()).pw_name
        group = grp.getgrgid(gid)
    except KeyError:
        return False
    return group.gr_name == me and all(member == me for member in group.gr_mem)


def _fault_of(path: str, st: os.stat_result) -> str | None:
    """Why others could replace entries of this directory; None when they cannot."""
    if not stat.S_ISDIR(st.st_mode):
        return f"{path} is not a directory"
    if st.st_uid not in (0, os.geteuid()):
        return f"{path} is owned by uid {st.st_uid}"
    if st.st_mode & stat.S_ISVTX:
        return None
    if st.st_mode & stat.S_IWOTH or (st.st_mode & stat.S_IWGRP and not _is_our_private_group(st.st_gid)):
        return f"{path} is writable by group or others and has no sticky bit"
    return None


def _check_above(path: str) -> None:
    """`path` (resolved) and every directory up to "/" must be safe."""
    at = path
    while True:
        fault = _fault_of(at, os.lstat(at))
        if fault:
            raise UnsafeStateDirectory(f"unsafe directory for ssh configurations: {fault}")
        if at == "/":
            return
        at = os.path.dirname(at)


def _open_base(wanted: str) -> tuple[str, int]:
    """The state base, made where missing, resolved and checked; with a descriptor."""
    existing, missing = wanted, []
    while not os.path.lexists(existing) and existing != "/":
        missing.append(os.path.basename(existing))
        existing = os.path.dirname(existing)
    path = os.path.realpath(existing)
    _check_above(path)
    fd = os.open(path, _DIR_FLAGS)
    try:
        for name in reversed(missing):
            fd, path = _private_child(fd, path, name, owned=False), os.path.join(path, name)
    except BaseException:
        os.close(fd)
        raise
    return path, fd


def _private_child(parent_fd: int, parent: str, name: str, *, owned: bool = True) -> int:
    """Opens (making it if need be) the directory `name` below `parent_fd`, and
    closes the parent. `owned`: it must be ours and is kept at mode 0700;
    otherwise it only has to be safe, as the base's own directories."""
    path = os.path.join(parent, name)
    try:
        try:
            os.mkdir(name, 0o700, dir_fd=parent_fd)
        except FileExistsError:
            pass
        try:
            fd = os.open(name, _DIR_FLAGS, dir_fd=parent_fd)
        except OSError as error:
            link = stat.S_ISLNK(os.lstat(name, dir_fd=parent_fd).st_mode)
            why = "is a symbolic link" if link else f"cannot be opened: {error.strerror}"
            raise UnsafeStateDirectory(f"unsafe directory for ssh configurations: {path} {why}") from None
    finally:
        os.close(parent_fd)
    st = os.fstat(fd)
    fault = _fault_of(path, st)
    if owned and not fault and st.st_uid != os.geteuid():
        fault = f"{path} is owned by uid {st.st_uid}"
    if fault:
        os.close(fd)
        raise UnsafeStateDirectory(f"unsafe directory for ssh configurations: {fault}")
    if owned and stat.S_IMODE(st.st_mode) != 0o700:
        os.fchmod(fd, 0o700)
    return fd


def state_dir() -> str:
    """The private directory holding generated configurations, made and
    checked: every directory above it is safe, and it and its parent
    "quorvane" are ours, mode 0700."""
    base, fd = _open_base(_state_base())
    fd = _private_child(fd, base, "quorvane")
    os.close(_private_child(fd, os.path.join(base, "quorvane"), "ssh"))
    return os.path.join(base, "quorvane", "ssh")


def quoted(value: str, *, tokens: bool = False) -> str:
    """`value` as one argument of an ssh_config line, in double quotes (the
    only quoting ssh_config(5) documents). No escape is documented, and some
    OpenSSH releases read a backslash as one, so a value holding a double
    quote, a backslash or a control character (a newline would start another
    line) cannot be written: ValueError. `tokens`: the option expands
    %-tokens, so `%` is written `%%` and stays a `%`."""
    bad = sorted({char for char in value if char in '"\\' or ord(char) < 0x20 or ord(char) == 0x7f})
    if bad:
        raise ValueError(f"{value!r} cannot be written in an ssh configuration: it holds {', '.join(map(repr, bad))} "
                         "(double quotes, backslashes and control characters cannot be quoted there)")
    return '"' + (value.replace("%", "%%") if tokens else value) + '"'


def timeout_seconds(connect_timeout: float) -> int:
    """ssh counts ConnectTimeout in whole seconds: round up, at least one."""
    if isinstance(connect_timeout, bool) or not isinstance(connect_timeout, (int, float)):
        raise TypeError(f"connect_timeout must be a number of seconds, not {type(connect_timeout).__name__}")
    if not math.isfinite(connect_timeout) or connect_timeout <= 0:
        raise ValueError(f"connect_timeout must be a positive number of seconds, not {connect_timeout!r}")
    return max(1, math.ceil(connect_timeout))


class _Written:
    """The files this process wrote, by content: the same configuration is
    written once per process and removed at exit. Keyed by pid, so a forked
    child writes its own."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.paths: dict[tuple[int, str], str] = {}
        atexit.register(self.remove_all)

    def path_for(self, text: str) -> str:
        key = (os.getpid(), text)
        with self.lock:
            if key not in self.paths:
                self.paths[key] = _write_fresh(state_dir(), text)
            return self.paths[key]

    def remove_all(self) -> None:
        with self.lock:
            for key, path in list(self.paths.items()):
                if key[0] == os.getpid():
                    try:
                        os.unlink(path)
                    except OSError:
                        pass
                    del self.paths[key]


def _write_fresh(directory: str, text: str) -> str:
    """Writes `text` to a new file of its own, mode 0600; a name that exists
    (whoever made it) is never opened."""
    dir_fd = os.open(directory, _DIR_FLAGS)
    try:
        while True:
            name = f"client-{os.getpid()}-{secrets.token_hex(8)}.conf"
            try:
                fd = os.open(name, _FILE_FLAGS, 0o600, dir_fd=dir_fd)
                break
            except FileExistsError:
                continue
        with os.fdopen(fd, "w", encoding="utf-8", errors="surrogateescape") as out:
            out.write(text)
    finally:
        os.close(dir_fd)
    return os.path.join(directory, name)


_written = _Written()


def generated_config(ssh_config: str | None, connect_timeout: float | None, options: tuple[str, ...] = ()) -> str:
    """The path of a client configuration that sets `options` (whole lines,
    already quoted), ConnectTimeout (when given) and then includes
    `ssh_config` (which must be readable) or the user's own."""
    lines = [f"{line}\n" for line in options]
    if connect_timeout is not None:
        lines.append(f"ConnectTimeout {timeout_seconds(connect_timeout)}\n")
    header = "# Generated by quorvane.connect: the first value of an option wins.\n" + "".join(lines)
    if ssh_config is not None:
        with open(ssh_config, encoding="utf-8", errors="surrogateescape") as given:
            body = f"# The content of {ssh_config!r}:\n" + given.read()
    else:
        body = "".join(f'Include "{path}"\n' for path in _USER_CONFIGS)
    return _written.path_for(header + body)
