"""morva_sim: an exact, reproducible quantum-circuit simulator.

Build a :class:`Circuit` gate by gate (or with :meth:`Circuit.from_qasm`),
optionally add :class:`NoiseChannel` objects, and call :func:`run`, which
returns a :class:`SimulationResult` with counts and fresh NumPy copies of the state.
Pass ``observables=[...]`` (:class:`Observable`, weighted Pauli strings) to
``run`` for expectation values.

:class:`InternalFault` is raised for internal failures of the simulator (never
for user errors, which are ``ValueError``); it derives from ``BaseException``.

Angles can be symbolic: build them from :class:`Parameter` objects (a
:class:`ParameterExpression`), then bind with :meth:`Circuit.assign_parameters`
or ``run(..., parameters={...})``. :func:`run_sweep` runs one circuit over many
parameter sets and :func:`run_batch` many circuits, locally or on any executor
(a ``distributed.Client`` included), with results identical to single runs.
:func:`gradient` gives an observable's expectation value and its exact
derivative with respect to every parameter (adjoint method);
:func:`gradient_sweep` takes it at many parameter sets. :class:`ParameterVector`
makes indexed parameters.

Under ``mpirun``, :func:`mpi_rank` and :func:`mpi_size` give this process's
rank and the number of processes (0 and 1 outside a launch).
"""

from importlib.metadata import PackageNotFoundError as _PackageNotFoundError
from importlib.metadata import version as _version

from .lumo_python import (
    Circuit,
    Gradients,
    InternalFault,
    NoiseChannel,
    Observable,
    Parameter,
    ParameterExpression,
    SimulationResult,
    gradient,
    mpi_rank,
    mpi_size,
    run,
)
from .parameter_vector import ParameterVector
from .sweeps import SweepError, SweepResults, gradient_sweep, run_batch, run_sweep

try:
    __version__ = _version("morva_sim")
except _PackageNotFoundError:  # imported from a tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "Circuit",
    "SimulationResult",
    "NoiseChannel",
    "Observable",
    "Parameter",
    "ParameterExpression",
    "ParameterVector",
    "run",
    "gradient",
    "Gradients",
    "run_sweep",
    "run_batch",
    "gradient_sweep",
    "SweepResults",
    "SweepError",
    "mpi_rank",
    "mpi_size",
    "InternalFault",
]
