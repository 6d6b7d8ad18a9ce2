"""host.sudo(user=None): a context manager; the host's commands inside it
run as `sudo [-u USER] /bin/sh -c LINE`, nested ones wrapped in turn.

It reaches everything run through the host's commands (`run`,
`check_output`, the modules built on commands) and quorvane's Python probes
behind the group, package, service (is_running, is_enabled, is_masked,
exists), socket (tcp/udp), interface and system_info modules. The native
probes behind file, user (all but `name`), sysctl, mount_point, unix
sockets and service's systemd_properties/is_valid ask as the connection's
own user."""

from __future__ import annotations

import contextlib
from collections.abc import Iterator

from .base import InstanceModule


class Sudo(InstanceModule):
    @contextlib.contextmanager
    def __call__(self, user: str | None = None) -> Iterator[None]:
        backend = self._host.backend
        outer = backend.get_command

        def get_command(command: str, *args: str) -> str:
            return str(outer(backend.get_sudo_command(backend.quote(command, *args), user)))

        backend.get_command = get_command
        try:
            yield
        finally:
            backend.get_command = outer

    def __repr__(self) -> str:
        return "<sudo>"
