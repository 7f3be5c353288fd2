"""The layered circuit on "mpi_statevector" (mpirun -n P) against one process with P threads.

    python bench/python/mpi_layered.py [--qubits 24] [--layers 10] [--processes 2] [--repeat 3] [--fusion auto]

The layered circuit (rx, rz on every qubit, then a CX chain) runs once in this
process on "statevector" (its threads on every core), then under
`mpirun -n P` on "mpi_statevector", one thread per process. Prints the best
time of each, their ratio, and whether the final states are the same bit for
bit (the distributed run gathers its state on rank 0 for the check).
"""

import argparse
import hashlib
import os
import subprocess
import sys
import time

from morva_sim import Circuit, run


def build(qubits, layers):
    c = Circuit(qubits)
    for layer in range(layers):
        for q in range(qubits):
            c.rx(0.1 + 0.07 * (q + layer), q)
            c.rz(0.3 - 0.05 * (q + layer), q)
        for q in range(qubits - 1):
            c.cx(q, q + 1)
    return c


def fusion_arg(text):
    return {"auto": "auto", "on": True, "off": False}[text]


def timed(args, backend):
    c = build(args.qubits, args.layers)
    best, result = None, None
    for _ in range(args.repeat):
        start = time.perf_counter()
        result = run(c, shots=0, backend=backend, fusion=fusion_arg(args.fusion))
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qubits", type=int, default=24)
    parser.add_argument("--layers", type=int, default=10)
    parser.add_argument("--processes", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--fusion", choices=["auto", "on", "off"], default="auto")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        seconds, result = timed(args, "mpi_statevector")
        state = result.statevector()
        if int(os.environ.get("OMPI_COMM_WORLD_RANK", "0")) == 0:
            print(f"{seconds} {hashlib.sha256(state.tobytes()).hexdigest()}", flush=True)
        return
    single, result = timed(args, "statevector")
    digest = hashlib.sha256(result.statevector().tobytes()).hexdigest()
    mpirun = ["mpirun", "--oversubscribe", "-n", str(args.processes)]
    if os.geteuid() == 0:
        mpirun.append("--allow-run-as-root")
    worker = [sys.executable, os.path.abspath(__file__), "--worker", "--qubits", str(args.qubits), "--layers",
              str(args.layers), "--repeat", str(args.repeat), "--fusion", args.fusion]
    # mpirun binds each process to a core, so each runs one thread.
    out = subprocess.run(mpirun + worker, capture_output=True, text=True, check=True).stdout.split()
    distributed, mpi_digest = float(out[0]), out[1]
    print(f"{args.qubits} qubits, {args.layers} layers, fusion {args.fusion}, best of {args.repeat}")
    print(f"statevector, {os.cpu_count()} threads:          {single:8.3f} s")
    print(f"mpi_statevector, mpirun -n {args.processes}, 1 thread: {distributed:8.3f} s  ({distributed / single:.2f}x)")
    print(f"same state bit for bit: {'yes' if digest == mpi_digest else 'NO'}")


if __name__ == "__main__":
    main()
