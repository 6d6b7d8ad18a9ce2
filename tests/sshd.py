"""A throwaway OpenSSH server on 127.0.0.1 for the suite and the benchmarks:
keys, server and client configuration in one temp dir, nothing of ~/.ssh."""

import getpass
import grp
import os
import pwd
import shlex
import signal
import shutil
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

SSHD = "/usr/sbin/sshd"

# Any host name starting with this prefix reaches the test server through the
# client configuration, so tests can open as many distinct (uncached)
# connection strings to it as they need.
ALIAS_PREFIX = "qv-"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Keys:
    host_key: Path
    client_key: Path
    authorized_keys: Path
    known_hosts: Path

    @classmethod
    def generate(cls, root: Path) -> "Keys":
        root.mkdir(parents=True, exist_ok=True)
        keys = cls(root / "host_ed25519", root / "client_ed25519", root / "authorized_keys",
                   root / "known_hosts")
        for key in (keys.host_key, keys.client_key):
            subprocess.run(
                ["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", str(key)],
                check=True, stdin=subprocess.DEVNULL)
        keys.authorized_keys.write_text(keys.client_key.with_suffix(".pub").read_text())
        return keys


@dataclass
class SshServer:
    root: Path
    port: int
    client_config: Path  # the ssh_config argument of Host._from_config
    user: str
    process: subprocess.Popen
    keys: Keys

    def alias(self, name: str) -> str:
        """A host name that reaches this server; distinct names are distinct masters."""
        return ALIAS_PREFIX + name

    def stop(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def stop_with_connections(self) -> None:
        """Stops the server and ends its connections too, as a reboot does:
        the masters connected to it see their connections close."""
        for pid in _descendants(self.process.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.stop()

    def restart(self) -> None:
        """Starts the server again on the same port, with the same keys."""
        self.process = start_sshd(self.root, self.keys, port=self.port).process


def _server_config(root: Path, keys: Keys, password_only: bool, extra: tuple[str, ...]) -> Path:
    lines = [
        "ListenAddress 127.0.0.1",
        f"HostKey {keys.host_key}",
        f"PidFile {root / 'sshd.pid'}",
        "UsePAM no",
        "StrictModes no",
        "PermitRootLogin prohibit-password" if not password_only else "PermitRootLogin yes",
        "KbdInteractiveAuthentication no",
    ]
    if password_only:
        lines += ["PubkeyAuthentication no", "PasswordAuthentication yes"]
    else:
        lines += [f"AuthorizedKeysFile {keys.authorized_keys}", "PasswordAuthentication no"]
    lines += extra
    path = root / "sshd_config"
    path.write_text("\n".join(lines) + "\n")
    return path


def _client_config(root: Path, keys: Keys, port: int, user: str) -> Path:
    path = root / "ssh_config"
    path.write_text(
        f"Host {ALIAS_PREFIX}*\n"
        "  HostName 127.0.0.1\n"
        f"  Port {port}\n"
        f"  User {user}\n"
        "Host *\n"
        f"  IdentityFile {keys.client_key}\n"
        "  IdentitiesOnly yes\n"
        "  IdentityAgent none\n"
        f"  UserKnownHostsFile {keys.known_hosts}\n"
        "  GlobalKnownHostsFile /dev/null\n"
    )
    return path


def _wait_for_port(port: int, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"sshd exited with status {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"sshd did not listen on port {port}")


def start_sshd(root: Path, keys: Keys, *, password_only: bool = False,
               extra: tuple[str, ...] = (), prelude: str = "", port: int | None = None) -> SshServer:
    """Starts sshd in its own mount namespace: a private /run (for /run/sshd)
    and an empty home for the login user, so no dotfile of a developer runs
    with each remote command. `prelude` is shell text run inside the
    namespace just before sshd starts, to dress the namespace up further.
    `port`: the port to listen on (a free one when not given)."""
    root.mkdir(parents=True, exist_ok=True)
    user = getpass.getuser()
    home = pwd.getpwnam(user).pw_dir
    empty_home = root / "home"
    empty_home.mkdir(exist_ok=True)
    port = port or free_port()
    config = _server_config(root, keys, password_only, extra)
    script = ('mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd && '
              'mount --bind "$1" "$2" && eval "$6" && exec "$3" -D -e -f "$4" -p "$5"')
    log = open(root / "sshd.log", "ab")
    process = subprocess.Popen(
        ["unshare", "-m", "sh", "-c", script, "sh", str(empty_home), home, SSHD, str(config),
         str(port), prelude],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    log.close()
    try:
        _wait_for_port(port, process)
    except BaseException:
        process.kill()
        process.wait()
        raise
    return SshServer(root, port, _client_config(root, keys, port, user), user, process, keys)


def master_sockets(root: Path) -> list[Path]:
    return sorted(root.rglob(".ssh-connection*/master"))


def close_masters(root: Path) -> None:
    """Closes every master connection whose control directory lies under root."""
    for sock in master_sockets(root):
        subprocess.run(["ssh", "-S", str(sock), "-o", "BatchMode=yes", "-O", "exit", "none"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


# Login shells for accounts of a test server: name -> the program (busybox
# runs as ash when called by that name, through a link).
LOGIN_SHELLS = {"bash": "/bin/bash", "dash": "/bin/dash", "ash": "/bin/busybox", "zsh": "/bin/zsh"}
# Where the accounts live inside the server's namespace (its /run is its own).
ACCOUNTS_DIR = "/run/qv-accounts"


def _free_ids(count: int) -> list[int]:
    """Ids that name no user and no group on this machine."""
    taken = ({p.pw_uid for p in pwd.getpwall()} | {p.pw_gid for p in pwd.getpwall()} |
             {g.gr_gid for g in grp.getgrall()})
    return [i for i in range(4100, 60000) if i not in taken][:count]


def accounts_prelude(root: Path, keys: Keys, shells: dict[str, str],
                     password_hashes: dict[str, str] | None = None) -> tuple[str, tuple[str, ...]]:
    """Shell text and server configuration that give a server's namespace one
    unprivileged login account per shell (user name -> shell program), each
    with an empty home and, when `password_hashes` names it, that password
    (else none that works). The machine's own /etc/passwd and /etc/shadow
    stay as they are: copies with the accounts added are bound over them
    inside the namespace only."""
    q = shlex.quote
    lines = [f"mkdir -m 755 {ACCOUNTS_DIR} {ACCOUNTS_DIR}/bin",
             f"cp {q(str(keys.authorized_keys))} {ACCOUNTS_DIR}/authorized_keys",
             f"chmod 644 {ACCOUNTS_DIR}/authorized_keys"]
    passwd, shadow, group = (root / "passwd", root / "shadow", root / "group")
    passwd_text = Path("/etc/passwd").read_text()
    shadow_text = Path("/etc/shadow").read_text()
    group_text = Path("/etc/group").read_text()
    for (user, program), uid in zip(shells.items(), _free_ids(len(shells))):
        shell = program
        if Path(program).name == "busybox":
            # busybox picks the applet by the name it was started as.
            shell = f"{ACCOUNTS_DIR}/bin/ash"
            lines.append(f"ln -sf {q(program)} {shell}")
        home = f"{ACCOUNTS_DIR}/{user}"
        lines += [f"mkdir -m 755 {home}", f"chown {uid}:{uid} {home}"]
        passwd_text += f"{user}:x:{uid}:{uid}::{home}:{shell}\n"
        shadow_text += f"{user}:{(password_hashes or {}).get(user, '*')}:19000:0:99999:7:::\n"
        group_text += f"{user}:x:{uid}:\n"
    for path, text, mode in ((passwd, passwd_text, 0o644), (shadow, shadow_text, 0o600),
                             (group, group_text, 0o644)):
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as out:
            out.write(text)
        lines.append(f"mount --bind {q(str(path))} /etc/{path.name}")
    # sshd reads authorized keys as the user, who cannot see into the test's
    # private temp directories.
    config = (f"Match User {','.join(shells)}", f"  AuthorizedKeysFile {ACCOUNTS_DIR}/authorized_keys")
    return " && ".join(lines), config


@pytest.fixture(scope="session")
def ssh_keys(tmp_path_factory) -> Keys:
    return Keys.generate(tmp_path_factory.mktemp("ssh-keys"))


@pytest.fixture
def short_tmp():
    """A temp dir with a short path: a control socket's path (plus the suffix
    ssh adds while binding it) must fit in a Unix socket address."""
    path = Path(tempfile.mkdtemp(prefix="qv-"))
    yield path
    close_masters(path)
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="session")
def ssh_state_dir():
    """XDG_STATE_HOME for the whole session: every control directory this
    process creates lands here (the base is fixed at the first connect)."""
    state = Path(tempfile.mkdtemp(prefix="qv-state-"))
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("XDG_STATE_HOME", str(state))
        yield state
    close_masters(state)
    shutil.rmtree(state, ignore_errors=True)


@pytest.fixture(scope="session")
def sshd(tmp_path_factory, ssh_keys, ssh_state_dir) -> SshServer:
    server = start_sshd(tmp_path_factory.mktemp("sshd"), ssh_keys)
    yield server
    close_masters(ssh_state_dir)
    server.stop()


@pytest.fixture(scope="session")
def sshd_password_only(tmp_path_factory, ssh_keys, ssh_state_dir) -> SshServer:
    server = start_sshd(tmp_path_factory.mktemp("sshd-password"), ssh_keys, password_only=True)
    yield server
    server.stop()


def _session_limited_sshd(tmp_path_factory, ssh_keys, ssh_state_dir, limit: int):
    server = start_sshd(tmp_path_factory.mktemp(f"sshd-max-{limit}"), ssh_keys,
                        extra=(f"MaxSessions {limit}",))
    yield server
    close_masters(ssh_state_dir)
    server.stop()


@pytest.fixture(scope="session")
def sshd_two_sessions(tmp_path_factory, ssh_keys, ssh_state_dir) -> SshServer:
    """A server that refuses a third session on one connection."""
    yield from _session_limited_sshd(tmp_path_factory, ssh_keys, ssh_state_dir, 2)


@pytest.fixture(scope="session")
def sshd_no_sessions(tmp_path_factory, ssh_keys, ssh_state_dir) -> SshServer:
    """A server that authenticates and then refuses every session."""
    yield from _session_limited_sshd(tmp_path_factory, ssh_keys, ssh_state_dir, 0)


def _descendants(pid: int) -> list[int]:
    parents = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            parents[int(stat.parent.name)] = int(stat.read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
    found, frontier = [], [pid]
    while frontier:
        children = [child for child, parent in parents.items() if parent in frontier]
        found += children
        frontier = children
    return found


@pytest.fixture(scope="module")
def sshd_login_shells(tmp_path_factory, ssh_keys, ssh_state_dir) -> tuple[SshServer, dict]:
    """A server with one unprivileged account per login shell of
    LOGIN_SHELLS: the server, and shell name -> user name. Its connections
    end with the module (their server processes run as those accounts, and
    process listings of later tests would see them)."""
    missing = [program for program in LOGIN_SHELLS.values() if not Path(program).exists()]
    if missing:
        pytest.skip(f"not installed: {', '.join(missing)} (scripts/setup.sh installs them)")
    root = tmp_path_factory.mktemp("sshd-shells")
    users = {shell: f"qv-{shell}-user" for shell in LOGIN_SHELLS}
    prelude, config = accounts_prelude(root, ssh_keys,
                                       {users[s]: LOGIN_SHELLS[s] for s in LOGIN_SHELLS})
    server = start_sshd(root, ssh_keys, extra=config, prelude=prelude)
    yield server, users
    stop_with_connections(server)


def stop_with_connections(server: SshServer) -> None:
    """Stops a server whose connections run as accounts of its own, and
    waits for those connections' processes to go."""
    # The server's own processes for each connection: their masters see the
    # connections end and exit.
    connections = _descendants(server.process.pid)
    for pid in connections:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    server.stop()
    # Until they are reaped, too: a listing shows zombies, and an init that
    # reaps orphans late keeps them for a second or so.
    deadline = time.monotonic() + 10
    while any(Path(f"/proc/{pid}").exists() for pid in connections):
        if time.monotonic() > deadline:
            break
        time.sleep(0.02)
