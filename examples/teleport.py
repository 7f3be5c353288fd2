"""Quantum teleportation with mid-circuit measurements and classical control.

Qubit 0 holds Ry(THETA)|0>; it is teleported onto qubit 2 through a Bell pair
on qubits 1 and 2. Undoing the rotation on qubit 2 and measuring it into
classical bit 2 must always give 0: every outcome key starts with 0.

Run it:  python -m morva_sim examples/teleport.py --seed 7
"""

from morva_sim import Circuit

THETA = 1.1

circuit = Circuit(3)
circuit.ry(THETA, 0)
circuit.h(1)
circuit.cx(1, 2)
circuit.cx(0, 1)
circuit.h(0)
circuit.measure(0, 0)
circuit.measure(1, 1)
circuit.x(2)
circuit.c_if_last([1], 1)  # X on qubit 2 when bit 1 is 1
circuit.z(2)
circuit.c_if_last([0], 1)  # Z on qubit 2 when bit 0 is 1
circuit.ry(-THETA, 2)
circuit.measure(2, 2)
