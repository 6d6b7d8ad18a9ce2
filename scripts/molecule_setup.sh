#!/usr/bin/env bash
# Molecule for the scenario in tests/molecule: molecule, its podman driver
# and ansible-core from requirements-molecule.txt, and the containers.podman
# collection the driver runs. Galaxy is out of reach, and no PyPI package
# ships that collection alone: the `ansible` wheel does, so it is downloaded
# (without installing it) and only that collection is unpacked into the
# venv's site-packages, where both Ansible and Molecule look. Sourced by
# scripts/setup.sh; the venv must exist.
set -euo pipefail

ansible_for_collections=15.0.0  # its containers.podman matches ansible-core 2.22

molecule_setup() {
  local python=$1 site marker scratch
  "$python" -m pip install -q --disable-pip-version-check -r requirements-molecule.txt
  site=$("$python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
  marker=$site/ansible_collections/containers/.podman-from-ansible
  if [ "$(cat "$marker" 2>/dev/null)" = "$ansible_for_collections" ]; then
    return
  fi
  scratch=$(mktemp -d)
  "$python" -m pip download -q --disable-pip-version-check --no-deps -d "$scratch" \
    "ansible==$ansible_for_collections"
  rm -rf "$site/ansible_collections/containers/podman"
  "$python" - "$scratch"/ansible-*.whl "$site" <<'PY'
import sys, zipfile
wheel, site = sys.argv[1:]
prefix = "ansible_collections/containers/podman/"
with zipfile.ZipFile(wheel) as archive:
    archive.extractall(site, [name for name in archive.namelist() if name.startswith(prefix)])
PY
  echo "$ansible_for_collections" > "$marker"
  rm -rf "$scratch"
}
