#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ unit tests; the portable
# wheels for every supported Python (scripts/wheels.sh, into build/wheels);
# the Python suite on 3.13's development build (it starts its own sshd and
# NixOS-like host where it needs them, and tries the wheels on clean Debian
# systems), then on each older Python with its wheel installed; then the
# slower proofs, on 3.13: each libFuzzer target for a few seconds, the Python
# suite again under ASan/UBSan, and the threads driver under TSan. Arguments
# go to every pytest run of the Python suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

.venv/bin/cmake -S . -B build/cpp -G Ninja -DQUORVANE_MODULE=OFF -DQUORVANE_CPP_TESTS=ON \
  -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" -DCMAKE_BUILD_TYPE=Debug >/dev/null
.venv/bin/cmake --build build/cpp
./build/cpp/quorvane_cpp_tests --gtest_brief=1

./scripts/wheels.sh build/wheels
export QUORVANE_WHEELS=$PWD/build/wheels
.venv/bin/python -m pytest -q "$@"
tests/peer_suite/run.sh  # testinfra's own suite against quorvane.testinfra (tests/peer_suite/README.md)

# The other Pythons: a venv each (build/venv-X.Y) with the wheel and the test
# tools. The wheels' own tests and the Molecule scenario (Molecule lives in
# .venv) ran above, once, and so did the Ansible tests: their time goes to
# Ansible's own programs, which they start for nearly every case, while the
# code of ours that they drive is pure Python that the testinfra tests import
# on every Python.
source scripts/pythons.sh
for version in "${supported_pythons[@]}"; do
  [ "$version" = 3.13 ] && continue
  venv=build/venv-$version
  if [ ! -x "$venv/bin/python" ]; then
    python=$(find_python "$version") || { echo "test: no Python $version found" >&2; exit 1; }
    "$python" -m venv "$venv"
  fi
  wheel=$(ls build/wheels/quorvane-*-cp${version/./}-*.whl)
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "$wheel"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel[test]"
  echo "test: Python $version, installed from $(basename "$wheel")"
  "$venv/bin/python" -m pytest -q --ignore=tests/packaging --ignore=tests/molecule --ignore=tests/ansible "$@"
done

./scripts/fuzz.sh "${QUORVANE_FUZZ_SECONDS:-5}"
# The wheels' tests use no module of this interpreter, and the Molecule
# scenario's verifier runs in a pytest of its own: not again under ASan. Nor
# the Ansible inventories and the testinfra-compatible host: Python layers
# whose native calls are those the rest of the suite makes, most of their
# time spent in Ansible's programs.
./scripts/sanitize.sh --ignore=tests/packaging --ignore=tests/molecule --ignore=tests/ansible --ignore=tests/testinfra
./scripts/tsan.sh
