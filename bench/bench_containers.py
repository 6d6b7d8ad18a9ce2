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
"""

from __future__ import annotations

import argparse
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
    rounds = parser.parse_args().rounds
    reason = podman_unusable()
    if reason:
        raise SystemExit(f"bench_containers: {reason}")
    import testinfra

    container = Container(ensure_image())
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
        for action, count in figures.values():  # warm every path once
            action()
        samples: dict[str, list[float]] = {name: [] for name in figures}
        names = list(figures)
        for r in range(rounds):
            for name in names[r % len(names):] + names[:r % len(names)]:
                action, count = figures[name]
                samples[name].append(per_call(action, count))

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
    finally:
        container.remove()


if __name__ == "__main__":
    main()
