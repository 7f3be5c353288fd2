"""Run under mpirun: gradients on "mpi_statevector" against one process.

Every process differentiates each case both ways, fused and gate by gate,
and checks that the value and every derivative are the single-process ones
bit for bit (random circuits
of every parameterised gate kind, gates and observable terms on the
process-selecting qubits, states split and too small to split, a global
phase), and a few
derivatives against central differences. With OUT, rank 0 writes the results'
bits there, so that launches with different process counts can be compared.
Any mismatch exits with status 1.

    mpirun -n 2 python tests/mpi/mpi_gradients.py [OUT]
"""

from __future__ import annotations

import os
import random
import sys

from morva_sim import Circuit, Observable, Parameter, gradient, run

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from test_gradient import build, random_gate_list, random_observable  # noqa: E402


def case_circuit(rng: random.Random, n: int) -> tuple[list, Circuit]:
    gates = random_gate_list(rng, n, 30, ["a", "b", "c"])
    # Derivatives whose pairs cross processes: targets and controls on the top qubits.
    top = n - 1
    gates += [("ry", [("a", 1.0, 0.2)], [top]), ("crx", [("b", -0.5, 0.1)], [0, top]),
              ("cu", [("c", 2.0, 0.3), ("a", 1.0, -0.2), ("b", 1.0, 0.4), ("c", -0.5, 0.0)], [top, 1]),
              ("cp", [("a", 1.0, 0.0)], [top - 1, top]), ("h", [], [top])]
    return gates, build(gates, n)


def observable(rng: random.Random, n: int, complex_weights: bool) -> Observable:
    obs = random_observable(rng, n, complex_weights)
    extra = [("X" + "I" * (n - 1), 0.5), ("Y" + "Z" * (n - 1), -0.25), ("Z" + "I" * (n - 1), 0.75),
             ("I" * (n - 2) + "ZY", -0.5), ("ZX" + "I" * (n - 2), 0.3)]
    return obs + Observable.from_list(extra)


def main() -> int:
    out = sys.argv[1] if len(sys.argv) > 1 else None
    rng = random.Random(2027)
    failures = 0
    lines = []
    for case, n in enumerate([3, 15, 16, 16]):
        gates, c = case_circuit(rng, n)
        if case == 3:
            c.global_phase = 0.9  # psi and the lambdas carry it through the walk
        values = {name: rng.uniform(-2, 2) for name in ("a", "b", "c")}
        for complex_weights in (False, True):
            obs = observable(rng, n, complex_weights)
            for precision, fusion in [(p, f) for p in ("f64", "f32") for f in (False, True)]:
                want = gradient(c, obs, values, precision=precision, fusion=fusion)
                got = gradient(c, obs, values, precision=precision, backend="mpi_statevector", fusion=fusion)
                if repr(got) != repr(want) or [type(v) for v in got[1].values()] != [type(v) for v in want[1].values()]:
                    print(f"case {case} ({n} qubits, {precision}, complex={complex_weights}, fusion={fusion}) "
                          f"differs:\n  mpi    {got!r}\n  single {want!r}", flush=True)
                    failures += 1
                lines.append(f"{case} {precision} {complex_weights} {fusion} {got!r}")
                if precision == "f64" and not complex_weights and fusion:
                    h = 1e-6
                    for name in ("a", "c"):
                        up, down = dict(values), dict(values)
                        up[name] += h
                        down[name] -= h
                        e = [run(c, shots=0, observables=[obs], parameters=v).expectation_values()[0].real
                             for v in (up, down)]
                        diff = (e[0] - e[1]) / (2 * h)
                        if abs(got[1][name] - diff) > 1e-6:
                            print(f"case {case} ({n} qubits) d/d{name}: {got[1][name]!r} vs differences {diff!r}",
                                  flush=True)
                            failures += 1
    if out and int(os.environ.get("OMPI_COMM_WORLD_RANK", "0")) == 0:
        with open(out, "w") as f:
            f.write("\n".join(lines) + "\n")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
