"""GHZ state on five qubits: H on qubit 0, then a CNOT chain, measure all.

Run it:  python -m morva_sim examples/ghz.py --seed 7
Expected outcomes: 00000 and 11111, about half each. Add noise to see the
other outcomes appear:  --backend density_matrix with NOISE = 0.05 below.
"""

from morva_sim import Circuit, NoiseChannel

N_QUBITS = 5
NOISE = 0.0  # depolarizing probability after every CNOT

circuit = Circuit(N_QUBITS)
circuit.h(0)
for q in range(N_QUBITS - 1):
    circuit.cx(q, q + 1)
    if NOISE:
        circuit.add_noise(NoiseChannel.depolarizing(NOISE), q + 1)
circuit.measure_all()
