"""Stress run of _quorvane: many calls, random cancellation, failures mixed in.

    .venv/bin/python bench/stress.py [--scale F] [--seed N] [--phases 123]

Phases (counts times --scale):
  1. 10,000 awaitable local calls (`run` of true/false/echo and probes), 200
     in flight, about 30% cancelled at a random moment (wait_for with a tiny
     timeout, or task.cancel() after a random sleep);
  2. 3,000 awaitable calls over SSH against a throwaway sshd (tests/sshd.py),
     50 in flight, cancelled the same way; some are `sleep 0.5`, cancelled
     while the remote program runs. Before them, ten `sleep 25` are cancelled
     while they run: the server holds all ten sessions until those sleeps
     end, and an `echo` made next must wait that out, not fail;
  3. 100,000 blocking local calls, with failures mixed in: a missing program
     (OSError), non-zero exits, a probe whose output does not parse.

Every answer is checked (echo commands carry their own token). Before and
after each phase it shows the process's open descriptors, threads, zombie
children and RSS; "after" is taken once the children left running by
cancelled local calls have ended (at most 5 s later). Cancelled calls and the
failures a phase mixes in on purpose are expected; anything else (an error on
a call that should succeed, a wrong answer) is counted as unexpected, a few
samples are printed, and the exit status is 1. Zombie children left after a
phase also make it 1.
"""

from __future__ import annotations

import argparse
import asyncio
import errno
import os
import pwd
import random
import shutil
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import _quorvane  # noqa: E402
from sshd import Keys, close_masters, start_sshd  # noqa: E402

CANCEL_SHARE = 0.30
# Phase 2 starts by cancelling this many remote `sleep HELD_FOR` while they
# run: as many as one connection's sessions.
HELD_SESSIONS = 10
HELD_FOR = 25
MISSING_PROGRAM = "qv-no-such-program"
NO_ACCOUNT = "qv-no-such-account"
ENOENT_TEXT = os.strerror(errno.ENOENT)


# -- what the process holds --------------------------------------------------


def children_of(pid: int) -> list[tuple[int, str]]:
    """(pid, state) of every child of `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            text = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue  # gone meanwhile
        # "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        state, ppid = text[text.rindex(")") + 2:].split()[:2]
        if int(ppid) == pid:
            found.append((int(entry), state))
    return found


@dataclass
class Snapshot:
    fds: int
    threads: int
    zombies: int
    rss_kib: int

    @classmethod
    def take(cls) -> "Snapshot":
        rss = next(int(line.split()[1]) for line in Path("/proc/self/status").read_text().splitlines()
                   if line.startswith("VmRSS:"))
        zombies = sum(1 for _, state in children_of(os.getpid()) if state == "Z")
        return cls(len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task")), zombies,
                   rss)


def settle(keep: set[int]) -> None:
    """Waits (at most 5 s) until no child but those in `keep` is running."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if not [pid for pid, state in children_of(os.getpid()) if pid not in keep and state != "Z"]:
            return
        time.sleep(0.05)


# -- calls and their judgement -------------------------------------------------


@dataclass
class Spec:
    """One kind of call: `call(target, token)` on a Host or an AsyncHost, and
    what must come of it: `check(answer, token)` for an answer, or an OSError
    whose text `error_ok` accepts. `kind` names the right outcome."""

    label: str
    weight: int
    call: object
    kind: str = "answered"
    check: object = None
    error_ok: object = None


def run_specs(facts_user: str, facts_home: str) -> list[Spec]:
    return [
        Spec("run true", 30, lambda h, t: h.run("true"),
             check=lambda r, t: (r.rc, r.stdout, r.stderr) == (0, "", "")),
        Spec("run false", 10, lambda h, t: h.run("false"), "exit != 0 (expected)",
             check=lambda r, t: (r.rc, r.stdout) == (1, "")),
        Spec("run sh exit 3", 5, lambda h, t: h.run("sh", "-c", f"echo {t} >&2; exit 3"),
             "exit != 0 (expected)", check=lambda r, t: (r.rc, r.stderr) == (3, f"{t}\n")),
        Spec("run echo", 25, lambda h, t: h.run("echo", "qv", str(t)),
             check=lambda r, t: (r.rc, r.stdout) == (0, f"qv {t}\n")),
        Spec("file exists", 10, lambda h, t: h.file("/etc/passwd").exists(),
             check=lambda v, t: v is True),
        Spec("user name", 10, lambda h, t: h.user().name(), check=lambda v, t: v == facts_user),
        Spec("environment", 10, lambda h, t: h.environment().get("HOME"),
             check=lambda v, t: v == facts_home),
    ]


SLEEP = Spec("run sleep 0.5", 15, lambda h, t: h.run("sleep", "0.5"), check=lambda r, t: r.rc == 0)

FAILING = [
    Spec("missing program", 10, lambda h, t: h.run(MISSING_PROGRAM, str(t)),
         "OSError: missing program (expected)", error_ok=lambda text: text.startswith(ENOENT_TEXT)),
    Spec("unparsable uid", 5, lambda h, t: h.user(NO_ACCOUNT).uid(),
         "OSError: output does not parse (expected)",
         error_ok=lambda text: text.startswith("failed to parse uid")),
]


def judge(spec: Spec, token: int, answer, error) -> tuple[str, str | None]:
    """(outcome kind, description of an unexpected outcome or None)."""
    if spec.error_ok is not None:
        if (isinstance(error, OSError) and not isinstance(error, ConnectionError)
                and spec.error_ok(str(error))):
            return spec.kind, None
        what = f"{type(error).__name__}: {error}" if error else f"answered {answer!r}"
    elif error is not None:
        what = f"{type(error).__name__}: {error}"
    elif spec.check(answer, token):
        return spec.kind, None
    else:
        what = f"wrong answer {answer!r}"
    return f"unexpected: {what.splitlines()[0][:70]}", f"{spec.label} #{token}: {what}"


@dataclass
class Phase:
    name: str
    calls: int = 0
    seconds: float = 0.0
    before: Snapshot | None = None
    after: Snapshot | None = None
    waited: float = 0.0  # spent on purpose waiting out held sessions
    outcomes: Counter = field(default_factory=Counter)
    samples: list[str] = field(default_factory=list)

    def record(self, kind: str, unexpected: str | None) -> None:
        self.calls += 1
        self.outcomes[kind] += 1
        if unexpected and len(self.samples) < 5:
            self.samples.append(unexpected)

    @property
    def unexpected(self) -> int:
        return sum(n for kind, n in self.outcomes.items() if kind.startswith("unexpected"))


def pick(rng: random.Random, specs: list[Spec]) -> Spec:
    return rng.choices(specs, weights=[s.weight for s in specs])[0]


# -- the phases ----------------------------------------------------------------


async def checked_call(host, spec: Spec, token: int, phase: Phase) -> None:
    try:
        answer, error = await spec.call(host.a, token), None
    except asyncio.CancelledError:
        raise
    except Exception as e:  # judged below
        answer, error = None, e
    phase.record(*judge(spec, token, answer, error))


async def awaitable_calls(host, specs: list[Spec], count: int, in_flight: int, phase: Phase,
                          rng: random.Random) -> None:
    gate = asyncio.Semaphore(in_flight)
    tokens = iter(range(1, count + 1))

    def checked(spec: Spec, token: int):
        return checked_call(host, spec, token, phase)

    async def one() -> None:
        spec, token = pick(rng, specs), next(tokens)
        # A sleep is cancelled anywhere in its run, other calls early on.
        latest = 0.6 if spec is SLEEP else 0.01
        roll = rng.random()
        async with gate:
            if roll < CANCEL_SHARE / 2:
                try:
                    await asyncio.wait_for(checked(spec, token), rng.uniform(0, latest))
                except TimeoutError:
                    phase.record("cancelled", None)
            elif roll < CANCEL_SHARE:
                task = asyncio.ensure_future(checked(spec, token))
                await asyncio.sleep(rng.uniform(0, latest))
                task.cancel()
                try:
                    await task
                except asyncio.CancelledError:
                    phase.record("cancelled", None)
            else:
                await checked(spec, token)

    await asyncio.gather(*(one() for _ in range(count)))


async def hold_sessions(host, echo: Spec, phase: Phase) -> None:
    """Cancels HELD_SESSIONS long remote sleeps while they run: the server
    keeps their sessions until the sleeps end, so the call made next, not
    cancelled, is refused a session for that long and must wait it out."""
    t0 = time.perf_counter()
    futures = [host.a.run("sleep", str(HELD_FOR)) for _ in range(HELD_SESSIONS)]
    await asyncio.sleep(1)  # every one of them running
    for future in futures:
        if future.cancel():
            phase.record("cancelled", None)
        else:
            phase.record(f"unexpected: a sleep {HELD_FOR} ended within a second",
                         f"sleep {HELD_FOR}: {future!r}")
    await checked_call(host, echo, 0, phase)
    phase.waited = time.perf_counter() - t0


async def ssh_calls(host, specs: list[Spec], count: int, phase: Phase,
                    rng: random.Random) -> None:
    await hold_sessions(host, next(s for s in specs if s.label == "run echo"), phase)
    await awaitable_calls(host, specs, count, 50, phase, rng)


def blocking_calls(host, specs: list[Spec], count: int, phase: Phase, rng: random.Random) -> None:
    for token in range(1, count + 1):
        spec = pick(rng, specs)
        try:
            answer, error = spec.call(host, token), None
        except Exception as e:  # judged below
            answer, error = None, e
        phase.record(*judge(spec, token, answer, error))


def measured(phase: Phase, keep: set[int], work) -> Phase:
    phase.before = Snapshot.take()
    t0 = time.perf_counter()
    work(phase)
    phase.seconds = time.perf_counter() - t0
    settle(keep)
    phase.after = Snapshot.take()
    return phase


# -- report ------------------------------------------------------------------


def print_report(phases: list[Phase]) -> None:
    def pair(p: Phase, attr: str, scale: float = 1) -> str:
        b, a = getattr(p.before, attr) / scale, getattr(p.after, attr) / scale
        return f"{b:.0f} -> {a:.0f}" if scale == 1 else f"{b:.1f} -> {a:.1f}"

    header = (f"{'phase':<24} {'calls':>7} {'s':>6} {'calls/s':>8} {'unexpected':>10} "
              f"{'fds':>10} {'threads':>9} {'zombies':>8} {'RSS MiB':>13}")
    print(header)
    print("-" * len(header))
    for p in phases:
        rate = p.calls / (p.seconds - p.waited)
        print(f"{p.name:<24} {p.calls:>7} {p.seconds:>6.1f} {rate:>8.0f} "
              f"{p.unexpected:>10} {pair(p, 'fds'):>10} {pair(p, 'threads'):>9} "
              f"{pair(p, 'zombies'):>8} {pair(p, 'rss_kib', 1024):>13}")
    for p in phases:
        if p.waited:
            print(f"({p.name}: calls/s leaves out the {p.waited:.1f} s spent waiting out held "
                  "sessions)")
    for p in phases:
        print(f"\n{p.name}:")
        for kind, n in sorted(p.outcomes.items(), key=lambda item: -item[1]):
            print(f"  {n:>7}  {kind}")
        for sample in p.samples:
            print(f"  e.g. {sample}")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every call count")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--phases", default="123", help="which phases to run, e.g. 2 or 13")
    args = parser.parse_args()
    if not args.phases or not set(args.phases) <= set("123"):
        parser.error("--phases takes digits 1 to 3")
    rng = random.Random(args.seed)

    def n(count: int) -> int:
        return max(1, int(count * args.scale))

    root = Path(tempfile.mkdtemp(prefix="qv-stress-"))
    os.environ["XDG_STATE_HOME"] = str(root / "state")
    server = start_sshd(root / "sshd", Keys.generate(root / "keys"))
    keep = {server.process.pid}
    try:
        local = _quorvane.Host._from_config("local://")
        remote = _quorvane.Host._from_config(f"ssh://{server.alias('stress')}",
                                             str(server.client_config))
        local_specs = run_specs(pwd.getpwuid(os.getuid()).pw_name, os.environ["HOME"])
        remote_specs = run_specs(server.user, pwd.getpwnam(server.user).pw_dir) + [SLEEP]

        async def warm_up():
            await local.a.run("true")
            await remote.a.run("true")

        # What the first calls set up for good (the shared runtime's threads,
        # each host's event queue) is set up here, not counted in a phase.
        asyncio.run(warm_up())
        local.run("true")
        remote.run("true")
        plan = {
            "1": ("1 awaitable local", lambda phase: asyncio.run(
                awaitable_calls(local, local_specs, n(10_000), 200, phase, rng))),
            "2": ("2 awaitable SSH", lambda phase: asyncio.run(
                ssh_calls(remote, remote_specs, n(3_000), phase, rng))),
            "3": ("3 blocking local", lambda phase: blocking_calls(
                local, local_specs + FAILING, n(100_000), phase, rng)),
        }
        phases = [measured(Phase(plan[key][0]), keep, plan[key][1]) for key in args.phases]
    finally:
        close_masters(root / "state")
        server.stop()
        shutil.rmtree(root, ignore_errors=True)

    print(f"module: {_quorvane.__file__}")
    print_report(phases)
    failed = [p.name for p in phases if p.unexpected]
    zombies = [p.name for p in phases if p.after.zombies]
    if failed:
        print(f"\nFAIL: unexpected outcomes in {', '.join(failed)}")
    if zombies:
        print(f"\nFAIL: zombie children left after {', '.join(zombies)}")
    return 1 if failed or zombies else 0


if __name__ == "__main__":
    sys.exit(main())
