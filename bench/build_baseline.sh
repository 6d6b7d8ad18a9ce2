#!/usr/bin/env bash
# Builds the module of an earlier commit beside this one, for the benches
# that compare builds in one run (bench_hot_path.py --baseline).
#
#   bench/build_baseline.sh COMMIT
#
# The commit's sources go to build/baseline/src and its build tree to
# build/baseline/build, the same for every commit (so that ccache serves
# whatever two commits have in common); the installed packages go to
# build/baseline/site-SHORT, whose path is printed: put it on PYTHONPATH and
# `import _quorvane, quorvane` loads that commit's build. The venv's own
# install is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

commit=$(git rev-parse --verify "${1:?usage: bench/build_baseline.sh COMMIT}^{commit}")
dir=$PWD/build/baseline
site=$dir/site-$(git rev-parse --short "$commit")

rm -rf "$dir/src" "$site"
mkdir -p "$dir/src"
# Extracted as new files (-m): the build tree must see every one as changed.
git archive "$commit" | tar -x -m -C "$dir/src"
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
# One compile at a time unless told otherwise: the machine is shared.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-1}
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  --target "$site" -C build-dir="$dir/build" "$dir/src"
echo "$site"
