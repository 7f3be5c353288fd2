#!/usr/bin/env bash
# The user guide stays true: its Python examples run as doctests and must print
# exactly what the pages show, its shell transcripts (command line, mpirun, GPU)
# are run and compared, and the HTML build treats every warning as an error.
set -euo pipefail
cd "$(dirname "$0")/../.."
py="$PWD/.venv/bin/python"
bash scripts/build-python.sh

echo "-- doctest"
"$py" -m sphinx -b doctest -E -W --keep-going -q -d build/docs/doctrees docs build/docs/doctest
echo "-- shell transcripts"
"$py" docs/check_console.py
echo "-- html"
"$py" -m sphinx -b html -E -W --keep-going -q -d build/docs/doctrees docs build/docs/html
