"""Drives both faces of the module from many threads at once, for the
ThreadSanitizer run (scripts/tsan.sh); also runs under a plain build.

    .venv/bin/python tests/tsan_drive.py [--rounds N]

A local host, an SSH host (a throwaway sshd, tests/sshd.py) reached through
ssh clients and through our own sessions, and a podman container where podman
runs (tests/containers.py) are shared by several threads that each run their
own asyncio loop, and by many threads making blocking calls at the same time
(blocking calls release the interpreter lock while they wait, so they meet
on one host's runtime). Every call's answer is checked; commands
carry a token of their own, so an answer delivered to the wrong caller shows.
Awaitable calls are also cancelled before, during and after their command
runs. Then the SSH hosts' masters are killed and every thread drives those
hosts again at once: their first calls share one new master per host.
Prints what it drove; exits non-zero on any wrong answer or a hang.
"""

from __future__ import annotations

import argparse
import asyncio
import faulthandler
import itertools
import os
import pwd
import random
import shutil
import signal
import stat
import sys
import tempfile
import threading
import time
import traceback
from collections import Counter
from pathlib import Path

# Children (sshd, ssh, every command) must not inherit a preloaded sanitizer
# runtime: only this interpreter is built for it.
os.environ.pop("LD_PRELOAD", None)

sys.path.insert(0, str(Path(__file__).resolve().parent))

import _quorvane  # noqa: E402
from containers import Container, ensure_image, podman_unusable  # noqa: E402
from processes import exited, master_pid, wait_for  # noqa: E402
from sshd import Keys, close_masters, master_sockets, start_sshd  # noqa: E402

ASYNC_THREADS = 3
BLOCKING_THREADS = 6
HANG_AFTER = 240  # seconds; a stuck call dumps every thread's stack and fails

MISSING_PROGRAM = "qv-no-such-program"
PASSWD_MODE = stat.S_IMODE(os.stat("/etc/passwd").st_mode)


class Facts:
    """What a host's answers must be."""

    def __init__(self, name: str, user: str, home: str, pid_visible: bool = True):
        self.name, self.user, self.home = name, user, home
        # Whether this process shows in the host's process list (not from
        # inside a container's PID namespace).
        self.pid_visible = pid_visible


def cases(facts: Facts):
    """(label, call, check) triples: `call(target, token)` works on a Host and
    on its AsyncHost alike; `check(answer, token)` is true for a right answer.
    A check of None means the call must raise OSError."""
    return [
        ("run true", lambda h, t: h.run("true"),
         lambda r, t: (r.rc, r.stdout, r.stderr, r.succeeded()) == (0, "", "", True)),
        ("run false", lambda h, t: h.run("false"),
         lambda r, t: (r.rc, r.stdout, r.failed()) == (1, "", True)),
        ("run printf", lambda h, t: h.run("printf", "%s:%s", "qv", str(t)),
         lambda r, t: (r.rc, r.stdout) == (0, f"qv:{t}")),
        ("run sh", lambda h, t: h.run("sh", "-c", f"echo {t}; echo e{t} >&2; exit {t % 7}"),
         lambda r, t: (r.rc, r.stdout, r.stderr) == (t % 7, f"{t}\n", f"e{t}\n")),
        ("run missing", lambda h, t: h.run(MISSING_PROGRAM, str(t)), None),
        ("file exists", lambda h, t: h.file("/etc/passwd").exists(), lambda v, t: v is True),
        ("file absent", lambda h, t: h.file(f"/nonexistent/{t}").exists(),
         lambda v, t: v is False),
        ("file mode", lambda h, t: h.file("/etc/passwd").mode(), lambda v, t: v == PASSWD_MODE),
        ("user name", lambda h, t: h.user().name(), lambda v, t: v == facts.user),
        ("process list", lambda h, t: h.process().list(),
         lambda v, t: any(r["pid"] == (str(os.getpid()) if facts.pid_visible else "1") for r in v)),
        ("sysctl", lambda h, t: h.sysctl("kernel.ostype").value(), lambda v, t: v == "Linux"),
        ("environment", lambda h, t: h.environment().get("HOME"), lambda v, t: v == facts.home),
    ]


class Tally:
    """Counts shared by every thread, and the wrong answers seen."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts: Counter[str] = Counter()
        self.failures: list[str] = []
        self.tokens = itertools.count(1)

    def token(self) -> int:
        with self.lock:
            return next(self.tokens)

    def add(self, kind: str) -> None:
        with self.lock:
            self.counts[kind] += 1

    def fail(self, text: str) -> None:
        with self.lock:
            self.counts["wrong"] += 1
            self.failures.append(text)


def judge(tally: Tally, where: str, label: str, check, token: int, answer, error) -> None:
    """Records one finished call: its answer or the exception it raised."""
    if check is None:
        if isinstance(error, OSError) and not isinstance(error, ConnectionError):
            tally.add("answered")
        else:
            tally.fail(f"{where} {label} #{token}: expected OSError, got {answer!r} / {error!r}")
    elif error is not None:
        tally.fail(f"{where} {label} #{token}: raised {type(error).__name__}: {error}")
    elif not check(answer, token):
        tally.fail(f"{where} {label} #{token}: wrong answer {answer!r}")
    else:
        tally.add("answered")


def open_hosts(hosts):
    """The hosts as this thread sees them: looked up again in the host cache,
    which must hand back the connected host, not connect anew."""
    return [(_quorvane.Host._from_config(*args), facts) for args, facts in hosts]


def blocking_worker(hosts, tally: Tally, rounds: int, seed: int) -> None:
    rng = random.Random(seed)
    mine = open_hosts(hosts)
    for _ in range(rounds):
        for host, facts in mine:
            todo = cases(facts)
            rng.shuffle(todo)
            for label, call, check in todo:
                token = tally.token()
                try:
                    answer, error = call(host, token), None
                except Exception as e:  # judged below
                    answer, error = None, e
                judge(tally, f"blocking {facts.name}", label, check, token, answer, error)


async def checked(host, facts: Facts, label, call, check, tally: Tally, token: int) -> None:
    try:
        answer, error = await call(host.a, token), None
    except asyncio.CancelledError:
        raise
    except Exception as e:  # judged below
        answer, error = None, e
    judge(tally, f"awaitable {facts.name}", label, check, token, answer, error)


async def cancel_running(host, facts: Facts, tally: Tally, rng: random.Random) -> None:
    """Cancels a command that is most likely running: the future ends
    cancelled, unless it had already answered (a thread making blocking calls
    can keep this loop from running for that long)."""
    future = host.a.run("sleep", "0.3")
    await asyncio.sleep(rng.uniform(0, 0.05))
    if future.cancel():
        try:
            await future
        except asyncio.CancelledError:
            tally.add("cancelled")
        else:
            tally.fail(f"awaitable {facts.name}: a cancelled sleep answered {future.result()!r}")
        return
    try:
        result, error = future.result(), None
    except Exception as e:  # judged below
        result, error = None, e
    judge(tally, f"awaitable {facts.name}", "run sleep", lambda r, t: r.rc == 0, 0, result, error)


async def cancel_at_random(host, facts: Facts, tally: Tally, rng: random.Random) -> None:
    """A checked call cancelled at a random moment, through a task or through
    wait_for: it either answered rightly first or ends cancelled."""
    label, call, check = rng.choice(cases(facts))
    token = tally.token()
    work = checked(host, facts, label, call, check, tally, token)
    if rng.random() < 0.5:
        try:
            await asyncio.wait_for(work, timeout=rng.uniform(0, 0.01))
        except TimeoutError:
            tally.add("cancelled")
        return
    task = asyncio.ensure_future(work)
    await asyncio.sleep(rng.uniform(0, 0.01))
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        tally.add("cancelled")


async def async_rounds(hosts, tally: Tally, rounds: int, seed: int) -> None:
    rng = random.Random(seed)
    mine = open_hosts(hosts)
    for _ in range(rounds):
        work = []
        for host, facts in mine:
            for label, call, check in cases(facts):
                work.append(checked(host, facts, label, call, check, tally, tally.token()))
            work.append(cancel_running(host, facts, tally, rng))
            work += [cancel_at_random(host, facts, tally, rng) for _ in range(2)]
        rng.shuffle(work)
        await asyncio.gather(*work)
        # A future cancelled before the runtime has even started its work.
        host, facts = rng.choice(mine)
        future = host.a.run("true")
        future.cancel()
        await asyncio.sleep(0)
        if future.cancelled():
            tally.add("cancelled")
        else:
            tally.fail(f"awaitable {facts.name}: a future cancelled at once is not cancelled")


def async_worker(hosts, tally: Tally, rounds: int, seed: int) -> None:
    asyncio.run(async_rounds(hosts, tally, rounds, seed))


def guarded(worker, hosts, tally: Tally, rounds: int, seed: int) -> None:
    """A worker whose every escaping exception counts as a failure."""
    try:
        worker(hosts, tally, rounds, seed)
    except BaseException:  # noqa: BLE001 (reported, not lost in a thread)
        tally.fail(f"{threading.current_thread().name} died:\n{traceback.format_exc()}")


def drive(hosts, tally: Tally, rounds: int) -> float:
    """Every worker thread on these hosts at once; the seconds it took."""
    threads = [
        threading.Thread(target=guarded, args=(async_worker, hosts, tally, rounds, i))
        for i in range(ASYNC_THREADS)
    ] + [
        threading.Thread(target=guarded, args=(blocking_worker, hosts, tally, rounds, 100 + i))
        for i in range(BLOCKING_THREADS)
    ]
    t0 = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.monotonic() - t0


def kill_masters(state: Path) -> None:
    """Kills every master under `state` by the pid it reports, and waits
    until each is gone."""
    for sock in master_sockets(state):
        pid = master_pid(sock)
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: exited(pid), "a killed master to end")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=40)
    args = parser.parse_args()
    faulthandler.dump_traceback_later(HANG_AFTER, exit=True)

    root = Path(tempfile.mkdtemp(prefix="qv-tsan-"))
    os.environ["XDG_STATE_HOME"] = str(root / "state")
    server = start_sshd(root / "sshd", Keys.generate(root / "keys"))
    container = None
    try:
        me = pwd.getpwuid(os.getuid())
        local_args = ("local://",)
        remote_args = (f"ssh://{server.alias('tsan')}", str(server.client_config))
        # The same server again, its commands as our own control-socket
        # sessions; the first open decides, later lookups find it cached.
        direct_args = (f"ssh://{server.alias('tsan-direct')}", str(server.client_config))
        hosts = [
            (local_args, Facts("local", me.pw_name, os.environ["HOME"])),
            (remote_args, Facts("ssh", server.user, pwd.getpwnam(server.user).pw_dir)),
            (direct_args, Facts("ssh", server.user, pwd.getpwnam(server.user).pw_dir)),
        ]
        _quorvane.Host._from_config(*direct_args, mux="direct")
        why_not = podman_unusable()
        if why_not is None:
            container = Container(ensure_image())
            hosts.append(((container.string(),), Facts("container", "root", "/root", pid_visible=False)))
        else:
            print(f"no container host: {why_not}")
        for host_args, _ in hosts:
            _quorvane.Host._from_config(*host_args)  # connected here, before any thread
        tally = Tally()
        elapsed = drive(hosts, tally, args.rounds)
        masters = master_sockets(root / "state")
        if len(masters) != 2:
            tally.fail(f"two SSH hosts, but {len(masters)} master connections: {masters}")
        # Dead masters, found by every thread at once.
        kill_masters(root / "state")
        elapsed += drive([host for host in hosts if host[1].name == "ssh"], tally, 1)
        # A dead master's directory goes with the last call that held it.
        gone_by = time.monotonic() + 10
        while set(master_sockets(root / "state")) & set(masters) and time.monotonic() < gone_by:
            time.sleep(0.02)
        fresh = master_sockets(root / "state")
        if len(fresh) != 2 or set(fresh) & set(masters):
            tally.fail(f"two new masters after the old ones died, but: {fresh}")
    finally:
        if container is not None:
            container.remove()
        close_masters(root / "state")
        server.stop()
        shutil.rmtree(root, ignore_errors=True)

    counts = tally.counts
    print(f"module: {_quorvane.__file__}")
    kinds = ", ".join(sorted({facts.name for _, facts in hosts}))
    print(f"{ASYNC_THREADS} event-loop threads and {BLOCKING_THREADS} blocking threads, "
          f"{args.rounds} rounds each, hosts: {kinds}, {elapsed:.1f} s")
    print(f"calls driven: {sum(counts.values())} "
          f"(answered and checked {counts['answered']}, cancelled {counts['cancelled']}, "
          f"wrong {counts['wrong']})")
    for failure in tally.failures[:20]:
        print("WRONG:", failure)
    return 1 if tally.failures else 0


if __name__ == "__main__":
    sys.exit(main())
