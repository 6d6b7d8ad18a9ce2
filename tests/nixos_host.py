"""The NixOS-like test machine: a small system tree (store, profiles, unit
links, /run/current-system) mounted in private mount namespaces, reached over
SSH through an sshd inside one and as the local host through a probe server
inside another, with stub tools first on PATH in both.

Run as a script, this file is that probe server."""

import builtins
import contextlib
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from faces import FacedHost
from sshd import close_masters, start_sshd
from stub_tools import Stub, StubTools

# -- The system tree -------------------------------------------------------

# Nix's base-32 digits: no e, o, t or u.
HASH_DIGITS = "0123456789abcdfghijklmnpqrsvwxyz"


def store_path(name: str) -> str:
    """A store path whose 32-character hash is derived from the name, so the
    tree (and any table built from it) is the same in every run."""
    digest = hashlib.sha256(name.encode()).digest()
    return "/nix/store/" + "".join(HASH_DIGITS[b % 32] for b in digest) + "-" + name


RELEASE = "24.05.20240101.abcdef0"
NIXOS_VERSION = f"{RELEASE} (Uakari)"
SYSTEM = store_path(f"nixos-system-testhost-{RELEASE}")
OLDER_SYSTEMS = (store_path("nixos-system-testhost-23.11.20231201.1234567"),
                 store_path("nixos-system-testhost-23.11.20231215.89abcde"))
KERNEL = f"{store_path('linux-6.6.30')}/bzImage"
LABEL = "NixOS 24.05 (Linux 6.6.30)"
ARCH = "x86_64-linux"
SYSTEM_PATH = store_path("system-path")  # what sw links to
USERS_GROUPS = store_path("users-groups.json")
DECLARED_USERS = ("root", "alice", "bob")
DECLARED_GROUPS = ("root", "wheel", "users")
SPECIALISATIONS = ("nvidia", "powersave")
GENERATIONS = 3
# Program in sw/bin -> the package providing it.
PROGRAMS = {"git": "git-2.44.0", "python3": "python3-3.11.9", "gcc": "gcc-wrapper-13.2.0",
            "foo": "foo-unstable", "foobar": "foobar-1.0"}
# What `nix-store -q --references /run/current-system/sw` prints: sorted, as Nix does.
SW_REFERENCES = tuple(sorted(store_path(package) for package in PROGRAMS.values()))
# Unit links of /etc/systemd/system into the store, and one unit that is a plain file.
UNIT_FILES = {unit: f"{store_path('unit-' + unit)}/{unit}" for unit in ("sshd.service", "nginx.service")}
LOCAL_UNIT = "local-backup.service"

# Tools with no working real form here (no systemd running, no Nix), so
# stubs answer for them; and PATH as sshd gives it to root, stubs first.
STUBBED = ("systemctl", "systemd-analyze", "nix-store")
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def boot_json() -> str:
    return json.dumps({
        "org.nixos.bootspec.v1": {
            "init": f"{SYSTEM}/init",
            "initrd": f"{store_path('initrd-linux-6.6.30')}/initrd",
            "kernel": KERNEL,
            "kernelParams": ["loglevel=4", "console=ttyS0"],
            "label": LABEL,
            "system": ARCH,
            "toplevel": SYSTEM,
        },
        "org.nixos.specialisation.v1": {},
    }, indent=2) + "\n"


def users_groups() -> str:
    # NixOS writes this file compactly (no blank after a colon), which is
    # what is_declared's plain substring search relies on.
    groups = [{"gid": gid, "members": ["alice"] if name == "wheel" else [], "name": name}
              for gid, name in zip((0, 1, 100), DECLARED_GROUPS)]
    users = [{"description": name.title(), "group": "root" if uid == 0 else "users",
              "home": "/root" if uid == 0 else f"/home/{name}", "isSystemUser": False,
              "name": name, "uid": uid}
             for uid, name in zip((0, 1000, 1001), DECLARED_USERS)]
    return json.dumps({"groups": groups, "mutableUsers": True, "users": users},
                      sort_keys=True, separators=(",", ":"))


def activate_script() -> str:
    return (f"#!{store_path('bash-5.2p26')}/bin/bash\n"
            f"systemConfig='{SYSTEM}'\n"
            "export PATH=/empty\n"
            "# Set up the declared users and groups.\n"
            f"{store_path('perl-5.38.2-env')}/bin/perl -w "
            f"{store_path('update-users-groups.pl')} {USERS_GROUPS}\n")


def build_tree(root: Path) -> None:
    """Writes /nix (store and profiles) under root/nix and the unit links
    under root/systemd-system."""

    def at(path: str) -> Path:
        return root / path.lstrip("/")

    def write(path: str, text: str) -> None:
        at(path).parent.mkdir(parents=True, exist_ok=True)
        at(path).write_text(text)

    def link(path: str, target: str) -> None:
        at(path).parent.mkdir(parents=True, exist_ok=True)
        at(path).symlink_to(target)

    for program, package in PROGRAMS.items():
        write(f"{store_path(package)}/bin/{program}", f"#!/bin/sh\necho {package}\n")
        link(f"{SYSTEM_PATH}/bin/{program}", f"{store_path(package)}/bin/{program}")
    write(KERNEL, "not a kernel\n")
    write(USERS_GROUPS, users_groups())
    for unit, path in UNIT_FILES.items():
        write(path, f"[Unit]\nDescription={unit}\n")
        link(f"/systemd-system/{unit}", path)
    write(f"/systemd-system/{LOCAL_UNIT}", "[Unit]\nDescription=Local backup\n")

    write(f"{SYSTEM}/nixos-version", NIXOS_VERSION)
    write(f"{SYSTEM}/boot.json", boot_json())
    write(f"{SYSTEM}/activate", activate_script())
    link(f"{SYSTEM}/kernel", KERNEL)
    link(f"{SYSTEM}/sw", SYSTEM_PATH)
    for name in SPECIALISATIONS:
        variant = store_path(f"nixos-system-testhost-{name}-{RELEASE}")
        write(f"{variant}/nixos-version", NIXOS_VERSION)
        link(f"{SYSTEM}/specialisation/{name}", variant)
    for older in OLDER_SYSTEMS:
        write(f"{older}/nixos-version", "23.11\n")

    profiles = "/nix/var/nix/profiles"
    for number, target in enumerate((*OLDER_SYSTEMS, SYSTEM), start=1):
        link(f"{profiles}/system-{number}-link", target)
    link(f"{profiles}/system", f"system-{GENERATIONS}-link")
    at(f"{profiles}/per-user/root").mkdir(parents=True)
    link(f"{profiles}/default", f"{profiles}/per-user/root/profile")


# Run inside a fresh mount namespace (with /run already private). /nix does
# not exist on the real root and must not be created there, so the namespace
# gets a root of its own: a tmpfs holding binds of every top-level entry,
# plus /nix. Marking it unbindable keeps the recursive binds of /tmp (where
# it lives) from copying it into itself.
PRELUDE = """\
root={root}
new="$root/new-root"
mount -t tmpfs -o mode=755 tmpfs "$new"
mount --make-unbindable "$new"
for entry in /* /.[!.]*; do
  name=${{entry#/}}
  if [ -L "$entry" ]; then cp -P "$entry" "$new/$name"
  elif [ -d "$entry" ]; then mkdir "$new/$name"; mount --rbind "$entry" "$new/$name"
  elif [ -e "$entry" ]; then : > "$new/$name"; mount --bind "$entry" "$new/$name"
  fi
done
mkdir "$new/nix" "$new/.old-root"
cd "$new"
pivot_root . .old-root
umount -l /.old-root
rmdir /.old-root
mount --bind "$root/nix" /nix
mount --bind "$root/systemd-system" /etc/systemd/system
mount --bind "$root/tools/bin" /usr/local/bin
ln -s {system} /run/current-system
"""

# -- Stubs -----------------------------------------------------------------

RECORDER = """#!/bin/sh
dir={dir}
for arg in "$@"; do printf '%s\\037' "$arg"; done >> "$dir/calls"
printf '\\n' >> "$dir/calls"
exec {real} "$@"
"""

# What a login shell does for a program it cannot find: the SSH backend takes
# status 127 as "the remote command could not be started".
NOT_FOUND = """#!/bin/sh
echo "{name}: command not found" >&2
exit 127
"""


class Recorder(Stub):
    """Records each argument vector like a stub, then runs the real tool."""

    def __init__(self, bin_dir: Path, name: str):
        super().__init__(bin_dir, name)
        real = shutil.which(name, path="/usr/bin:/bin")
        (bin_dir / name).write_text(RECORDER.format(dir=shlex.quote(str(self.dir)), real=real))


# -- The probe server (runs inside the namespace) --------------------------


def serve() -> None:
    """Answers probe requests on stdin, one JSON line each way, so the test
    process can ask the local host of the namespace what it asks over SSH."""
    import _quorvane

    host = _quorvane.Host._from_config("local://")
    probes = []
    for line in sys.stdin:
        request = json.loads(line)
        try:
            if request["op"] == "make":
                faced = FacedHost(host, request["awaitable"])
                probe = getattr(faced, request["factory"])(*request["args"], **request["kwargs"])
                probes.append(probe)
                answer = {"value": [len(probes) - 1, repr(probe)]}
            else:
                probe = probes[request["probe"]]
                saved = os.environ["PATH"]
                os.environ["PATH"] = request["path"] or saved
                try:
                    value = getattr(probe, request["method"])(*request["args"], **request["kwargs"])
                finally:
                    os.environ["PATH"] = saved
                answer = {"value": value}
            text = json.dumps(answer)
        except Exception as error:
            args = list(error.args)
            try:
                json.dumps(args)
            except TypeError:
                args = [str(error)]
            text = json.dumps({"error": {"type": type(error).__name__, "args": args,
                                         "notes": getattr(error, "__notes__", [])}})
        print(text, flush=True)


class ProbeServer:
    """The test process's end of the probe server."""

    def __init__(self, root: Path, prelude: Path):
        self.log = root / "probe-server.log"
        script = 'mount -t tmpfs -o mode=755 tmpfs /run && sh -e "$1" && exec "$2" "$3"'
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(
                ["unshare", "-m", "sh", "-c", script, "sh", str(prelude), sys.executable, __file__],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True, cwd="/",
                env=dict(os.environ, PATH=PATH))
        # Tests swap this in to make every tool impossible to start.
        self.path: str | None = None

    def ask(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"the probe server exited; see {self.log}")
        answer = json.loads(line)
        if "error" in answer:
            error = answer["error"]
            kind = getattr(builtins, error["type"], None)
            if not (isinstance(kind, type) and issubclass(kind, BaseException)):
                kind = RuntimeError
            exception = kind(*error["args"])
            for note in error["notes"]:
                exception.add_note(note)
            raise exception
        return answer["value"]

    def stop(self) -> None:
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


class ServedProbe:
    def __init__(self, server: ProbeServer, number: int, text: str):
        self._server = server
        self._number = number
        self._repr = text

    def __repr__(self):
        return self._repr

    def __getattr__(self, method):
        def call(*args, **kwargs):
            return self._server.ask(op="call", probe=self._number, method=method, args=args,
                                    kwargs=kwargs, path=self._server.path)

        return call


class ServedHost:
    """Factories of the namespace's local host on one face, asked through
    the probe server; the same surface as FacedHost."""

    def __init__(self, server: ProbeServer, awaitable: bool):
        self.server = server
        self.awaitable = awaitable

    def __getattr__(self, factory):
        def make(*args, **kwargs):
            number, text = self.server.ask(op="make", awaitable=self.awaitable, factory=factory,
                                           args=args, kwargs=kwargs)
            return ServedProbe(self.server, number, text)

        return make


# -- Fixtures --------------------------------------------------------------


class NixosMachine:
    """The session's NixOS-like machine: tree, stubs, and both ways in."""

    def __init__(self, root: Path):
        self.root = root
        build_tree(root)
        (root / "new-root").mkdir()
        (root / "no-tools").mkdir()
        self.saved = root / "saved"
        self.saved.mkdir()
        self.tools = StubTools(root / "tools")
        self.reset_stubs()
        self.prelude = root / "prelude.sh"
        self.prelude.write_text(PRELUDE.format(root=shlex.quote(str(root)), system=SYSTEM))
        self.sshd = None
        self.server = None

    def start(self, keys) -> None:
        import _quorvane

        prelude = f"sh -e {shlex.quote(str(self.prelude))}"
        self.sshd = start_sshd(self.root / "sshd", keys, prelude=prelude)
        self.ssh_host = _quorvane.Host._from_config(f"ssh://{self.sshd.alias('nixos')}",
                                                    str(self.sshd.client_config))
        self.server = ProbeServer(self.root, self.prelude)

    def stop(self, ssh_state_dir: Path) -> None:
        if self.server:
            self.server.stop()
        close_masters(ssh_state_dir)
        if self.sshd:
            self.sshd.stop()

    def reset_stubs(self) -> None:
        """Default answers: silence, and the references of the tree's sw."""
        references = "\n".join(SW_REFERENCES) + "\n"
        self.stubs = {name: self.tools(name, references if name == "nix-store" else "")
                      for name in STUBBED}

    def system_entry(self, name: str) -> Path:
        """Where the host keeps an entry of /run/current-system."""
        return self.root / SYSTEM.lstrip("/") / name


def remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    else:
        path.unlink(missing_ok=True)


class NixosHost:
    """The machine as one host kind (local or ssh) on one face, with
    FacedHost's factories and a hand on the stubs and the running system."""

    def __init__(self, machine: NixosMachine, kind: str, awaitable: bool):
        self.machine = machine
        self.kind = kind
        self.awaitable = awaitable
        self.face = "awaitable" if awaitable else "blocking"
        self._target = (FacedHost(machine.ssh_host, awaitable) if kind == "ssh"
                        else ServedHost(machine.server, awaitable))
        self._replaced: list[str] = []
        self._recorded: list[str] = []

    def __repr__(self):
        return f"<nixos {self.kind} {self.face}>"

    def __getattr__(self, factory):
        return getattr(self._target, factory)

    def stub(self, name: str, stdout: str | bytes | None = None, stderr: str | bytes = "",
             rc: int = 0) -> Stub:
        """A stubbed tool as the test found it (each test starts with the
        default answers and no calls), or, given an answer, with that canned
        answer and its calls forgotten."""
        assert name in STUBBED, name
        if stdout is None and not stderr and not rc:
            return self.machine.stubs[name]
        return self.machine.tools(name, stdout or "", stderr, rc)

    def record(self, name: str) -> Recorder:
        """Puts a recording wrapper of a real tool first on PATH for this test."""
        self._recorded.append(name)
        return Recorder(self.machine.tools.bin, name)

    def replace(self, entry: str, content: str | None) -> None:
        """Replaces an entry of the running system for this test: with a file
        of that content, or with nothing."""
        path = self.machine.system_entry(entry)
        if entry not in self._replaced:
            self._replaced.append(entry)
            path.rename(self.machine.saved / entry)
        else:
            remove(path)
        if content is not None:
            path.write_text(content)

    @contextlib.contextmanager
    def cannot_start(self, name: str):
        """Within the block the tool cannot be started: locally it is found
        nowhere on PATH, over SSH the login shell reports it not found."""
        if self.kind == "local":
            self.machine.server.path = str(self.machine.root / "no-tools")
            try:
                yield
            finally:
                self.machine.server.path = None
            return
        script = self.machine.tools.bin / name
        before = script.read_text() if script.exists() else None
        script.write_text(NOT_FOUND.format(name=name))
        script.chmod(0o755)
        try:
            yield
        finally:
            if before is None:
                script.unlink()
            else:
                script.write_text(before)

    def restore(self) -> None:
        for entry in self._replaced:
            path = self.machine.system_entry(entry)
            remove(path)
            (self.machine.saved / entry).rename(path)
        for name in self._recorded:
            (self.machine.tools.bin / name).unlink(missing_ok=True)
        self.machine.reset_stubs()


@pytest.fixture(scope="session")
def nixos_machine(tmp_path_factory, ssh_keys, ssh_state_dir):
    machine = NixosMachine(tmp_path_factory.mktemp("nixos"))
    try:
        machine.start(ssh_keys)
        yield machine
    finally:
        machine.stop(ssh_state_dir)


@pytest.fixture(params=[("local", False), ("local", True), ("ssh", False), ("ssh", True)],
                ids=["local-blocking", "local-awaitable", "ssh-blocking", "ssh-awaitable"])
def nixos(request, nixos_machine):
    """The NixOS-like machine, locally and over SSH, on both faces."""
    host = NixosHost(nixos_machine, *request.param)
    yield host
    host.restore()


if __name__ == "__main__":
    serve()
