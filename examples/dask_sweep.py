"""A parameter sweep on a Dask cluster: the same results, bit for bit, as a local sweep.

One worker process on this machine (two threads) stands in for a cluster: the
circuit, points and results travel to it and back pickled, as they would to a
remote worker, and a Client connected to a real scheduler is used the same way.
One process keeps the guide's check cheap. Debian's python3-distributed provides
Dask. Worker processes are spawned, so the work starts under the __main__ guard.

    python examples/dask_sweep.py
"""

import numpy as np

from morva_sim import Circuit, Observable, Parameter, run_sweep


def build() -> Circuit:
    theta = Parameter("theta")
    circuit = Circuit(2)
    circuit.ry(theta, 0)
    circuit.cx(0, 1)
    circuit.measure_all()
    return circuit


if __name__ == "__main__":
    from distributed import Client, LocalCluster

    sweep = build()
    observables = [Observable.from_list([("XX", 1.0)]), Observable.from_list([("IZ", 1.0)])]
    points = [{"theta": t} for t in np.linspace(0.0, np.pi, 5)]
    with LocalCluster(n_workers=1, threads_per_worker=2, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        remote = run_sweep(sweep, points, shots=1000, seed=7, observables=observables, executor=client)
    local = run_sweep(sweep, points, shots=1000, seed=7, observables=observables)

    for point, result in zip(points, remote):
        xx, z0 = result.expectation_values()
        print(f"theta={point['theta']:.4f}  <XX>={xx:+.4f}  <Z0>={z0:+.4f}  counts {sorted(result.counts().items())}")
    same = all(r.counts() == l.counts() and r.statevector().tobytes() == l.statevector().tobytes()
               for r, l in zip(remote, local))
    print("same as a local sweep:", same)
