#!/usr/bin/env bash
# Makes a fresh machine ready: Debian packages (as root), a Python 3.13 venv in
# .venv with the build and test tools, and the module built into it.
set -euo pipefail
cd "$(dirname "$0")/.."

# podman with runc (crun refuses this kind of host's hybrid cgroup layout) and
# busybox-static for the root file system of the test containers' image; dash,
# zsh and busybox's ash are login shells of the test server's accounts; rpm and
# pacman's vercmp for the package probe's version comparisons.
debian_packages=(g++ libasio-dev nlohmann-json3-dev libgtest-dev openssh-server openssh-client
                 procps iproute2 util-linux podman runc busybox-static dash zsh
                 rpm pacman-package-manager)
source scripts/debian_packages.sh
install_debian_packages setup "${debian_packages[@]}"

find_python() {
  local candidates=(/usr/bin/python3.13 /usr/local/bin/python3.13)
  if command -v pyenv >/dev/null 2>&1; then
    local prefix
    prefix=$(pyenv prefix 3.13 2>/dev/null || pyenv prefix 3.13.0 2>/dev/null || true)
    [ -n "$prefix" ] && candidates+=("$prefix/bin/python3.13")
  fi
  for root in "$HOME"/.pyenv/versions/3.13*; do candidates+=("$root/bin/python3.13"); done
  for py in "${candidates[@]}"; do
    if [ -x "$py" ] && "$py" -c 'import sys, venv; assert sys.version_info[:2] >= (3, 13)' 2>/dev/null; then
      echo "$py"
      return 0
    fi
  done
  return 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] >= (3, 13)' 2>/dev/null; then
  if ! python=$(find_python); then
    if [ "$(id -u)" -eq 0 ] && apt-cache show python3.13-venv >/dev/null 2>&1; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3.13 python3.13-venv python3.13-dev >/dev/null
      python=/usr/bin/python3.13
    else
      echo "setup: no Python 3.13 found (pyenv or /usr/bin/python3.13)" >&2
      exit 1
    fi
  fi
  rm -rf .venv
  "$python" -m venv .venv
fi

.venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip
.venv/bin/python -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "cmake>=3.22" ninja "pytest>=8" "pytest-asyncio>=0.24" "hypothesis>=6" \
  "pytest-xdist>=3" "mypy>=1.10" "pytest-testinfra>=10"
# No build isolation: the build tree under build/ is reused between runs.
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
