#!/usr/bin/env bash
# ThreadSanitizer run: the GoogleTest units built with TSan (build/tsan-cpp),
# then the module built with TSan (build/tsan) driven from many threads and
# event loops at once by tests/tsan_drive.py, on the local host and over SSH.
# The TSan runtime is preloaded into that interpreter only; the driver drops
# LD_PRELOAD before any child starts. Any TSan report fails the run, as does
# a wrong answer seen by the driver (arguments go to the driver).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

cmake=.venv/bin/cmake
ninja="$PWD/.venv/bin/ninja"
tsan_runtime="$(g++ -print-file-name=libtsan.so)"
# Reports do not stop the run (all of them are worth seeing), but they set
# the exit status, and the output is searched for them as well.
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 history_size=4"

no_reports() {  # log file
  if grep -q "ThreadSanitizer" "$1"; then
    echo "tsan: ThreadSanitizer reports in $1" >&2
    return 1
  fi
}

"$cmake" -S . -B build/tsan-cpp -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" -DQUORVANE_MODULE=OFF \
  -DQUORVANE_CPP_TESTS=ON -DQUORVANE_TSAN=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
"$cmake" --build build/tsan-cpp -j "${QUORVANE_BUILD_JOBS:-$(nproc)}"
./build/tsan-cpp/quorvane_cpp_tests --gtest_brief=1 2>&1 | tee build/tsan-cpp/tests.log
no_reports build/tsan-cpp/tests.log

"$cmake" -S . -B build/tsan -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" -DQUORVANE_TSAN=ON \
  -DCMAKE_BUILD_TYPE=Debug -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
"$cmake" --build build/tsan -j "${QUORVANE_BUILD_JOBS:-$(nproc)}"
LD_PRELOAD="$tsan_runtime" PYTHONPATH=build/tsan \
  .venv/bin/python tests/tsan_drive.py "$@" 2>&1 | tee build/tsan/drive.log
no_reports build/tsan/drive.log
# The driver names the module it loaded: the instrumented one, or nothing
# above meant anything.
grep -qF "module: $PWD/build/tsan/" build/tsan/drive.log || {
  echo "tsan: the driver did not load the module from build/tsan" >&2
  exit 1
}
echo "tsan: no reports"
