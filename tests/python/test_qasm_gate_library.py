"""The standard include file's multi-qubit gates: each imported expansion against its matrix applied directly."""

import numpy as np
import pytest

from morva_sim.lumo_python import Circuit, run

N = 5
I2 = np.eye(2)
X = np.array([[0, 1], [1, 0]], dtype=complex)
Z = np.diag([1, -1]).astype(complex)
SX = np.array([[1 + 1j, 1 - 1j], [1 - 1j, 1 + 1j]]) / 2

# A start state whose amplitudes all differ, so every gate acts visibly.
PREP = " ".join(f"ry({0.3 + 0.4 * q}) q[{q}]; rz({0.7 - 0.3 * q}) q[{q}];" for q in range(N)) + (
    " cx q[0], q[1]; cx q[2], q[3]; cx q[4], q[0]; ry(0.9) q[2];")


def controlled(n_controls, v):
    """v on the last qubit when all controls (the lower index bits) are 1."""
    m = np.eye(2 ** (n_controls + 1), dtype=complex)
    ones = (1 << n_controls) - 1
    idx = [ones, ones | (1 << n_controls)]
    m[np.ix_(idx, idx)] = v
    return m


def rotation(pauli, theta):
    pp = np.kron(pauli, pauli)
    return np.cos(theta / 2) * np.eye(4) - 1j * np.sin(theta / 2) * pp


def embed(m, qubits):
    """The n-qubit operator of m acting on `qubits`, qubits[0] being the lowest bit of m's index."""
    dim = 2 ** N
    full = np.zeros((dim, dim), dtype=complex)
    k = len(qubits)
    for col in range(dim):
        local = sum(((col >> q) & 1) << j for j, q in enumerate(qubits))
        for out_local in range(2 ** k):
            row = col
            for j, q in enumerate(qubits):
                row = (row & ~(1 << q)) | (((out_local >> j) & 1) << q)
            full[row, col] += m[out_local, local]
    return full


# Relative-phase Toffolis: the standard file defines them by their sequence,
# which is the Toffoli (or C3X) with fixed phases on a few basis states.
RCCX = np.diag([1, 1, 1, -1j, 1, -1, 1, 1j]) @ controlled(2, X)
RC3X = np.diag([1, 1, 1, 1j, 1, 1, 1, 1, 1, 1, 1, -1j, 1, 1, 1, -1]) @ controlled(3, X)

GATES = [
    ("csx q[3], q[1];", controlled(1, SX), [3, 1]),
    ("csx q[0], q[4];", controlled(1, SX), [0, 4]),
    ("rxx(0.7) q[1], q[3];", rotation(X, 0.7), [1, 3]),
    ("rxx(-2.9) q[4], q[0];", rotation(X, -2.9), [4, 0]),
    ("rzz(1.3) q[2], q[0];", rotation(Z, 1.3), [2, 0]),
    ("rzz(-0.4) q[3], q[4];", rotation(Z, -0.4), [3, 4]),
    ("rccx q[2], q[0], q[4];", RCCX, [2, 0, 4]),
    ("rc3x q[4], q[1], q[3], q[0];", RC3X, [4, 1, 3, 0]),
    ("c3x q[0], q[1], q[2], q[3];", controlled(3, X), [0, 1, 2, 3]),
    ("c3x q[4], q[2], q[0], q[1];", controlled(3, X), [4, 2, 0, 1]),
    ("c3sqrtx q[1], q[4], q[2], q[0];", controlled(3, SX), [1, 4, 2, 0]),
    ("c4x q[3], q[0], q[4], q[1], q[2];", controlled(4, X), [3, 0, 4, 1, 2]),
    ("c4x q[0], q[1], q[2], q[3], q[4];", controlled(4, X), [0, 1, 2, 3, 4]),
    ("cphase(0.6) q[2], q[1];", np.diag([1, 1, 1, np.exp(0.6j)]), [2, 1]),
    ("u0(2) q[3];", I2, [3]),
]


def final_state(text):
    return run(Circuit.from_qasm(text), shots=0, seed=1).statevector()


@pytest.mark.parametrize("version", ["OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[5];",
                                     "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[5] q;"], ids=["2.0", "3.0"])
@pytest.mark.parametrize("call,matrix,qubits", GATES, ids=[g[0] for g in GATES])
def test_library_gate_equals_its_matrix(version, call, matrix, qubits):
    start = final_state(f"{version}\n{PREP}")
    got = final_state(f"{version}\n{PREP}\n{call}")
    want = embed(matrix, qubits) @ start
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


def test_library_gates_check_their_counts():
    for text, message in [
        ("c4x q[0], q[1], q[2], q[3];", "qasm gate 'c4x' at line 1:26 expected 5 qubits, got 4"),
        ("rzz q[0], q[1];", "qasm lower error: qasm gate 'rzz' at line 1:26 expected 1 parameters, got 0"),
        ("rccx(0.1) q[0], q[1], q[2];", "qasm lower error: qasm gate 'rccx' at line 1:26 expected 0 parameters, got 1"),
        ("c3x q[0], q[1], q[0], q[2];", "qasm lower error: gate 'c3x' at line 1:26: qubit 0 used more than once"),
    ]:
        with pytest.raises(ValueError) as info:
            Circuit.from_qasm("OPENQASM 2.0; qreg q[5]; " + text)
        assert str(info.value) == message
