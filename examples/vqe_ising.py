"""Gradient descent on a 6-qubit variational circuit for a transverse-field Ising chain.

H = -J sum_i Z_i Z_{i+1} - g sum_i X_i (open chain, J = 1, g = 0.8). Each step
takes the energy and its exact gradient with respect to all 24 angles in one
call of `gradient` (the adjoint method), then moves the angles downhill.

Run it:  python examples/vqe_ising.py
Expected: the energy falls every step, from about -4.90 to about -5.60 after 30 steps
(the exact ground energy is -6.4397).
"""

import random

from morva_sim import Circuit, Observable, Parameter, gradient

N_QUBITS = 6
LAYERS = 2
COUPLING = 1.0
FIELD = 0.8


def ising_hamiltonian(n: int) -> Observable:
    terms = [("ZZ", [q, q + 1], -COUPLING) for q in range(n - 1)]
    terms += [("X", [q], -FIELD) for q in range(n)]
    return Observable.from_sparse_list(terms, n)


def ansatz(n: int, layers: int) -> Circuit:
    """Ry/Rz rotations on every qubit, then a CX ladder, per layer."""
    c = Circuit(n)
    for layer in range(layers):
        for q in range(n):
            c.ry(Parameter(f"y{layer}_{q}"), q)
            c.rz(Parameter(f"z{layer}_{q}"), q)
        for q in range(n - 1):
            c.cx(q, q + 1)
    return c


def main(steps: int = 30, rate: float = 0.1) -> float:
    hamiltonian = ising_hamiltonian(N_QUBITS)
    variational = ansatz(N_QUBITS, LAYERS)
    rng = random.Random(3)
    angles = {p.name: rng.uniform(-0.1, 0.1) for p in variational.parameters}
    energy = 0.0
    for step in range(steps):
        energy, grads = gradient(variational, hamiltonian, parameters=angles)
        print(f"step {step:2d}  energy {energy:+.6f}")
        angles = {name: value - rate * grads[name] for name, value in angles.items()}
    return energy


if __name__ == "__main__":
    main()
