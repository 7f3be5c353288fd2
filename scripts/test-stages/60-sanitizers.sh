#!/usr/bin/env bash
# The C++ tests and the Python tests under AddressSanitizer and
# UndefinedBehaviorSanitizer: one clang build in build/sanitize (-O1, shared
# with the fuzz targets), the extension module loaded into Debian's
# interpreter with the ASan runtime preloaded.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=build/sanitize
start=$SECONDS

bash scripts/fuzz.sh configure
ninja -C "$build"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cpp_tests() {
  ASAN_OPTIONS=detect_leaks=1 meson test -C "$build" --no-rebuild --print-errorlogs --timeout-multiplier 4 "$@"
}
if ! cpp_tests --num-processes 2; then
  # LeakSanitizer's exit-time tracer now and then crashes itself ("Tracer
  # caught signal 11", seen with the GPU driver's threads on a loaded machine)
  # after every test of the binary passed: that says nothing about our code.
  # Tests that failed only that way run once more, one at a time; any other
  # failure stands.
  again=$(python3 - "$build/meson-logs/testlog.json" <<'PY'
import json, sys
retry, hard = [], []
for line in open(sys.argv[1]):
    t = json.loads(line)
    if t["result"] in ("OK", "SKIP", "EXPECTEDFAIL"):
        continue
    out = (t.get("stdout") or "") + (t.get("stderr") or "")
    tracer_only = ("LeakSanitizer has encountered a fatal error" in out and "[  FAILED  ]" not in out
                   and "ERROR: AddressSanitizer" not in out and "runtime error" not in out
                   and "ERROR: LeakSanitizer: detected memory leaks" not in out)
    (retry if tracer_only else hard).append(t["name"].split(" / ", 1)[1])
if hard:
    sys.exit("failed: " + ", ".join(hard))
print("\n".join(retry))
PY
  )
  echo "LeakSanitizer's tracer crashed in: $again; running them again"
  mapfile -t names <<<"$again"
  cpp_tests --num-processes 1 "${names[@]}"
fi

# The package as it installs: the pure-Python files beside the built module.
pkg=$build/python-pkg/morva_sim
rm -rf "$pkg"
mkdir -p "$pkg"
cp python/morva_sim/*.py python/morva_sim/*.pyi python/morva_sim/py.typed "$pkg"/
cp "$build"/src/bindings/lumo_python*.so "$pkg"/
asan_runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
# The interpreter itself is not instrumented: its allocations at exit are not
# leaks of ours, so leak detection stays off here.
(cd / && PYTHONPATH="$root/$build/python-pkg" LD_PRELOAD="$asan_runtime" ASAN_OPTIONS=detect_leaks=0 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/python")

echo "sanitizers: $((SECONDS - start)) s"
