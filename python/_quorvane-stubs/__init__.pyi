"""The native core of quorvane: inspect a machine, this one or one reached over SSH,
by running ordinary tools there and reading their output.

Open a host with Host._from_config(host_str, ssh_config=None): 'local://' (or '')
for this machine, 'ssh://[user@]host[:port]' for a remote one, through one OpenSSH
master per host (quorvane.connect() wraps this with a connect timeout). Hosts are
cached per exact string. host.run(program, *args) returns a CommandResult; each
factory (host.file(path), ...) makes a probe whose methods each run one command.
host.a is the AsyncHost twin, whose calls return asyncio futures. A failed command
or connection raises OSError or ConnectionError, with notes naming the host and
the command; bad input raises ValueError.

Classes: CommandResult; Host and AsyncHost; the probes, each with its Async twin:
Service, File, User, SystemInfo, NixPackage, Process, Socket, MountPoint, Sysctl,
Environment.
"""

import asyncio
import builtins
import contextvars
from typing import Any, Literal, TypedDict, final, type_check_only

# connection string -> the quorvane.Become of the innermost `with host.sudo()`.
_become: contextvars.ContextVar[dict[str, Any]]

# The dicts Process.list() and Process.filter() hold; a name for typing only.
@type_check_only
class _ProcessRecord(TypedDict):
    pid: str
    user: str
    comm: str
    args: str

@final
class CommandResult:
    """Result of a command execution, exposed to Python: its exit status, its
    output and error output as text and as bytes, and the command that ran.
    """
    @property
    def rc(self) -> int:
        """The exit status (int)."""
    @property
    def stdout(self) -> str:
        """The whole standard output as text (invalid UTF-8 replaced)."""
    @property
    def stderr(self) -> str:
        """The whole error output as text (invalid UTF-8 replaced)."""
    @property
    def stdout_bytes(self) -> bytes:
        """The whole standard output as the program wrote it (bytes)."""
    @property
    def stderr_bytes(self) -> bytes:
        """The whole error output as the program wrote it (bytes)."""
    @property
    def command(self) -> str:
        """The words that ran, joined by blanks."""
    def succeeded(self) -> bool:
        """Whether rc is 0."""
    def failed(self) -> bool:
        """Whether rc is not 0."""

@final
class Host:
    """A machine to inspect, opened with Host._from_config(host_str, ssh_config=None).
    run() runs a command; each factory (file(), user(), service(), ...) makes a
    probe and runs nothing; every call that runs a command blocks until it has
    the answer. `a` is the awaitable twin, sharing the connection.
    """
    @staticmethod
    def _from_config(
        host_str: str, ssh_config: str | None = None, *, mux: str = "client", command_timeout: float | None = None
    ) -> Host:
        """Opens the host `host_str`: 'local://' (or '') for this machine,
        'ssh://[user@]host[:port]' for one reached through an OpenSSH master started with
        `ssh -M -f -N [-F SSH_CONFIG] HOST`. Hosts are cached per exact string.
        mux='direct' runs its commands as sessions opened on the master's control socket
        itself rather than through one `ssh` client each. command_timeout: seconds any
        of its commands may run (probes' too) before it is ended and TimeoutError raised;
        the first open of a string decides.
        """
    @property
    def a(self) -> AsyncHost:
        """The AsyncHost sharing this host's connection."""
    @property
    def _connection(self) -> str:
        """The connection string this host was opened with."""
    def _with_become(self, become: Any, /) -> Host:
        """A host on the same connection whose commands run with `become`'s privileges
        (a quorvane.Become: method 'sudo', 'su' or 'doas', user, password), or as the
        connecting user for None. su and doas with a password raise ValueError.
        """
    def run(self, program: str | bytes, /, *args: str | bytes, timeout: float | None = None) -> CommandResult:
        """Runs the program named by the first argument with the others as its words,
        each passed as it is (no shell; str as UTF-8, bytes unchanged); returns its
        CommandResult whatever its exit status. `timeout`: seconds it may run (else
        the host's command timeout), after which it is ended and TimeoutError raised.
        """
    def service(self, name: str) -> Service:
        """A probe of the systemd unit `name` ("sshd" or "sshd.service"); making it runs
        nothing.
        """
    def file(self, path: str) -> File:
        """A probe of the file at `path`, each of its methods running one tool there;
        making it runs nothing.
        """
    def user(self, name: str | None = None) -> User:
        """A probe of the account `name`, or of the one commands run as when None; making
        it runs nothing.
        """
    def system_info(self) -> SystemInfo:
        """A probe of the NixOS system the host runs; making it runs nothing."""
    def nix_package(self, name: str) -> NixPackage:
        """A probe of the Nix package `name` in the system profile; making it runs nothing."""
    def process(self) -> Process:
        """A probe of the process table; making it runs nothing."""
    def socket(self, spec: str) -> Socket:
        """A probe of the socket address `spec` ('tcp://127.0.0.1:22', 'udp://[::1]:53',
        'unix:///run/x.sock'); making it runs nothing.
        """
    def mountpoint(self, path: str) -> MountPoint:
        """A probe of the file system at or containing `path`; making it runs nothing."""
    def sysctl(self, key: str) -> Sysctl:
        """A probe of the kernel parameter `key` ('net.ipv4.ip_forward'); making it runs
        nothing.
        """
    def environment(self) -> Environment:
        """A probe of the environment commands on the host see; making it runs nothing."""

@final
class AsyncHost:
    """The awaitable twin of Host (`host.a`), sharing its connection: run() and the
    methods of the probes its factories make return awaitables (asyncio futures
    of the running loop).
    """
    @property
    def _connection(self) -> str:
        """The connection string this host was opened with."""
    def _with_become(self, become: Any, /) -> AsyncHost:
        """A host on the same connection whose commands run with `become`'s privileges
        (a quorvane.Become: method 'sudo', 'su' or 'doas', user, password), or as the
        connecting user for None. su and doas with a password raise ValueError.
        """
    def run(
        self, program: str | bytes, /, *args: str | bytes, timeout: float | None = None
    ) -> asyncio.Future[CommandResult]:
        """Runs the program named by the first argument with the others as its words,
        each passed as it is (no shell; str as UTF-8, bytes unchanged); returns its
        CommandResult whatever its exit status. `timeout`: seconds it may run (else
        the host's command timeout), after which it is ended and TimeoutError raised.
        Returns an awaitable.
        """
    def service(self, name: str) -> AsyncService:
        """A probe of the systemd unit `name` ("sshd" or "sshd.service"); making it runs
        nothing.
        """
    def file(self, path: str) -> AsyncFile:
        """A probe of the file at `path`, each of its methods running one tool there;
        making it runs nothing.
        """
    def user(self, name: str | None = None) -> AsyncUser:
        """A probe of the account `name`, or of the one commands run as when None; making
        it runs nothing.
        """
    def system_info(self) -> AsyncSystemInfo:
        """A probe of the NixOS system the host runs; making it runs nothing."""
    def nix_package(self, name: str) -> AsyncNixPackage:
        """A probe of the Nix package `name` in the system profile; making it runs nothing."""
    def process(self) -> AsyncProcess:
        """A probe of the process table; making it runs nothing."""
    def socket(self, spec: str) -> AsyncSocket:
        """A probe of the socket address `spec` ('tcp://127.0.0.1:22', 'udp://[::1]:53',
        'unix:///run/x.sock'); making it runs nothing.
        """
    def mountpoint(self, path: str) -> AsyncMountPoint:
        """A probe of the file system at or containing `path`; making it runs nothing."""
    def sysctl(self, key: str) -> AsyncSysctl:
        """A probe of the kernel parameter `key` ('net.ipv4.ip_forward'); making it runs
        nothing.
        """
    def environment(self) -> AsyncEnvironment:
        """A probe of the environment commands on the host see; making it runs nothing."""

@final
class Service:
    """One systemd unit: whether it is installed, valid, running and enabled, its
    properties, and whether NixOS manages it, asked through `systemctl`,
    `systemd-analyze verify` and the unit's link in /etc/systemd/system. Made by
    `host.service(name)`.

    Each method that runs a command blocks until it has the answer;
    AsyncService is the awaitable twin.
    """
    def is_running(self) -> bool:
        """Whether the unit is active: `systemctl is-active NAME`."""
    def is_managed(self) -> bool:
        """Whether NixOS manages the unit: its link resolves into the Nix store,
        `readlink -f /etc/systemd/system/NAME.service`.
        """
    def enablement_status(self) -> str:
        """The unit file state, such as 'enabled', 'disabled' or 'static' (str):
        `systemctl show NAME -p UnitFileState --value`.
        """
    def store_path(self) -> str | None:
        """The Nix store path the unit's link resolves to, or None:
        `readlink -f /etc/systemd/system/NAME.service`.
        """
    def exists(self) -> bool:
        """Whether a unit file of this name is installed (a name without a dot stands for
        a service): `systemctl list-unit-files --no-pager`.
        """
    def is_valid(self) -> bool:
        """Whether systemd finds nothing to say about the unit, printing nothing at all:
        `systemd-analyze verify UNIT`.
        """
    def properties(self) -> dict[str, str]:
        """The unit's properties as a dict of str, those with an empty value left out:
        `systemctl show NAME`.
        """

@final
class AsyncService:
    """One systemd unit: whether it is installed, valid, running and enabled, its
    properties, and whether NixOS manages it, asked through `systemctl`,
    `systemd-analyze verify` and the unit's link in /etc/systemd/system. Made by
    `host.service(name)`.

    Each method that runs a command returns an awaitable;
    Service is the blocking twin.
    """
    def is_running(self) -> asyncio.Future[bool]:
        """Whether the unit is active: `systemctl is-active NAME`.
        Returns an awaitable.
        """
    def is_managed(self) -> asyncio.Future[bool]:
        """Whether NixOS manages the unit: its link resolves into the Nix store,
        `readlink -f /etc/systemd/system/NAME.service`.
        Returns an awaitable.
        """
    def enablement_status(self) -> asyncio.Future[str]:
        """The unit file state, such as 'enabled', 'disabled' or 'static' (str):
        `systemctl show NAME -p UnitFileState --value`.
        Returns an awaitable.
        """
    def store_path(self) -> asyncio.Future[str | None]:
        """The Nix store path the unit's link resolves to, or None:
        `readlink -f /etc/systemd/system/NAME.service`.
        Returns an awaitable.
        """
    def exists(self) -> asyncio.Future[bool]:
        """Whether a unit file of this name is installed (a name without a dot stands for
        a service): `systemctl list-unit-files --no-pager`.
        Returns an awaitable.
        """
    def is_valid(self) -> asyncio.Future[bool]:
        """Whether systemd finds nothing to say about the unit, printing nothing at all:
        `systemd-analyze verify UNIT`.
        Returns an awaitable.
        """
    def properties(self) -> asyncio.Future[dict[str, str]]:
        """The unit's properties as a dict of str, those with an empty value left out:
        `systemctl show NAME`.
        Returns an awaitable.
        """

@final
class File:
    """One path on the host: whether it exists and what it is, its owner, mode and size,
    its content and checksums, each answered by one tool (`test`, `stat -L`, `cat`,
    `grep`, `md5sum`, `sha256sum`, `ls`, `realpath`, `readlink -f`). Made by
    `host.file(path)`; a symbolic link answers for its target except in is_symlink().
    A question whose tool fails to answer (mode() of a missing path) raises OSError.

    Each method that runs a command blocks until it has the answer;
    AsyncFile is the awaitable twin.
    """
    def exists(self) -> bool:
        """Whether something exists at the path, a symbolic link followed: `test -e PATH`."""
    def is_file(self) -> bool:
        """Whether the path is a regular file, a symbolic link followed: `test -f PATH`."""
    def is_directory(self) -> bool:
        """Whether the path is a directory, a symbolic link followed: `test -d PATH`."""
    def is_symlink(self) -> bool:
        """Whether the path itself is a symbolic link: `test -L PATH`."""
    def is_executable(self) -> bool:
        """Whether the user commands run as may execute the path: `test -x PATH`."""
    def is_pipe(self) -> bool:
        """Whether the path is a named pipe (FIFO): `test -p PATH`."""
    def is_socket(self) -> bool:
        """Whether the path is a Unix socket: `test -S PATH`."""
    def linked_to(self) -> str:
        """The path with every symbolic link resolved (str): `realpath PATH`."""
    def user(self) -> str:
        """The name of the owner (str): `stat -Lc %U PATH`."""
    def uid(self) -> int:
        """The owner's user id (int): `stat -Lc %u PATH`."""
    def group(self) -> str:
        """The name of the owning group (str): `stat -Lc %G PATH`."""
    def gid(self) -> int:
        """The owning group's id (int): `stat -Lc %g PATH`."""
    def mode(self) -> int:
        """The permission bits as an int, to compare with an octal literal such as 0o644:
        `stat -Lc %a PATH`.
        """
    def size(self) -> int:
        """The size in bytes (int): `stat -Lc %s PATH`."""
    def content(self) -> str:
        """The whole content as text, a final newline kept and invalid UTF-8 replaced:
        `cat -- PATH`.
        """
    def contains(self, pattern: str) -> bool:
        """Whether some line matches the basic regular expression `pattern`; OSError
        when the file cannot be read: `grep -q -- PATTERN PATH`.
        """
    def md5sum(self) -> str:
        """The MD5 digest in hex (str): `md5sum PATH`."""
    def sha256sum(self) -> str:
        """The SHA-256 digest in hex (str): `sha256sum PATH`."""
    def listdir(self) -> list[str]:
        """The names in a directory (list of str, hidden ones left out, unprintable
        characters shown as '?'); OSError for anything but a directory: `ls -1 -q -- PATH/`.
        """
    def is_nix_managed(self) -> bool:
        """Whether the fully resolved path lies in the Nix store: `readlink -f PATH`."""
    def store_path(self) -> str | None:
        """The fully resolved path when it lies in the Nix store, else None:
        `readlink -f PATH`.
        """

@final
class AsyncFile:
    """One path on the host: whether it exists and what it is, its owner, mode and size,
    its content and checksums, each answered by one tool (`test`, `stat -L`, `cat`,
    `grep`, `md5sum`, `sha256sum`, `ls`, `realpath`, `readlink -f`). Made by
    `host.file(path)`; a symbolic link answers for its target except in is_symlink().
    A question whose tool fails to answer (mode() of a missing path) raises OSError.

    Each method that runs a command returns an awaitable;
    File is the blocking twin.
    """
    def exists(self) -> asyncio.Future[bool]:
        """Whether something exists at the path, a symbolic link followed: `test -e PATH`.
        Returns an awaitable.
        """
    def is_file(self) -> asyncio.Future[bool]:
        """Whether the path is a regular file, a symbolic link followed: `test -f PATH`.
        Returns an awaitable.
        """
    def is_directory(self) -> asyncio.Future[bool]:
        """Whether the path is a directory, a symbolic link followed: `test -d PATH`.
        Returns an awaitable.
        """
    def is_symlink(self) -> asyncio.Future[bool]:
        """Whether the path itself is a symbolic link: `test -L PATH`.
        Returns an awaitable.
        """
    def is_executable(self) -> asyncio.Future[bool]:
        """Whether the user commands run as may execute the path: `test -x PATH`.
        Returns an awaitable.
        """
    def is_pipe(self) -> asyncio.Future[bool]:
        """Whether the path is a named pipe (FIFO): `test -p PATH`.
        Returns an awaitable.
        """
    def is_socket(self) -> asyncio.Future[bool]:
        """Whether the path is a Unix socket: `test -S PATH`.
        Returns an awaitable.
        """
    def linked_to(self) -> asyncio.Future[str]:
        """The path with every symbolic link resolved (str): `realpath PATH`.
        Returns an awaitable.
        """
    def user(self) -> asyncio.Future[str]:
        """The name of the owner (str): `stat -Lc %U PATH`.
        Returns an awaitable.
        """
    def uid(self) -> asyncio.Future[int]:
        """The owner's user id (int): `stat -Lc %u PATH`.
        Returns an awaitable.
        """
    def group(self) -> asyncio.Future[str]:
        """The name of the owning group (str): `stat -Lc %G PATH`.
        Returns an awaitable.
        """
    def gid(self) -> asyncio.Future[int]:
        """The owning group's id (int): `stat -Lc %g PATH`.
        Returns an awaitable.
        """
    def mode(self) -> asyncio.Future[int]:
        """The permission bits as an int, to compare with an octal literal such as 0o644:
        `stat -Lc %a PATH`.
        Returns an awaitable.
        """
    def size(self) -> asyncio.Future[int]:
        """The size in bytes (int): `stat -Lc %s PATH`.
        Returns an awaitable.
        """
    def content(self) -> asyncio.Future[str]:
        """The whole content as text, a final newline kept and invalid UTF-8 replaced:
        `cat -- PATH`.
        Returns an awaitable.
        """
    def contains(self, pattern: str) -> asyncio.Future[bool]:
        """Whether some line matches the basic regular expression `pattern`; OSError
        when the file cannot be read: `grep -q -- PATTERN PATH`.
        Returns an awaitable.
        """
    def md5sum(self) -> asyncio.Future[str]:
        """The MD5 digest in hex (str): `md5sum PATH`.
        Returns an awaitable.
        """
    def sha256sum(self) -> asyncio.Future[str]:
        """The SHA-256 digest in hex (str): `sha256sum PATH`.
        Returns an awaitable.
        """
    def listdir(self) -> asyncio.Future[list[str]]:
        """The names in a directory (list of str, hidden ones left out, unprintable
        characters shown as '?'); OSError for anything but a directory: `ls -1 -q -- PATH/`.
        Returns an awaitable.
        """
    def is_nix_managed(self) -> asyncio.Future[bool]:
        """Whether the fully resolved path lies in the Nix store: `readlink -f PATH`.
        Returns an awaitable.
        """
    def store_path(self) -> asyncio.Future[str | None]:
        """The fully resolved path when it lies in the Nix store, else None:
        `readlink -f PATH`.
        Returns an awaitable.
        """

@final
class User:
    """One account: its ids, groups, home and shell, asked through `id` and
    `getent passwd`, and whether NixOS declares it. Made by `host.user(name)`; with
    no name, every call first asks `id -nu` who commands run as.

    Each method that runs a command blocks until it has the answer;
    AsyncUser is the awaitable twin.
    """
    def exists(self) -> bool:
        """Whether the account exists: `id NAME`."""
    def name(self) -> str:
        """The account name (str): as given, else `id -nu`."""
    def uid(self) -> int:
        """The user id (int): `id -u NAME`."""
    def gid(self) -> int:
        """The primary group's id (int): `id -g NAME`."""
    def group(self) -> str:
        """The primary group's name (str): `id -ng NAME`."""
    def groups(self) -> list[str]:
        """The names of all its groups, the primary one first (list of str):
        `id -nG NAME`.
        """
    def home(self) -> str:
        """The home directory (str), from `getent passwd NAME`."""
    def shell(self) -> str:
        """The login shell (str), from `getent passwd NAME`."""
    def is_declared(self) -> bool:
        """Whether the NixOS configuration declares the account: its name in the
        users-groups JSON that `grep -oP ... /run/current-system/activate` finds, read
        with `cat`; False without either file.
        """

@final
class AsyncUser:
    """One account: its ids, groups, home and shell, asked through `id` and
    `getent passwd`, and whether NixOS declares it. Made by `host.user(name)`; with
    no name, every call first asks `id -nu` who commands run as.

    Each method that runs a command returns an awaitable;
    User is the blocking twin.
    """
    def exists(self) -> asyncio.Future[bool]:
        """Whether the account exists: `id NAME`.
        Returns an awaitable.
        """
    def name(self) -> asyncio.Future[str]:
        """The account name (str): as given, else `id -nu`.
        Returns an awaitable.
        """
    def uid(self) -> asyncio.Future[int]:
        """The user id (int): `id -u NAME`.
        Returns an awaitable.
        """
    def gid(self) -> asyncio.Future[int]:
        """The primary group's id (int): `id -g NAME`.
        Returns an awaitable.
        """
    def group(self) -> asyncio.Future[str]:
        """The primary group's name (str): `id -ng NAME`.
        Returns an awaitable.
        """
    def groups(self) -> asyncio.Future[list[str]]:
        """The names of all its groups, the primary one first (list of str):
        `id -nG NAME`.
        Returns an awaitable.
        """
    def home(self) -> asyncio.Future[str]:
        """The home directory (str), from `getent passwd NAME`.
        Returns an awaitable.
        """
    def shell(self) -> asyncio.Future[str]:
        """The login shell (str), from `getent passwd NAME`.
        Returns an awaitable.
        """
    def is_declared(self) -> asyncio.Future[bool]:
        """Whether the NixOS configuration declares the account: its name in the
        users-groups JSON that `grep -oP ... /run/current-system/activate` finds, read
        with `cat`; False without either file.
        Returns an awaitable.
        """

@final
class SystemInfo:
    """The NixOS system the host runs: its version, store path, generations,
    specialisations and boot facts, read from /run/current-system and
    /nix/var/nix/profiles with `cat`, `readlink` and `ls`. Made by
    `host.system_info()`. A blocking object reads boot.json once for its three boot
    facts; the awaitable one reads it on every call.

    Each method that runs a command blocks until it has the answer;
    AsyncSystemInfo is the awaitable twin.
    """
    def nixos_version(self) -> str:
        """The NixOS version of the active system (str):
        `cat /run/current-system/nixos-version`.
        """
    def system_profile(self) -> str:
        """The store path of the active system (str): `readlink /run/current-system`."""
    def generation_count(self) -> int:
        """How many system generations (system-N-link) the profiles directory holds (int):
        `ls -1 /nix/var/nix/profiles/`.
        """
    def specialisations(self) -> list[str]:
        """The names of the active system's specialisations (list of str, empty when it
        has none): `ls -1 /run/current-system/specialisation/`.
        """
    def kernel_version(self) -> str:
        """The kernel version the active system boots (str), from
        `cat /run/current-system/boot.json`.
        """
    def arch(self) -> str:
        """The system type, such as 'x86_64-linux' (str), from
        `cat /run/current-system/boot.json`.
        """
    def label(self) -> str:
        """The boot menu label of the active system (str), from
        `cat /run/current-system/boot.json`.
        """

@final
class AsyncSystemInfo:
    """The NixOS system the host runs: its version, store path, generations,
    specialisations and boot facts, read from /run/current-system and
    /nix/var/nix/profiles with `cat`, `readlink` and `ls`. Made by
    `host.system_info()`. A blocking object reads boot.json once for its three boot
    facts; the awaitable one reads it on every call.

    Each method that runs a command returns an awaitable;
    SystemInfo is the blocking twin.
    """
    def nixos_version(self) -> asyncio.Future[str]:
        """The NixOS version of the active system (str):
        `cat /run/current-system/nixos-version`.
        Returns an awaitable.
        """
    def system_profile(self) -> asyncio.Future[str]:
        """The store path of the active system (str): `readlink /run/current-system`.
        Returns an awaitable.
        """
    def generation_count(self) -> asyncio.Future[int]:
        """How many system generations (system-N-link) the profiles directory holds (int):
        `ls -1 /nix/var/nix/profiles/`.
        Returns an awaitable.
        """
    def specialisations(self) -> asyncio.Future[list[str]]:
        """The names of the active system's specialisations (list of str, empty when it
        has none): `ls -1 /run/current-system/specialisation/`.
        Returns an awaitable.
        """
    def kernel_version(self) -> asyncio.Future[str]:
        """The kernel version the active system boots (str), from
        `cat /run/current-system/boot.json`.
        Returns an awaitable.
        """
    def arch(self) -> asyncio.Future[str]:
        """The system type, such as 'x86_64-linux' (str), from
        `cat /run/current-system/boot.json`.
        Returns an awaitable.
        """
    def label(self) -> asyncio.Future[str]:
        """The boot menu label of the active system (str), from
        `cat /run/current-system/boot.json`.
        Returns an awaitable.
        """

@final
class NixPackage:
    """A package among the references of the system profile, looked up by name in
    `nix-store -q --references /run/current-system/sw`. Made by
    `host.nix_package(name)`.

    Each method that runs a command blocks until it has the answer;
    AsyncNixPackage is the awaitable twin.
    """
    def is_installed(self) -> bool:
        """Whether a store path named after the package is a reference of the system
        profile: `nix-store -q --references /run/current-system/sw`.
        """
    def version(self) -> str | None:
        """The version in that store path's name ('2.44.0' for git-2.44.0), or None:
        `nix-store -q --references /run/current-system/sw`.
        """
    def store_path(self) -> str | None:
        """The first such store path, or None:
        `nix-store -q --references /run/current-system/sw`.
        """

@final
class AsyncNixPackage:
    """A package among the references of the system profile, looked up by name in
    `nix-store -q --references /run/current-system/sw`. Made by
    `host.nix_package(name)`.

    Each method that runs a command returns an awaitable;
    NixPackage is the blocking twin.
    """
    def is_installed(self) -> asyncio.Future[bool]:
        """Whether a store path named after the package is a reference of the system
        profile: `nix-store -q --references /run/current-system/sw`.
        Returns an awaitable.
        """
    def version(self) -> asyncio.Future[str | None]:
        """The version in that store path's name ('2.44.0' for git-2.44.0), or None:
        `nix-store -q --references /run/current-system/sw`.
        Returns an awaitable.
        """
    def store_path(self) -> asyncio.Future[str | None]:
        """The first such store path, or None:
        `nix-store -q --references /run/current-system/sw`.
        Returns an awaitable.
        """

@final
class Process:
    """The host's process table, read with one `ps -eo ... --no-headers` per call. Made
    by `host.process()`.

    Each method that runs a command blocks until it has the answer;
    AsyncProcess is the awaitable twin.
    """
    def list(self) -> builtins.list[_ProcessRecord]:
        """Every process as a dict of str with the keys 'pid', 'user', 'comm' and 'args':
        `ps -eo pid,user,comm,args --no-headers`.
        """
    def exists(self, comm: str) -> bool:
        """Whether a process whose command name is `comm` runs:
        `ps -eo comm --no-headers`.
        """
    def pids(self, comm: str) -> builtins.list[int]:
        """The pids (list of int) of the processes whose command name is `comm`:
        `ps -eo pid,comm --no-headers`.
        """
    def count(self, comm: str) -> int:
        """How many processes have the command name `comm` (int):
        `ps -eo comm --no-headers`.
        """
    def filter(self, user: str | None = None, comm: str | None = None) -> builtins.list[_ProcessRecord]:
        """The records of list() whose user and command name equal those given (None
        matches any): `ps -eo pid,user,comm,args --no-headers`.
        """

@final
class AsyncProcess:
    """The host's process table, read with one `ps -eo ... --no-headers` per call. Made
    by `host.process()`.

    Each method that runs a command returns an awaitable;
    Process is the blocking twin.
    """
    def list(self) -> asyncio.Future[builtins.list[_ProcessRecord]]:
        """Every process as a dict of str with the keys 'pid', 'user', 'comm' and 'args':
        `ps -eo pid,user,comm,args --no-headers`.
        Returns an awaitable.
        """
    def exists(self, comm: str) -> asyncio.Future[bool]:
        """Whether a process whose command name is `comm` runs:
        `ps -eo comm --no-headers`.
        Returns an awaitable.
        """
    def pids(self, comm: str) -> asyncio.Future[builtins.list[int]]:
        """The pids (list of int) of the processes whose command name is `comm`:
        `ps -eo pid,comm --no-headers`.
        Returns an awaitable.
        """
    def count(self, comm: str) -> asyncio.Future[int]:
        """How many processes have the command name `comm` (int):
        `ps -eo comm --no-headers`.
        Returns an awaitable.
        """
    def filter(self, user: str | None = None, comm: str | None = None) -> asyncio.Future[builtins.list[_ProcessRecord]]:
        """The records of list() whose user and command name equal those given (None
        matches any): `ps -eo pid,user,comm,args --no-headers`.
        Returns an awaitable.
        """

@final
class Socket:
    """A TCP, UDP or Unix socket address and whether something listens there
    (`ss -lnH`). The address string is taken apart on every call; a malformed one
    raises OSError. Made by `host.socket(spec)`.

    Each method that runs a command blocks until it has the answer;
    AsyncSocket is the awaitable twin.
    """
    def is_listening(self) -> bool:
        """Whether something listens at the address: `ss -lnH -t` (-u for udp, -x for
        unix) lists it.
        """
    def protocol(self) -> Literal["tcp", "udp", "unix"]:
        """'tcp', 'udp' or 'unix', from the address string; runs nothing."""
    def address(self) -> str:
        """The address without its port, or the path of a unix socket; runs nothing."""
    def port(self) -> int | None:
        """The port (int), or None for a unix socket; runs nothing."""

@final
class AsyncSocket:
    """A TCP, UDP or Unix socket address and whether something listens there
    (`ss -lnH`). The address string is taken apart on every call; a malformed one
    raises OSError. Made by `host.socket(spec)`.

    Each method that runs a command returns an awaitable;
    Socket is the blocking twin.
    """
    def is_listening(self) -> asyncio.Future[bool]:
        """Whether something listens at the address: `ss -lnH -t` (-u for udp, -x for
        unix) lists it.
        Returns an awaitable.
        """
    def protocol(self) -> Literal["tcp", "udp", "unix"]:
        """'tcp', 'udp' or 'unix', from the address string; runs nothing."""
    def address(self) -> str:
        """The address without its port, or the path of a unix socket; runs nothing."""
    def port(self) -> int | None:
        """The port (int), or None for a unix socket; runs nothing."""

@final
class MountPoint:
    """Whether a path is a mount point (`findmnt --mountpoint PATH`), and the file system
    at or containing it, as `findmnt --json --target PATH` describes it; a field of a
    path findmnt does not answer for raises OSError. Made by `host.mountpoint(path)`.

    Each method that runs a command blocks until it has the answer;
    AsyncMountPoint is the awaitable twin.
    """
    def exists(self) -> bool:
        """Whether the path itself is a mount point: `findmnt --mountpoint PATH`."""
    def filesystem(self) -> str:
        """The file system type, such as 'ext4' (str): `findmnt --json --target PATH`."""
    def device(self) -> str:
        """The mounted source, such as '/dev/vda1' (str): `findmnt --json --target PATH`."""
    def options(self) -> list[str]:
        """The mount options split at every comma (list of str):
        `findmnt --json --target PATH`.
        """

@final
class AsyncMountPoint:
    """Whether a path is a mount point (`findmnt --mountpoint PATH`), and the file system
    at or containing it, as `findmnt --json --target PATH` describes it; a field of a
    path findmnt does not answer for raises OSError. Made by `host.mountpoint(path)`.

    Each method that runs a command returns an awaitable;
    MountPoint is the blocking twin.
    """
    def exists(self) -> asyncio.Future[bool]:
        """Whether the path itself is a mount point: `findmnt --mountpoint PATH`.
        Returns an awaitable.
        """
    def filesystem(self) -> asyncio.Future[str]:
        """The file system type, such as 'ext4' (str): `findmnt --json --target PATH`.
        Returns an awaitable.
        """
    def device(self) -> asyncio.Future[str]:
        """The mounted source, such as '/dev/vda1' (str): `findmnt --json --target PATH`.
        Returns an awaitable.
        """
    def options(self) -> asyncio.Future[list[str]]:
        """The mount options split at every comma (list of str):
        `findmnt --json --target PATH`.
        Returns an awaitable.
        """

@final
class Sysctl:
    """One kernel parameter, read with `sysctl -n KEY`. Made by `host.sysctl(key)`.

    Each method that runs a command blocks until it has the answer;
    AsyncSysctl is the awaitable twin.
    """
    def value(self) -> str:
        """The value as text, inner blanks kept ('1', '4096\\t131072\\t6291456'); a key
        that cannot be read raises OSError: `sysctl -n KEY`.
        """
    def exists(self) -> bool:
        """Whether the key can be read: `sysctl -n KEY`."""

@final
class AsyncSysctl:
    """One kernel parameter, read with `sysctl -n KEY`. Made by `host.sysctl(key)`.

    Each method that runs a command returns an awaitable;
    Sysctl is the blocking twin.
    """
    def value(self) -> asyncio.Future[str]:
        """The value as text, inner blanks kept ('1', '4096\\t131072\\t6291456'); a key
        that cannot be read raises OSError: `sysctl -n KEY`.
        Returns an awaitable.
        """
    def exists(self) -> asyncio.Future[bool]:
        """Whether the key can be read: `sysctl -n KEY`.
        Returns an awaitable.
        """

@final
class Environment:
    """The environment variables as commands on the host see them, read with
    `printenv NAME`. Made by `host.environment()`.

    Each method that runs a command blocks until it has the answer;
    AsyncEnvironment is the awaitable twin.
    """
    def get(self, name: str) -> str | None:
        """The value of the variable `name`, trailing line feeds dropped, or None when it
        is unset: `printenv NAME`.
        """
    def exists(self, name: str) -> bool:
        """Whether the variable `name` is set: `printenv NAME`."""

@final
class AsyncEnvironment:
    """The environment variables as commands on the host see them, read with
    `printenv NAME`. Made by `host.environment()`.

    Each method that runs a command returns an awaitable;
    Environment is the blocking twin.
    """
    def get(self, name: str) -> asyncio.Future[str | None]:
        """The value of the variable `name`, trailing line feeds dropped, or None when it
        is unset: `printenv NAME`.
        Returns an awaitable.
        """
    def exists(self, name: str) -> asyncio.Future[bool]:
        """Whether the variable `name` is set: `printenv NAME`.
        Returns an awaitable.
        """
