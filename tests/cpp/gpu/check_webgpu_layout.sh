#!/usr/bin/env bash
# Compares every struct of src/gpu/webgpu_abi.h with the layout the WebGPU
# library records in its own debug information: one static_assert per size and
# member offset, compiled with -fsyntax-only.
# usage: check_webgpu_layout.sh HEADER WORKDIR CXX...
# Exit 77 (skipped) when the library or readelf is missing, unless CI is set.
set -euo pipefail
header=$1 work=$2
shift 2
tools="$(cd "$(dirname "$0")" && pwd)/webgpu_layout"
lib=${MORVA_SIM_WEBGPU_LIB:-/usr/local/lib/morva-sim/libwebgpu_wrapper.so}
python=/usr/bin/python3
[[ -x $python ]] || python=python3

skip() {
  if [[ -n ${CI:-} ]]; then echo "FAIL (CI is set): $1"; exit 1; fi
  echo "SKIP: $1"; exit 77
}
[[ -f $lib ]] || skip "no WebGPU library at $lib"
command -v readelf >/dev/null || skip "readelf (binutils) not installed"

mkdir -p "$work"
readelf --debug-dump=info "$lib" > "$work/dwarf.txt"
"$python" "$tools/dwarf_structs.py" "$work/dwarf.txt" > "$work/structs.txt"
"$python" "$tools/gen_layout_check.py" "$work/structs.txt" "$header" "$work/check.cpp" | tee "$work/summary.txt"
# A library without the debug records would check nothing: refuse that.
checked=$(sed -n 's/^\([0-9]*\) asserts;.*/\1/p' "$work/summary.txt")
if [[ -z $checked || $checked -lt 100 ]]; then
  echo "FAIL: only ${checked:-0} layout asserts generated"
  exit 1
fi
"$@" -std=c++20 -fsyntax-only "$work/check.cpp"
echo "layout of $header matches $lib"
