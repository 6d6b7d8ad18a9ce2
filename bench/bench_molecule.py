"""Molecule's verify step through quorvane against pytest-testinfra's: the
role in tests/molecule converged once in a podman instance (the real
`molecule create` and `converge`), then the verifier's own pytest line run
on it, from the scenario's directory, three ways in one run: quorvane's
native tests (default scenario), the same checks in pytest-testinfra's
spelling through `-p quorvane.testinfra`, and those answered by
pytest-testinfra itself (each command an Ansible task, since it has no
mapping of Ansible's podman connection). The instance is destroyed at the
end. Wall and CPU seconds (this process and its reaped children: pytest,
Ansible, podman clients) and the ratios.

    .venv/bin/python bench/bench_molecule.py [--no-peer]"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

tests = Path(__file__).resolve().parent.parent / "tests"
sys.path[:0] = [str(tests), str(tests / "molecule")]

from bench_support import measured  # noqa: E402
from containers import podman  # noqa: E402
from molecule_image import ensure_image  # noqa: E402
from test_molecule import BIN, ROLE, Molecule, _summary  # noqa: E402


def verifier(molecule: Molecule, ephemeral: Path, scenario: str, addopts: str) -> str:
    """Runs the line Molecule's verifier runs; pytest's closing line."""
    env = dict(molecule.env, PYTEST_ADDOPTS=addopts)
    done = subprocess.run(
        [str(BIN / "pytest"), "--ansible-inventory", str(ephemeral / "inventory"), "--connection", "ansible",
         "-p", "no:cacheprovider", "tests/"],
        cwd=ROLE / "molecule" / scenario, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{scenario} with {addopts!r} failed:\n{(done.stdout + done.stderr)[-3000:]}")
    return _summary(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--no-peer", action="store_true", help="leave pytest-testinfra out (it takes minutes)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="qv-bench-molecule-") as scratch:
        ephemeral = Path(scratch)
        molecule = Molecule(ephemeral, ensure_image())
        try:
            molecule.check("create")
            molecule.check("converge")
            ways = [("quorvane, native API", "default", "-p no:pytest11.testinfra"),
                    ("quorvane, testinfra switch", "testinfra", "-p quorvane.testinfra")]
            if not args.no_peer:
                ways.append(("pytest-testinfra", "testinfra", ""))
            results = {}
            for name, scenario, addopts in ways:
                summary: list[str] = []
                wall, cpu, _ = measured(lambda: summary.append(verifier(molecule, ephemeral, scenario, addopts)))
                results[name] = (wall, cpu, summary[0])
        finally:
            molecule.run("destroy")
            podman("rm", "-f", "-t", "0", molecule.instance, check=False)
    print(f"Molecule's verifier line on one converged instance ({os.cpu_count()} cores, one run)")
    for name, (wall, cpu, summary) in results.items():
        print(f"  {name:28} {wall:8.2f} s wall {cpu:8.2f} s CPU   ({summary})")
    native = results["quorvane, native API"]
    for name, (wall, cpu, _) in results.items():
        if name != "quorvane, native API":
            print(f"  {name} / native: {wall / native[0]:7.2f} wall, {cpu / native[1]:7.2f} CPU")


if __name__ == "__main__":
    main()
