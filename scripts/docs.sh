#!/usr/bin/env bash
# Builds the user guide (docs/) as HTML into build/docs/html, from the package
# installed in .venv: the API reference and the examples import it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build-python.sh
# -E: a fresh environment, so a changed docstring in the module is always read.
.venv/bin/python -m sphinx -b html -E -W --keep-going -q -d build/docs/doctrees docs build/docs/html
echo "built build/docs/html/index.html"
