#!/usr/bin/env bash
# A short bounded run of each fuzz target (ASan + UBSan, libFuzzer), after
# replaying the inputs of past findings. Uses the build of 60-sanitizers.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS
seconds=${FUZZ_SECONDS:-25}

bash scripts/fuzz.sh regress
for target in fuzz_qasm_import fuzz_qasm_roundtrip fuzz_engine; do
  log=build/sanitize/$target.log
  if ! bash scripts/fuzz.sh run "$target" "$seconds" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$target: finding, input saved under build/sanitize/artifacts/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/$target: /"
done
echo "fuzz: $((SECONDS - start)) s"
