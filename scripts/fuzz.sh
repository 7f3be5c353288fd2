#!/usr/bin/env bash
# libFuzzer targets under ASan + UBSan, built with Debian's clang in their own
# build directory (the sanitizer CI stage shares it: its test binaries and
# extension module come from the same configuration).
#
#   scripts/fuzz.sh configure                  only configure the build directory
#   scripts/fuzz.sh build                      configure and build the targets
#   scripts/fuzz.sh run TARGET SECONDS [ARGS]  fuzz one target for a bounded time
#   scripts/fuzz.sh regress                    replay the committed crash inputs
#
# FUZZ_BUILD (default build/sanitize) and FUZZ_OPT (default 1) choose the build
# directory and optimisation level; the long campaign uses a -O2 directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${FUZZ_BUILD:-build/sanitize}
targets=(fuzz_qasm_import fuzz_qasm_roundtrip fuzz_engine)

configure() {
  if [[ ! -f $build/build.ninja ]]; then
    CC=clang CXX=clang++ meson setup "$build" -Dfuzzing=true -Dtests=true -Dbenchmarks=false \
      -Db_sanitize=address,undefined -Db_lundef=false -Dbuildtype=plain -Doptimization="${FUZZ_OPT:-1}" \
      -Db_ndebug=false -Dcpp_args=-gline-tables-only >/dev/null
  fi
}

# Committed seeds (and the examples for the text targets) plus what earlier
# runs found, kept in the build directory.
corpus_for() {
  local t=$1 dir=$build/corpus/$1
  mkdir -p "$dir"
  case $t in
    fuzz_qasm_import) cp -n tests/fuzz/corpus/qasm/* examples/*.qasm "$dir"/ ;;
    *) cp -n tests/fuzz/corpus/"$t"/* "$dir"/ 2>/dev/null || true ;;
  esac
  echo "$dir"
}

case ${1:-} in
  configure)
    configure
    ;;
  build)
    configure
    ninja -C "$build" "${targets[@]/#/tests/fuzz/}"
    ;;
  run)
    t=$2 secs=$3
    shift 3
    configure
    ninja -C "$build" "tests/fuzz/$t" >/dev/null
    dict=()
    [[ $t == fuzz_qasm_import ]] && dict=(-dict="$root/tests/fuzz/qasm.dict")
    corpus=$(corpus_for "$t")
    mkdir -p "$build/artifacts"
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/tests/fuzz/$t" -max_total_time="$secs" -timeout=120 -rss_limit_mb=2048 -max_len=4096 \
      -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 "${dict[@]}" "$@" "$corpus"
    ;;
  regress)
    configure
    ninja -C "$build" "${targets[@]/#/tests/fuzz/}" >/dev/null
    for t in "${targets[@]}"; do
      dir=tests/fuzz/regressions/$t
      compgen -G "$dir/*" >/dev/null || continue
      "$build/tests/fuzz/$t" -runs=0 "$dir"/*
    done
    ;;
  *)
    echo "usage: $0 configure | build | run TARGET SECONDS [ARGS] | regress" >&2
    exit 2
    ;;
esac
