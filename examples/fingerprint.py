"""A fingerprint of a seeded run: hashes of its counts and of every bit of its final state.

The circuit is large enough (16 qubits) for the gate kernels to spread over
threads, and its noise makes it run shot by shot. For the same seed the
fingerprint is the same on any machine, thread count and process count:

    python examples/fingerprint.py
    taskset -c 0 python examples/fingerprint.py    # one thread
    mpirun -n 4 python examples/fingerprint.py mpi_statevector    # four processes

The optional arguments are the backend (default "statevector"), the
precision (default "f64") and gate fusion ("auto", the default, "on" or "off").
"""

import hashlib
import sys

from morva_sim import Circuit, NoiseChannel, mpi_rank, run

N_QUBITS = 16
SEED = 2024


def build() -> Circuit:
    circuit = Circuit(N_QUBITS)
    for layer in range(3):
        for q in range(N_QUBITS):
            circuit.ry(0.3 * (q + 1) + layer, q)
        for q in range(layer % 2, N_QUBITS - 1, 2):
            circuit.cx(q, q + 1)
        circuit.add_noise(NoiseChannel.depolarizing(0.02), layer)
    circuit.measure_all()
    return circuit


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()[:16]


backend = sys.argv[1] if len(sys.argv) > 1 else "statevector"
precision = sys.argv[2] if len(sys.argv) > 2 else "f64"
fusion = {"auto": "auto", "on": True, "off": False}[sys.argv[3] if len(sys.argv) > 3 else "auto"]
result = run(build(), shots=200, seed=SEED, backend=backend, precision=precision, fusion=fusion)
counts = sorted(result.counts().items())
state = result.statevector()  # under MPI every process takes part in gathering it
if mpi_rank() == 0:  # one report under mpirun (outside it the process is rank 0)
    print(f"{backend}, {result.precision}: {len(counts)} outcomes in {sum(n for _, n in counts)} shots")
    print(f"counts {digest(repr(counts).encode())}")
    print(f"state  {digest(state.tobytes())}")
