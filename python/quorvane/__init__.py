"""quorvane: inspect machines from Python tests.

`connect()` opens a host — this machine, or one over SSH through a shared
OpenSSH master — and its probes answer facts by running ordinary tools there:

    import quorvane
    host = quorvane.connect("ssh://admin@db1")
    assert host.file("/etc/ssh/sshd_config").mode() == 0o600
    assert host.service("sshd").is_running()

`host.a` is the awaitable twin. The pytest plugin (installed with the
package) gives tests a `host` fixture; `quorvane facts` summarises hosts."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING

import _quorvane
from _quorvane import CommandResult

from ._become import Become
from ._commands import CommandFailed
from ._eventually import eventually, eventually_async
from ._guard import ProbeMethod, UnawaitedProbe, UncalledProbeMethod
from ._host import AsyncHost, Host
from ._ssh_config import generated_config
from .probe import Awaiting, Blocking, Probe, probe_method, register_probe
from .probes import Address, Container, Group, Interface, OsRelease, Package, PipPackage, Port, Uname, Unit

try:
    from importlib.metadata import version as _version

    __version__ = _version("quorvane")
except Exception:  # running from a source tree that was never installed
    __version__ = "0.0.0"

if TYPE_CHECKING:
    from _quorvane import (
        AsyncEnvironment,
        AsyncFile,
        AsyncMountPoint,
        AsyncNixPackage,
        AsyncProcess,
        AsyncService,
        AsyncSocket,
        AsyncSysctl,
        AsyncSystemInfo,
        AsyncUser,
        Environment,
        File,
        MountPoint,
        NixPackage,
        Process,
        Service,
        Socket,
        Sysctl,
        SystemInfo,
        User,
    )
else:
    from ._probes import GUARDED as _GUARDED

    globals().update({native.__name__: guarded for native, guarded in _GUARDED.items()})

__all__ = [
    "Address",
    "AsyncEnvironment",
    "AsyncFile",
    "AsyncHost",
    "AsyncMountPoint",
    "AsyncNixPackage",
    "AsyncProcess",
    "AsyncService",
    "AsyncSocket",
    "AsyncSysctl",
    "AsyncSystemInfo",
    "AsyncUser",
    "Awaiting",
    "Become",
    "Blocking",
    "CommandFailed",
    "CommandResult",
    "Container",
    "Environment",
    "File",
    "Group",
    "Host",
    "Interface",
    "MountPoint",
    "NixPackage",
    "OsRelease",
    "Package",
    "PipPackage",
    "Port",
    "Probe",
    "ProbeMethod",
    "Process",
    "Service",
    "Socket",
    "Sysctl",
    "SystemInfo",
    "Uname",
    "UnawaitedProbe",
    "UncalledProbeMethod",
    "Unit",
    "User",
    "__version__",
    "connect",
    "eventually",
    "eventually_async",
    "probe_method",
    "register_probe",
]

DEFAULT_CONNECT_TIMEOUT = 10.0


def connect(
    connection: str = "local://",
    ssh_config: str | os.PathLike[str] | None = None,
    *,
    connect_timeout: float | None = DEFAULT_CONNECT_TIMEOUT,
    mux: str = "direct",
    command_timeout: float | None = None,
    become: Become | None = None,
) -> Host:
    """Opens the host named by `connection` and returns it.

    `connection`: "local://" (or "") for this machine, "ssh://[user@]host[:port]"
    for a remote one, "podman://[user@]name" or "docker://[user@]name" for a
    running container. `ssh_config`: an OpenSSH client configuration file to
    use instead of the user's own. `connect_timeout`: seconds (rounded up to
    whole ones) an SSH connect may take before it fails, or None for ssh's own
    default; it reaches ssh through a generated configuration that sets
    ConnectTimeout and then includes `ssh_config` (or the user's own files).
    `mux`: how SSH commands reach the master: "direct" (the default) opens
    each session on its control socket itself (a few times cheaper, and a
    cancel stops the remote program); "client" starts an `ssh` client through
    the socket for each, as `_quorvane.Host._from_config` does by default (use
    it when the remote login shell is of the csh family). `command_timeout`:
    seconds any command of the host may run, probes' included, unless a call
    gives its own `timeout=`; then it is ended and `TimeoutError` raised.
    `become`: a `Become` that every command of the returned host takes
    (sudo, su or doas to another user; see docs/become.md); the connection
    itself is shared with hosts of the same string without it. A refusal of
    the method raises PermissionError at the command; su or doas with a
    password raise ValueError here.

    Hosts are cached per exact connection string for the life of the process:
    a second connect of the same string returns the same connection, with the
    configuration of the first. Raises ConnectionError (with notes: the host,
    the command, ssh's diagnostics) when the host cannot be reached, and
    ValueError for a malformed string."""
    if not isinstance(connection, str):
        raise TypeError(f"connection must be str, not {type(connection).__name__}")
    config = None if ssh_config is None else os.fspath(ssh_config)
    if connection.startswith("ssh://") and connect_timeout is not None:
        config = generated_config(config, connect_timeout)
    if become is not None and not isinstance(become, Become):
        raise TypeError(f"become must be a quorvane.Become or None, not {type(become).__name__}")
    native = _quorvane.Host._from_config(connection, config, mux=mux, command_timeout=command_timeout)
    if become is not None:
        native = native._with_become(become)
    return Host(native, become)
