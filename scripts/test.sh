#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ unit tests and the Python
# suite (which starts its own sshd and NixOS-like host where it needs them).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

.venv/bin/cmake -S . -B build/cpp -G Ninja -DQUORVANE_MODULE=OFF -DQUORVANE_CPP_TESTS=ON \
  -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" -DCMAKE_BUILD_TYPE=Debug >/dev/null
.venv/bin/cmake --build build/cpp
./build/cpp/quorvane_cpp_tests --gtest_brief=1

.venv/bin/python -m pytest -q "$@"
