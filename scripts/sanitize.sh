#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UBSan into build/asan and runs
# the Python suite against it (arguments go to pytest). The sanitizer runtime
# is preloaded into this interpreter only: children of the tests must not
# inherit it, and tests that start another interpreter with the module are
# left out, as is the pure-Python front door (tests/quorvane: its native
# calls are the ones the rest of the suite makes, and its pytester, mypy and
# command-line runs start interpreters of their own).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
.venv/bin/cmake -S . -B build/asan -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
  -DQUORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
.venv/bin/cmake --build build/asan
preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PYTHONPATH=build/asan .venv/bin/python -c '
import os, sys
os.environ.pop("LD_PRELOAD")
import pytest
sys.exit(pytest.main(sys.argv[1:]))
' -q -p no:cacheprovider -m "not fresh_interpreter" --ignore=tests/quorvane "$@"
