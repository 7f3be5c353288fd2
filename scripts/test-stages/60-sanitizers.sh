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
ASAN_OPTIONS=detect_leaks=1 meson test -C "$build" --no-rebuild --print-errorlogs --num-processes 2 \
  --timeout-multiplier 4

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
