"""Throughput of a parameter sweep: run_sweep against a Python loop, locally and on a Dask cluster.

    python bench/python/sweep_throughput.py [--points N] [--shots S] [--measured] [--no-dask]

A 12-qubit, 100-gate circuit with 12 parameters (ry layers with cx ladders) and
one observable (ZZ on the last two qubits), swept over N points (default 1000);
`--measured` adds a final measure_all and samples S shots per point (default 1000):
  - loop: `run(circuit.assign_parameters(p), shots, seed + k)` point by point;
  - run_sweep with no executor (small circuits run side by side on the cores);
  - run_sweep on a LocalCluster(n_workers=2, threads_per_worker=1, processes=True),
    cluster start-up excluded.
Each prints points per second and its ratio to the loop; every result is checked
bit for bit against the loop's.
"""

import argparse
import os
import time

from morva_sim import Circuit, Observable, Parameter, run, run_sweep

QUBITS = 12
SEED = 12345


OBSERVABLE = Observable.from_list([("ZZ" + "I" * (QUBITS - 2), 1.0)])


def build(measured):
    params = [Parameter(f"t{q:02d}") for q in range(QUBITS)]
    c = Circuit(QUBITS)
    gates = 0
    layer = 0
    while gates < 100:
        for q in range(QUBITS):
            if gates == 100:
                break
            c.ry(params[q] * (layer + 1), q)
            gates += 1
        for q in range(0, QUBITS - 1):
            if gates == 100:
                break
            c.cx(q, q + 1)
            gates += 1
        layer += 1
    if measured:
        c.measure_all()
    return c


def points(n):
    return [[0.001 * k + 0.1 * q for q in range(QUBITS)] for k in range(n)]


def loop(circuit, sets, shots):
    return [run(circuit.assign_parameters(p), shots, SEED + k, observables=[OBSERVABLE]) for k, p in enumerate(sets)]


def check(got, want):
    assert len(got) == len(want)
    for a, b in zip(got, want):
        assert list(a.counts().items()) == list(b.counts().items())
        assert a.statevector().tobytes() == b.statevector().tobytes()
        assert a.expectation_values().tobytes() == b.expectation_values().tobytes()


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=1000)
    parser.add_argument("--shots", type=int, default=1000)
    parser.add_argument("--measured", action="store_true")
    parser.add_argument("--no-dask", action="store_true")
    args = parser.parse_args()
    circuit = build(args.measured)
    sets = points(args.points)
    shots = f"{args.shots} shots" if args.measured else "no measurement"
    print(f"{args.points} points, {QUBITS} qubits, 100 gates, one observable, {shots}, {os.cpu_count()} cores")

    t_loop, want = timed(lambda: loop(circuit, sets, args.shots))
    print(f"loop of assign_parameters + run: {args.points / t_loop:8.1f} points/s")
    t_sweep, got = timed(lambda: run_sweep(circuit, sets, args.shots, SEED, observables=[OBSERVABLE]))
    check(got, want)
    print(f"run_sweep, local:                {args.points / t_sweep:8.1f} points/s  ({t_loop / t_sweep:.2f}x the loop)")

    if args.no_dask:
        return
    try:
        import distributed
    except ImportError:
        print("Dask: python3-distributed is not installed")
        return
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        obs = [OBSERVABLE]
        run_sweep(circuit, sets[:4], args.shots, SEED, observables=obs, executor=client)  # workers import the module
        t_dask, got = timed(lambda: run_sweep(circuit, sets, args.shots, SEED, observables=obs, executor=client))
        check(got, want)
        print(f"run_sweep, Dask LocalCluster(2): {args.points / t_dask:8.1f} points/s  ({t_loop / t_dask:.2f}x the loop)")


if __name__ == "__main__":
    main()
