"""The figures of the guide's performance page: wall time of whole runs.

    python bench/python/guide_figures.py            # all cores
    taskset -c 0 python bench/python/guide_figures.py   # one core

Each figure is the best of REPEATS runs of `run` (seeded), in seconds:
  - a layered 20-qubit circuit (ry on every qubit, then a CNOT chain, 10 layers),
    1000 shots, f64 and f32: the static path (simulate once, sample all shots);
  - a 12-qubit GHZ circuit with a depolarizing channel after each CNOT,
    1000 shots, as trajectories (statevector) and as a density matrix;
  - the layered circuit at 16 qubits on the GPU (wgpu) next to the CPU in f32,
    when a GPU adapter is there.
"""

import time

from morva_sim import Circuit, NoiseChannel, run

REPEATS = 3
SHOTS = 1000


def layered(n, layers=10):
    c = Circuit(n)
    for layer in range(layers):
        for q in range(n):
            c.ry(0.1 * (q + 1) + layer, q)
        for q in range(n - 1):
            c.cx(q, q + 1)
    c.measure_all()
    return c


def noisy_ghz(n, p=0.01):
    c = Circuit(n)
    c.h(0)
    for q in range(n - 1):
        c.cx(q, q + 1)
        c.add_noise(NoiseChannel.depolarizing(p), q + 1)
    c.measure_all()
    return c


def best(circuit, **options):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        run(circuit, shots=SHOTS, seed=7, **options)
        times.append(time.perf_counter() - start)
    return min(times)


def report(label, seconds):
    print(f"{label:<44} {seconds:8.4f} s")


def main():
    c20 = layered(20)
    f64, f32 = best(c20), best(c20, precision="f32")
    report("layered 20 qubits, statevector f64", f64)
    report("layered 20 qubits, statevector f32", f32)
    ghz = noisy_ghz(12)
    traj, dens = best(ghz), best(ghz, backend="density_matrix")
    report("noisy GHZ 12 qubits, trajectories", traj)
    report("noisy GHZ 12 qubits, density matrix", dens)
    c16 = layered(16)
    cpu = best(c16, precision="f32")
    report("layered 16 qubits, CPU f32", cpu)
    try:
        gpu = best(c16, backend="wgpu")
    except ValueError as exc:
        print(f"layered 16 qubits, GPU: skipped ({exc})")
    else:
        report("layered 16 qubits, GPU (wgpu)", gpu)
        print(f"GPU / CPU f32: {gpu / cpu:.1f}")
    print(f"f64 / f32: {f64 / f32:.2f}; density matrix / trajectories: {dens / traj:.1f}")


if __name__ == "__main__":
    main()
