#!/usr/bin/env bash
# memcheck over a subset of the C++ tests of the regular build (build/test):
# the OpenQASM importer and exporter, the circuit model, and small engine runs.
# Larger states and the thread-pool kernels are left to the sanitizer stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${VALGRIND_BUILD:-build/test}
start=$SECONDS

ninja -C "$build" tests/cpp/qasm/test_qasm tests/cpp/simulator/test_simulator tests/cpp/core/test_core >/dev/null
memcheck() {
  valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite --track-origins=no --quiet "$@"
}
memcheck "$build/tests/cpp/qasm/test_qasm" --gtest_brief=1
memcheck "$build/tests/cpp/core/test_core" --gtest_brief=1 --gtest_filter='Gates*:TextForms*:MemoryLimit*:Cgroup*:FakeCgroup*'
memcheck "$build/tests/cpp/simulator/test_simulator" --gtest_brief=1 --gtest_filter='Circuit*:Instruction*'
echo "valgrind: $((SECONDS - start)) s"
