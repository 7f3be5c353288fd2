"""One large noisy run spread over a Dask cluster in shot ranges, against the same run here.

    python bench/python/trajectory_split.py [--shots N] [--qubits Q] [--workers W]

A Q-qubit circuit (default 10) with noise after every layer runs shot by shot,
N shots (default 10**5) with one observable: once here (its shots already run
side by side on the cores), then with executor= a LocalCluster of W worker
processes (default 2, one thread each; cluster start-up excluded). Prints both
times and checks the results bit for bit: counts in their order, the final
state and the expectation values. On one machine the cluster can only match the
local run; the split pays where the workers are other machines.
"""

import argparse
import os
import time

from morva_sim import Circuit, NoiseChannel, Observable, run

SEED = 2024


def build(qubits):
    c = Circuit(qubits)
    for layer in range(4):
        for q in range(qubits):
            c.ry(0.3 + 0.1 * layer + 0.01 * q, q)
        for q in range(0, qubits - 1):
            c.cx(q, q + 1)
        for q in range(qubits):
            c.add_noise(NoiseChannel.depolarizing(0.01), q)
    c.measure_all()
    return c


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shots", type=int, default=10**5)
    parser.add_argument("--qubits", type=int, default=10)
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()
    import distributed

    circuit = build(args.qubits)
    obs = [Observable.from_list([("Z" * args.qubits, 1.0)])]
    print(f"{args.qubits} qubits, {args.shots} shots, {os.cpu_count()} cores")
    start = time.perf_counter()
    want = run(circuit, args.shots, SEED, observables=obs)
    t_local = time.perf_counter() - start
    print(f"run here:                      {t_local:8.2f} s")
    with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        run(circuit, 1000, SEED, observables=obs, executor=client)  # workers import the module
        start = time.perf_counter()
        got = run(circuit, args.shots, SEED, observables=obs, executor=client)
        t_split = time.perf_counter() - start
    print(f"run on LocalCluster({args.workers}): {t_split:8.2f} s  ({t_local / t_split:.2f}x)  {got.metadata}")
    assert list(got.counts().items()) == list(want.counts().items())
    assert got.statevector().tobytes() == want.statevector().tobytes()
    assert got.expectation_values().tobytes() == want.expectation_values().tobytes()
    print("bit for bit equal: True")


if __name__ == "__main__":
    main()
