#!/usr/bin/env bash
# The distributed state vector under real mpirun launches: random circuits
# against one process, bit for bit, on 2 and 4 processes; then the command
# line, the refused launches and a process that dies. Every launch has a time
# limit, so a hang fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
py="$root/.venv/bin/python"

flags=(--oversubscribe)
if [[ $EUID -eq 0 ]]; then
  flags+=(--allow-run-as-root)
fi

for n in 2 4; do
  echo "-- mpirun -n $n: equivalence with one process"
  (cd / && timeout 240 mpirun "${flags[@]}" -n "$n" "$py" "$root/tests/mpi/mpi_equivalence.py" 10)
done
(cd / && timeout 300 "$py" -m pytest -q -p no:cacheprovider "$root/tests/mpi")
