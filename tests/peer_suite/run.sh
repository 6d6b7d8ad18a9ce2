#!/usr/bin/env bash
# Runs pytest-testinfra's own suite (test_modules.py, test_backends.py, from
# the peer-suite harness in shared/) with `host` being quorvane.testinfra's
# Host (conftest.py here), and compares each test's outcome with
# expected-outcomes.tsv: testinfra's own baseline, but for the items listed
# in README.md, whose differences are known. Arguments go to the harness's
# run.sh (then no comparison is made).
#
# The harness makes its venv from the interpreter .venv was made from, so
# that the built module loads there; quorvane itself comes from .venv
# through PYTHONPATH (a directory holding just the package and the module).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd -P)
harness=${QUORVANE_PEER_SUITE:-$repo/../shared/peer-suite}
[ -x "$harness/run.sh" ] || { echo "peer suite: no harness at $harness (set QUORVANE_PEER_SUITE)" >&2; exit 2; }

python=$repo/.venv/bin/python
base_python=$("$python" -c 'import sys; print(sys._base_executable)')
work=${PEER_WORKDIR:-${TMPDIR:-/tmp}/quorvane-peer-suite-$(id -u)}
mkdir -p "$work"
only=$work/quorvane-only
rm -rf "$only" && mkdir -p "$only"
"$python" - "$only" <<'PY'
import os, sys
import _quorvane, quorvane
only = sys.argv[1]
os.symlink(os.path.dirname(quorvane.__file__), os.path.join(only, "quorvane"))
os.symlink(_quorvane.__file__, os.path.join(only, os.path.basename(_quorvane.__file__)))
PY

export PYTHONPATH=$only
export PEER_WORKDIR=$work
export PEER_BASE_PYTHON=$base_python
export PEER_CONFTEST=${PEER_CONFTEST:-$repo/tests/peer_suite/conftest.py}
export PEER_BASELINE=${PEER_BASELINE:-$repo/tests/peer_suite/expected-outcomes.tsv}
exec "$harness/run.sh" "$@"
