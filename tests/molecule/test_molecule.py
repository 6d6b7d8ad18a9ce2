"""Molecule as a client: the quorvane_app role (beside this file) converged
by the real `molecule` commands in a podman container of a locally built
image, then verified by Molecule's own verifier step, which runs pytest with
quorvane's plugin: the default scenario's tests use the native API, the
testinfra scenario's the same checks through `-p quorvane.testinfra`.

One instance serves every test here (create and converge once): both
scenarios describe the same platform, and Molecule keeps an instance's state
in its ephemeral directory, which they share. The container's name is unique
to the run; it is destroyed at the end."""

import os
import re
import shutil
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

from containers import podman, podman_unusable
from molecule_image import ensure_image

ROLE = Path(__file__).resolve().parent / "quorvane_app"
BIN = Path(sys.executable).parent
# What the verifier's tests check in each scenario: one account test, five
# directories, the configuration file, the sysctl drop-in.
VERIFIER_TESTS = 8
CONFIG = "/etc/quorvane-app/app.conf"
# Guards against a hung step only; a step's duration is never asserted.
STEP_LIMIT = 1800


def molecule_unusable() -> str | None:
    """Why the real Molecule cannot run here, or None."""
    if not (BIN / "molecule").exists():
        return f"molecule is not installed beside {sys.executable} (scripts/setup.sh installs it)"
    if shutil.which("mmdebstrap") is None:
        return "mmdebstrap is not installed (scripts/setup.sh installs it)"
    return podman_unusable()


class Molecule:
    """Runs `molecule` in the role's directory with the run's instance."""

    def __init__(self, ephemeral: Path, image: str) -> None:
        self.instance = f"qv-molecule-{uuid.uuid4().hex[:12]}"
        self.env = {key: value for key, value in os.environ.items()
                    if not key.startswith(("PYTEST_", "MOLECULE_"))}
        self.env.update(
            PATH=f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}",  # its pytest and ansible-playbook
            NO_COLOR="1",
            MOLECULE_EPHEMERAL_DIRECTORY=str(ephemeral),
            QUORVANE_MOLECULE_IMAGE=image,
            QUORVANE_MOLECULE_INSTANCE=self.instance,
        )

    def run(self, step: str, scenario: str = "default") -> subprocess.CompletedProcess:
        return subprocess.run([str(BIN / "molecule"), step, "-s", scenario], cwd=ROLE, env=self.env,
                              capture_output=True, text=True, timeout=STEP_LIMIT)

    def check(self, step: str, scenario: str = "default") -> str:
        done = self.run(step, scenario)
        assert done.returncode == 0, f"molecule {step} -s {scenario} failed:\n{_tail(done)}"
        return done.stdout + done.stderr


def _tail(done: subprocess.CompletedProcess) -> str:
    return (done.stdout + done.stderr)[-6000:]


def _summary(output: str) -> str:
    """pytest's closing line, as the verifier printed it."""
    lines = re.findall(r"^=+ (.* in [\d.]+s.*) =+$", output, re.M)
    return lines[-1] if lines else ""


@pytest.fixture(scope="module")
def molecule(tmp_path_factory):
    reason = molecule_unusable()
    if reason:
        pytest.skip(reason)
    runner = Molecule(tmp_path_factory.mktemp("molecule-ephemeral"), ensure_image())
    try:
        runner.check("create")
        runner.check("converge")
        yield runner
    finally:
        runner.run("destroy")
        podman("rm", "-f", "-t", "0", runner.instance, check=False)  # were destroy to fail


@pytest.mark.parametrize("scenario", ["default", "testinfra"])
def test_verify_passes_on_the_converged_instance(molecule, scenario):
    # Every check passing says they ran on the instance: nothing else has
    # the role's account and files.
    output = molecule.check("verify", scenario)
    assert _summary(output).startswith(f"{VERIFIER_TESTS} passed"), output[-6000:]


@pytest.mark.parametrize("scenario", ["default", "testinfra"])
def test_verify_fails_where_the_instance_differs_from_the_role(molecule, scenario):
    podman("exec", molecule.instance, "chmod", "0644", CONFIG)
    try:
        done = molecule.run("verify", scenario)
    finally:
        podman("exec", molecule.instance, "chmod", "0640", CONFIG)
    output = done.stdout + done.stderr
    assert done.returncode != 0
    failed = re.findall(r"^FAILED tests/test_quorvane_app\.py::(\w+)", output, re.M)
    assert failed == ["test_configuration_is_rendered_and_readable_by_the_group_only"], output[-6000:]
    assert _summary(output).startswith(f"1 failed, {VERIFIER_TESTS - 1} passed"), output[-6000:]
