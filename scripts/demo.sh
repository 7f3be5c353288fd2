#!/usr/bin/env bash
# The main job: install, build the package, simulate an example circuit and
# print its counts. Extra arguments go to the command line (--shots, --seed,
# --backend, --precision); the circuit file defaults to the teleportation example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build-python.sh
file="${1:-examples/bell.py}"
shift || true
exec .venv/bin/python -m morva_sim "$file" "$@"
