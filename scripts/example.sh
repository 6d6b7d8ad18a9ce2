#!/usr/bin/env bash
# Sets everything up, then runs the example against the local host and
# summarises it with the quorvane command.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
.venv/bin/python examples/local_host.py
echo
.venv/bin/quorvane facts
