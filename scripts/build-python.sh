#!/usr/bin/env bash
# Installs the package into .venv (sees Debian's NumPy and pytest), from this tree.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -x .venv/bin/python ]]; then
  /usr/bin/python3 -m venv --system-site-packages .venv
fi
.venv/bin/pip install -q --no-build-isolation --no-index --no-deps . 
