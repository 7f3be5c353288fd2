"""Peak memory of a sampled run: h on every qubit, measure_all, then `run`.

    /usr/bin/time -v python bench/python/sampled_run_memory.py QUBITS [SHOTS] [PRECISION]

Prints the state's size and the counts' total; "Maximum resident set size" in
the output of /usr/bin/time is the peak. Sampling needs no memory beside the
state when the shots fit in one batch of draws (2^20), so the peak stays close
to the state's size. The final state is not copied into NumPy.
"""

import sys

from morva_sim import Circuit, run


def main():
    n = int(sys.argv[1])
    shots = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    precision = sys.argv[3] if len(sys.argv) > 3 else "f64"
    c = Circuit(n)
    for q in range(n):
        c.h(q)
    c.measure_all()
    result = run(c, shots=shots, seed=7, precision=precision)
    counts = result.counts()
    amp_bytes = 16 if precision == "f64" else 8
    print(f"qubits={n} precision={precision} shots={shots} state_bytes={amp_bytes << n} "
          f"keys={len(counts)} total={sum(counts.values())}")


if __name__ == "__main__":
    main()
