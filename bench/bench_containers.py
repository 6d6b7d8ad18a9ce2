"""Command cost on a container host, both ways in, against their baselines.

    .venv/bin/python bench/bench_containers.py [--rounds N]

Starts its own podman container from the suite's image (tests/containers.py)
and removes it at the end. Each round measures every figure once, in an order
rotated from round to round; figures are medians over rounds, and each ratio
is the median of the per-round ratios (both sides from the same round).

Engine path: Host.run("true") on "podman://NAME?exec=engine" against bare
`podman exec NAME true` clients (the target: at most 1.05x).
Namespaces path: Host.run("true") on "podman://NAME?exec=namespaces" against
Host.run("true") on "local://" (at most 2x), and against the engine path (at
least 50x faster).
Peers: one probe set (a file exists, a user's uid, a process exists, a sysctl,
a command) through pytest-testinfra's podman backend against both paths.
With --old-module DIR: the namespaces path of the module built in DIR too (a
second interpreter with DIR first on its path, driven round by round with
the rest), against this build's.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import _quorvane  # noqa: E402
from containers import Container, podman_unusable, ensure_image  # noqa: E402

ENGINE_COUNT = 10
FAST_COUNT = 1000


def per_call(action, count: int) -> float:
    t0 = time.perf_counter()
    for _ in range(count):
        action()
    return (time.perf_counter() - t0) / count


def ours_run(host):
    def run():
        if host.run("true").rc:
            raise SystemExit("true failed")
    return run


def bare_exec(name: str):
    def run():
        done = subprocess.run(["podman", "exec", name, "true"], capture_output=True,
                              stdin=subprocess.DEVNULL)
        if done.returncode:
            raise SystemExit(f"podman exec failed: {done!r}")
    return run


# Runs in the second interpreter: `count` commands per request, answering
# with the seconds each took.
OLD_WORKER = """
import sys, time, _quorvane
host = _quorvane.Host._from_config(sys.argv[1])
print(_quorvane.__file__, flush=True)
for line in sys.stdin:
    count = int(line)
    t0 = time.perf_counter()
    for _ in range(count):
        if host.run("true").rc:
            raise SystemExit("true failed")
    print((time.perf_counter() - t0) / count, flush=True)
"""


class OldModule:
    """The namespaces path of another build, measured in its own interpreter."""

    def __init__(self, directory: str, text: str):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            [directory, *filter(None, [os.environ.get("PYTHONPATH")])]))
        self.worker = subprocess.Popen([sys.executable, "-c", OLD_WORKER, text], env=env,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.module = self.worker.stdout.readline().strip()

    def per_call(self, count: int) -> float:
        self.worker.stdin.write(f"{count}\n")
        self.worker.stdin.flush()
        return float(self.worker.stdout.readline())

    def close(self) -> None:
        self.worker.stdin.close()
        self.worker.wait()


def probes_ours(host):
    def run():
        assert host.file("/etc/os-release").exists()
        assert host.user("app").uid() == 1000
        assert host.process().exists("sleep")
        assert host.sysctl("kernel.ostype").value() == "Linux"
        assert host.run("true").rc == 0
    return run


def probes_testinfra(host):
    def run():
        assert host.file("/etc/os-release").exists
        assert host.user("app").uid == 1000
        assert host.process.filter(comm="sleep")
        assert host.sysctl("kernel.ostype") == "Linux"
        assert host.run("true").rc == 0
    return run


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--old-module", metavar="DIR",
                        help="also measure the namespaces path of the module built in DIR")
    options = parser.parse_args()
    rounds = options.rounds
    reason = podman_unusable()
    if reason:
        raise SystemExit(f"bench_containers: {reason}")
    import testinfra

    container = Container(ensure_image())
    old = None
    try:
        engine = _quorvane.Host._from_config(container.string(exec="engine"))
        direct = _quorvane.Host._from_config(container.string(exec="namespaces"))
        local = _quorvane.Host._from_config("local://")
        peer = testinfra.get_host(f"podman://{container.name}")
        figures = {
            "bare podman exec true": (bare_exec(container.name), ENGINE_COUNT),
            "engine path run(true)": (ours_run(engine), ENGINE_COUNT),
            "namespaces path run(true)": (ours_run(direct), FAST_COUNT),
            "local run(true)": (ours_run(local), FAST_COUNT),
            "probe set, testinfra podman": (probes_testinfra(peer), 2),
            "probe set, engine path": (probes_ours(engine), 2),
            "probe set, namespaces path": (probes_ours(direct), 50),
        }
        measures = {name: (lambda action=action, count=count: per_call(action, count))
                    for name, (action, count) in figures.items()}
        for action, count in figures.values():  # warm every path once
            action()
        if options.old_module:
            old = OldModule(options.old_module, container.string(exec="namespaces"))
            print(f"old module: {old.module}")
            old.per_call(10)
            measures["namespaces path, old module"] = lambda: old.per_call(FAST_COUNT)
        samples: dict[str, list[float]] = {name: [] for name in measures}
        names = list(measures)
        for r in range(rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                samples[name].append(measures[name]())

        def ratio(a: str, b: str) -> float:
            return statistics.median(x / y for x, y in zip(samples[a], samples[b]))

        for name in names:
            print(f"{name:32s} {statistics.median(samples[name]) * 1e3:9.3f} ms")
        print()
        print(f"engine path / bare podman exec     {ratio('engine path run(true)', 'bare podman exec true'):7.3f}x"
              "  (target <= 1.05)")
        print(f"namespaces path / local spawn      {ratio('namespaces path run(true)', 'local run(true)'):7.3f}x"
              "  (target <= 2)")
        print(f"engine path / namespaces path      {ratio('engine path run(true)', 'namespaces path run(true)'):7.1f}x"
              "  (target >= 50)")
        print(f"testinfra / engine path (probes)   {ratio('probe set, testinfra podman', 'probe set, engine path'):7.2f}x")
        print(f"testinfra / namespaces (probes)    {ratio('probe set, testinfra podman', 'probe set, namespaces path'):7.1f}x")
        if old:
            print(f"namespaces path, this / old build  {ratio('namespaces path run(true)', 'namespaces path, old module'):7.3f}x")
            print(f"old namespaces path / local spawn  {ratio('namespaces path, old module', 'local run(true)'):7.3f}x")
            print(f"engine path / old namespaces path  {ratio('engine path run(true)', 'namespaces path, old module'):7.1f}x")
    finally:
        if old:
            old.close()
        container.remove()


if __name__ == "__main__":
    main()
