"""Teleportation through a noisy Bell pair: a noisy dynamic circuit.

As in teleport.py, qubit 0 holds Ry(THETA)|0> and is teleported onto qubit 2,
where the rotation is undone and qubit 2 is measured into classical bit 2. With
a perfect Bell pair that bit is always 0; here both halves of the pair pass
through a depolarizing channel, so a share of the keys start with 1.

Run it:  python -m morva_sim examples/noisy_teleport.py --seed 7
         python -m morva_sim examples/noisy_teleport.py --seed 7 --backend density_matrix
"""

from morva_sim import Circuit, NoiseChannel

THETA = 1.1
NOISE = 0.05  # depolarizing probability on each half of the Bell pair

circuit = Circuit(3)
circuit.ry(THETA, 0)
circuit.h(1)
circuit.cx(1, 2)
circuit.add_noise(NoiseChannel.depolarizing(NOISE), 1)
circuit.add_noise(NoiseChannel.depolarizing(NOISE), 2)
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
