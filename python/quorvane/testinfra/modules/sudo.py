"""host.sudo(user=None): a context manager; the host's commands inside it
run as `sudo [-u USER] /bin/sh -c LINE`, nested ones wrapped in turn, as
testinfra's do. The probes behind the modules run their commands (argument
vectors, not lines) through quorvane's own privilege as the innermost USER:
`sudo -n -u USER`, straight from the connecting user, so a rule that wants
a password fails at once (PermissionError) rather than waiting for one."""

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
        backend.sudo_users.append(user)
        try:
            yield
        finally:
            backend.sudo_users.pop()
            backend.get_command = outer

    def __repr__(self) -> str:
        return "<sudo>"
