"""testinfra's own test_modules.py on its Debian bookworm image, as whole
pytest runs: quorvane.testinfra (tests/peer_suite's adapter) against
testinfra itself (the harness's default conftest).

    .venv/bin/python bench/bench_peer_suite.py [--rounds N]

Both sides run through tests/peer_suite/run.sh (the shared harness, its
image and venv built once and reused), on the whole file, its ansible://
items included (`--no-ansible` leaves them out: their Ansible module runs
cost both sides the same second each). Rounds alternate which side goes
first. The figure per run is pytest's own
wall time as the harness prints it (containers started by the session
included); the ratio quorvane / testinfra is the median of per-round
ratios. Target: <= 0.5.
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
RUN = REPO / "tests" / "peer_suite" / "run.sh"
PYTEST_TIME = re.compile(r"pytest exit \d+ after (\d+) s")
COUNTS = re.compile(r"^(.*\d+ passed.*) in ([\d.]+)s", re.M)


def harness() -> Path:
    return Path(os.environ.get("QUORVANE_PEER_SUITE", REPO.parent / "shared" / "peer-suite"))


def run(side: str, selection: list[str]) -> tuple[float, str]:
    env = dict(os.environ, PEER_FILES="test_modules.py")
    if side == "testinfra":
        env["PEER_CONFTEST"] = str(harness() / "harness" / "conftest.py")
    done = subprocess.run([str(RUN), *selection], env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    found = COUNTS.search(done.stdout)
    if done.returncode not in (0, 1) or found is None:
        raise SystemExit(f"{side}: the harness failed\n{done.stdout}{done.stderr}")
    return float(found.group(2)), found.group(1).strip("= ")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-ansible", action="store_true", help="leave the ansible:// items out")
    args = parser.parse_args()
    # The harness compares with the baseline only when given no arguments.
    selection = ["-k", "not ansible"] if args.no_ansible else ["-p", "no:cacheprovider"]
    sides = ["quorvane", "testinfra"]
    run("quorvane", selection)  # warm-up: builds or checks the image and the venv
    rounds = []
    for r in range(args.rounds):
        figures = {}
        for side in sides if r % 2 == 0 else sides[::-1]:
            figures[side] = run(side, selection)
            print(f"round {r + 1}: {side:<9} {figures[side][0]:7.1f} s  ({figures[side][1]})", flush=True)
        rounds.append(figures)
    which = "not ansible" if args.no_ansible else "every item"
    print(f"\ntest_modules.py ({which}), whole pytest run; medians over {args.rounds} rounds")
    for side in sides:
        print(f"  {side:<9} {statistics.median(x[side][0] for x in rounds):7.1f} s")
    ratio = statistics.median(x["quorvane"][0] / x["testinfra"][0] for x in rounds)
    print(f"  quorvane / testinfra: {ratio:.3f}")


if __name__ == "__main__":
    sys.exit(main())
