"""The probe classes `Host` and `AsyncHost` hand out: one guarded class per
native probe class, made from it at import (see `_guard`)."""

from __future__ import annotations

import _quorvane

from ._guard import Probe, guarded_class

# Factory name on the hosts -> (blocking class, awaitable class), native.
NATIVE_FACTORIES: dict[str, tuple[type, type]] = {
    "file": (_quorvane.File, _quorvane.AsyncFile),
    "user": (_quorvane.User, _quorvane.AsyncUser),
    "service": (_quorvane.Service, _quorvane.AsyncService),
    "system_info": (_quorvane.SystemInfo, _quorvane.AsyncSystemInfo),
    "nix_package": (_quorvane.NixPackage, _quorvane.AsyncNixPackage),
    "process": (_quorvane.Process, _quorvane.AsyncProcess),
    "socket": (_quorvane.Socket, _quorvane.AsyncSocket),
    "mountpoint": (_quorvane.MountPoint, _quorvane.AsyncMountPoint),
    "sysctl": (_quorvane.Sysctl, _quorvane.AsyncSysctl),
    "environment": (_quorvane.Environment, _quorvane.AsyncEnvironment),
}

GUARDED: dict[type, type[Probe]] = {
    native: guarded_class(native) for pair in NATIVE_FACTORIES.values() for native in pair
}
# `assert host.run(...).succeeded` (a property elsewhere) must not pass by
# being a bound method.
GUARDED[_quorvane.CommandResult] = guarded_class(_quorvane.CommandResult)
