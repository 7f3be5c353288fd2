"""Bell pair: H on qubit 0, CNOT 0 -> 1, measure both.

Run it:  python -m morva_sim examples/bell.py --shots 1000 --seed 7
Expected outcomes: 00 and 11, about half each.
"""

from morva_sim import Circuit

circuit = Circuit(2)
circuit.h(0)
circuit.cx(0, 1)
circuit.measure_all()
