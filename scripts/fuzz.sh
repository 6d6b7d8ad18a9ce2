#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz into build/fuzz and runs each for
# a few seconds (or the number of seconds given). Inputs found along the way
# collect in build/fuzz/corpus/<target>; the committed seeds under
# tests/fuzz/corpus are only read. Exits non-zero when any target fails.
# Needs scripts/setup.sh to have made .venv (cmake, ninja).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-4}

# Version-less names: clang 14 on Debian 12, clang 19 on Debian 13.
debian_packages=(clang libclang-rt-dev)
source scripts/debian_packages.sh
install_debian_packages fuzz "${debian_packages[@]}"

if [ ! -x .venv/bin/cmake ] || [ ! -x .venv/bin/ninja ]; then
  echo "fuzz: no cmake and ninja in .venv; run scripts/setup.sh first" >&2
  exit 1
fi
CC=clang CXX=clang++ .venv/bin/cmake -S . -B build/fuzz -G Ninja \
  -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVANE_MODULE=OFF -DQUORVANE_FUZZ=ON >/dev/null
.venv/bin/cmake --build build/fuzz -j "${QUORVANE_BUILD_JOBS:-$(nproc)}"

failed=()
for source in tests/fuzz/*_fuzz.cpp; do
  target=$(basename "$source" _fuzz.cpp)
  work=build/fuzz/corpus/$target
  artifacts=build/fuzz/artifacts/$target
  mkdir -p "$work" "$artifacts"
  corpora=("$work")
  [ -d "tests/fuzz/corpus/$target" ] && corpora+=("tests/fuzz/corpus/$target")
  log=build/fuzz/$target.log
  if "build/fuzz/${target}_fuzz" -max_total_time="$seconds" -artifact_prefix="$artifacts/" \
    "${corpora[@]}" >"$log" 2>&1; then
    echo "fuzz: $target: $(grep -E '^Done [0-9]+ runs' "$log" || echo done)"
  else
    tail -n 40 "$log" >&2
    echo "fuzz: $target: FAILED (log $log)" >&2
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]} (inputs under build/fuzz/artifacts/)" >&2
  exit 1
fi
echo "fuzz: no findings"
