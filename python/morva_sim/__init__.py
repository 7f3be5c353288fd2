"""morva_sim: an exact, reproducible quantum-circuit simulator.

Build a :class:`Circuit` gate by gate (or with :meth:`Circuit.from_qasm`),
optionally add :class:`NoiseChannel` objects, and call :func:`run`, which
returns a :class:`SimulationResult` with counts and fresh NumPy copies of the state.
Pass ``observables=[...]`` (:class:`Observable`, weighted Pauli strings) to
``run`` for expectation values.

:class:`InternalFault` is raised for internal failures of the simulator (never
for user errors, which are ``ValueError``); it derives from ``BaseException``.
"""

from .lumo_python import Circuit, InternalFault, NoiseChannel, Observable, SimulationResult, run

__all__ = ["Circuit", "SimulationResult", "NoiseChannel", "Observable", "run", "InternalFault"]
