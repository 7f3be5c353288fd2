#!/usr/bin/env bash
# The distributed state vector under real mpirun launches: random circuits
# against one process, bit for bit, on 2, 4 and 8 processes; then the command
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

# Cases per circuit kind: more where a launch is cheap.
for launch in "1 6" "2 20" "4 20" "8 6"; do
  read -r n cases <<<"$launch"
  echo "-- mpirun -n $n: equivalence with one process"
  (cd / && timeout 240 mpirun "${flags[@]}" -n "$n" "$py" "$root/tests/mpi/mpi_equivalence.py" "$cases")
done
for n in 1 2 4; do
  echo "-- mpirun -n $n: expectation values equal one process's"
  (cd / && timeout 240 mpirun "${flags[@]}" -n "$n" "$py" "$root/tests/mpi/mpi_expectations.py" 6)
done
# Gradients: each launch against one process in-process, and the launches'
# results against each other, bit for bit.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for n in 1 2 4; do
  echo "-- mpirun -n $n: gradients equal one process's"
  (cd / && timeout 240 mpirun "${flags[@]}" -n "$n" "$py" "$root/tests/mpi/mpi_gradients.py" "$out/n$n.txt")
done
cmp "$out/n1.txt" "$out/n2.txt"
cmp "$out/n1.txt" "$out/n4.txt"
(cd / && timeout 300 "$py" -m pytest -q -p no:cacheprovider "$root/tests/mpi")
