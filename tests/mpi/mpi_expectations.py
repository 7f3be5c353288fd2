"""Run under mpirun: expectation values on "mpi_statevector" against one process.

Every process runs each case both ways and checks that the values and
standard errors are the single-process ones bit for bit (static circuits and
noisy per-shot ones, observables whose strings flip the process-selecting
qubits). Any mismatch exits with status 1.

    mpirun -n 4 python tests/mpi/mpi_expectations.py [CASES]
"""

from __future__ import annotations

import random
import sys

from morva_sim import Circuit, NoiseChannel, Observable, run


def circuit(rng: random.Random, n: int, noisy: bool) -> Circuit:
    c = Circuit(n)
    for _ in range(3):
        for q in range(n):
            getattr(c, rng.choice(["h", "sx", "t"]))(q)
            c.ry(rng.uniform(-3, 3), q)
            if noisy and rng.random() < 0.2:
                c.add_noise(NoiseChannel.depolarizing(0.3), q)
        for q in range(n - 1):
            c.cx(q, q + 1)
    c.measure_all()
    return c


def observables(rng: random.Random, n: int) -> list[Observable]:
    out = []
    for terms in (1, 8, 40):
        pairs = [("".join(rng.choice("IXYZ") for _ in range(n)), rng.uniform(-1, 1)) for _ in range(terms)]
        pairs.append(("X" + "I" * (n - 1), 0.5))  # only the top, process-selecting qubit flips
        pairs.append(("Z" * n, 0.25))
        out.append(Observable.from_list(pairs))
    out.append(Observable.from_list([("Y" + "I" * (n - 2) + "X", 1j)]))
    return out


def main() -> int:
    cases = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    rng = random.Random(2026)
    failures = 0
    for case in range(cases):
        n = rng.choice([4, 5, 8, 14])
        noisy = case % 2 == 1
        c = circuit(rng, n, noisy)
        obs = observables(rng, n)
        shots = 16 if noisy else 100
        for precision in ("f64", "f32"):
            want = run(c, shots=shots, seed=case, precision=precision, observables=obs)
            got = run(c, shots=shots, seed=case, precision=precision, backend="mpi_statevector", observables=obs)
            for name in ("expectation_values", "expectation_standard_errors"):
                if getattr(got, name)().tobytes() != getattr(want, name)().tobytes():
                    print(f"case {case} ({n} qubits, {precision}, noisy={noisy}): {name} differ:\n"
                          f"  mpi    {getattr(got, name)()!r}\n  single {getattr(want, name)()!r}", flush=True)
                    failures += 1
    # A slice of 2^20 amplitudes reaches its partner in several messages.
    n = 21
    c = Circuit(n)
    for q in range(n):
        c.ry(0.1 * (q + 1), q)
    for q in range(n - 1):
        c.cx(q, q + 1)
    obs = [Observable.from_list([("X" + "I" * (n - 2) + "Y", 0.5), ("YZ" + "I" * (n - 3) + "X", -1.0),
                                 ("Z" * n, 0.25)])]
    want = run(c, shots=0, observables=obs).expectation_values()
    got = run(c, shots=0, backend="mpi_statevector", observables=obs).expectation_values()
    if got.tobytes() != want.tobytes():
        print(f"{n} qubits: values differ:\n  mpi    {got!r}\n  single {want!r}", flush=True)
        failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
