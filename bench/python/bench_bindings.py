"""Overhead of the Python binding layer, next to the same work in C++.

    python bench/python/bench_bindings.py [path/to/bench_bindings]

Measures (best of several repetitions):
  - building a 100000-gate circuit gate by gate from Python (h, rx, cx in turn);
  - `run` on a one-qubit circuit (h, measure_all; 1 shot, seeded).
With the C++ benchmark binary (build/<dir>/bench/bindings/bench_bindings) it
also runs the same work in C++ and prints the ratios.
"""

import json
import subprocess
import sys
import time

from morva_sim import Circuit, run

GATES = 100_000
QUBITS = 8


def build_circuit():
    c = Circuit(QUBITS)
    h, rx, cx = c.h, c.rx, c.cx
    for i in range(GATES):
        q = i % QUBITS
        k = i % 3
        if k == 0:
            h(q)
        elif k == 1:
            rx(0.25, q)
        else:
            cx(q, (q + 1) % QUBITS)
    return c


def empty_loop():
    # The same Python loop without the calls: the interpreter's own share.
    for i in range(GATES):
        q = i % QUBITS
        k = i % 3
        if k == 0:
            pass
        elif k == 1:
            pass
        else:
            (q + 1) % QUBITS


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    build_s = best_of(build_circuit, 7)
    loop_s = best_of(empty_loop, 7)

    one = Circuit(1)
    one.h(0)
    one.measure_all()
    calls = 20_000

    def runs():
        for _ in range(calls):
            run(one, 1, 7)

    run_s = best_of(runs, 5) / calls

    print(f"python: build {GATES} gates      {build_s * 1e3:8.2f} ms  ({build_s / GATES * 1e9:6.0f} ns/gate; "
          f"loop alone {loop_s * 1e3:.2f} ms)")
    print(f"python: run 1-qubit circuit    {run_s * 1e6:8.2f} us/call")

    if len(sys.argv) > 1:
        out = subprocess.run([sys.argv[1], "--benchmark_format=json", "--benchmark_repetitions=5",
                              "--benchmark_report_aggregates_only=true"],
                             capture_output=True, text=True, check=True).stdout
        rows = {b["run_name"]: b for b in json.loads(out)["benchmarks"] if b.get("aggregate_name") == "median"}
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}
        cpp_build = rows["BM_BuildCircuit100kGates"]["real_time"] * scale[rows["BM_BuildCircuit100kGates"]["time_unit"]]
        cpp_run = rows["BM_RunOneQubit"]["real_time"] * scale[rows["BM_RunOneQubit"]["time_unit"]]
        print(f"c++:    build {GATES} gates      {cpp_build * 1e3:8.2f} ms  ({cpp_build / GATES * 1e9:6.0f} ns/gate)")
        print(f"c++:    run 1-qubit circuit    {cpp_run * 1e6:8.2f} us/call")
        print(f"ratio python/c++: build {build_s / cpp_build:.1f}x, run {run_s / cpp_run:.1f}x; "
              f"binding cost per gate call {(build_s - loop_s - cpp_build) / GATES * 1e9:.0f} ns, "
              f"per run call {(run_s - cpp_run) * 1e6:.2f} us")


if __name__ == "__main__":
    main()
