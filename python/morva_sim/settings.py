"""How a run goes, as one value: what sweeps, batches and split runs send to their workers.

:class:`RunSettings` holds the settings of :func:`morva_sim.run` (shots, seed, precision,
backend, observables, fusion). It is immutable and picklable, checked when it is made (the
errors :func:`morva_sim.run` raises for the same arguments), and read by the module's C++ side
as a whole, so a chunk of work on a Dask worker is a pure function of its circuit, its points
and one settings value.
"""

from __future__ import annotations

import dataclasses
from typing import Any

from . import lumo_python as _lumo
from .lumo_python import Observable


@dataclasses.dataclass(frozen=True)
class RunSettings:
    """The settings of one run, checked as :func:`morva_sim.run` checks its arguments.

    ``observables`` is kept as a tuple (one :class:`Observable` becomes a tuple of one).
    ``replace(**changes)`` gives a copy with some settings changed (checked again).
    """

    shots: int = 1024
    seed: int | None = None
    precision: str = "f64"
    backend: str = "statevector"
    observables: tuple[Observable, ...] | None = None
    fusion: bool | str = "auto"

    def __post_init__(self) -> None:
        obs = self.observables
        if obs is not None:
            object.__setattr__(self, "observables", (obs,) if isinstance(obs, Observable) else tuple(obs))
        _lumo._check_run_settings(self)

    def replace(self, **changes: Any) -> RunSettings:
        """A copy with ``changes`` applied, checked like a new value."""
        return dataclasses.replace(self, **changes)
