#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ unit tests and the Python
# suite (which starts its own sshd and NixOS-like host where it needs them),
# then the slower proofs: each libFuzzer target for a few seconds, the Python
# suite again under ASan/UBSan, and the threads driver under TSan. Arguments
# go to the first pytest run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

.venv/bin/cmake -S . -B build/cpp -G Ninja -DQUORVANE_MODULE=OFF -DQUORVANE_CPP_TESTS=ON \
  -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" -DCMAKE_BUILD_TYPE=Debug >/dev/null
.venv/bin/cmake --build build/cpp
./build/cpp/quorvane_cpp_tests --gtest_brief=1

.venv/bin/python -m pytest -q "$@"
tests/peer_suite/run.sh  # testinfra's own suite against quorvane.testinfra (tests/peer_suite/README.md)

./scripts/fuzz.sh "${QUORVANE_FUZZ_SECONDS:-5}"
./scripts/sanitize.sh
./scripts/tsan.sh
