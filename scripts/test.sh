#!/usr/bin/env bash
# Every test: C++ (GoogleTest, release build with assertions on), then pytest
# against the installed package, then the extra stages in scripts/test-stages/
# (each a script of its own, run in name order).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

if [[ ! -d build/test ]]; then
  # Benchmarks are built (not run) so they cannot rot; any warning fails the build.
  meson setup build/test -Dbuildtype=release -Db_ndebug=false -Dwerror=true
fi
ninja -C build/test
meson test -C build/test --print-errorlogs --num-processes 2

bash scripts/build-python.sh
if compgen -G "tests/python/test_*.py" >/dev/null; then
  root="$PWD"
  # Run from outside the tree so the installed package is what Python imports.
  (cd / && "$root/.venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python")
fi

for stage in scripts/test-stages/*.sh; do
  [[ -e $stage ]] || continue
  echo "== ${stage##*/}"
  bash "$stage"
done
