"""Stand-ins for tools a test machine cannot run for real (no systemd, no
Nix) or whose output a test must control: each stub prints canned output,
exits with a canned status, and records every argument vector it received."""

import os
import shlex
from pathlib import Path

import pytest

# The stub reads its answer with /bin/cat by path, so that `cat` itself can
# be stubbed.
STUB = """#!/bin/sh
dir={dir}
for arg in "$@"; do printf '%s\\037' "$arg"; done >> "$dir/calls"
printf '\\n' >> "$dir/calls"
/bin/cat "$dir/stdout"
/bin/cat "$dir/stderr" >&2
exit $(/bin/cat "$dir/rc")
"""


class Stub:
    def __init__(self, bin_dir: Path, name: str):
        self.name = name
        self.dir = bin_dir.parent / "stub-state" / name
        self.dir.mkdir(parents=True, exist_ok=True)
        self.set()
        script = bin_dir / name
        script.write_text(STUB.format(dir=shlex.quote(str(self.dir))))
        script.chmod(0o755)

    def set(self, stdout: str | bytes = "", stderr: str | bytes = "", rc: int = 0) -> "Stub":
        for part, value in (("stdout", stdout), ("stderr", stderr)):
            data = value.encode() if isinstance(value, str) else value
            (self.dir / part).write_bytes(data)
        (self.dir / "rc").write_text(str(rc))
        (self.dir / "calls").write_text("")
        return self

    @property
    def calls(self) -> list[list[str]]:
        """Argument vectors received so far, program name excluded."""
        lines = (self.dir / "calls").read_text().splitlines()
        return [line.split("\x1f")[:-1] for line in lines]


class StubTools:
    def __init__(self, root: Path):
        self.bin = root / "bin"
        self.bin.mkdir(parents=True)
        self._stubs: dict[str, Stub] = {}

    def __call__(self, name: str, stdout: str | bytes = "", stderr="", rc: int = 0) -> Stub:
        if name not in self._stubs:
            self._stubs[name] = Stub(self.bin, name)
        return self._stubs[name].set(stdout, stderr, rc)


@pytest.fixture
def stub_tools(tmp_path, monkeypatch):
    """Puts a directory of stubs first on PATH; commands inherit PATH when
    they are started, so local hosts see the stubs at once."""
    tools = StubTools(tmp_path / "stubs")
    monkeypatch.setenv("PATH", f"{tools.bin}{os.pathsep}{os.environ['PATH']}")
    return tools
