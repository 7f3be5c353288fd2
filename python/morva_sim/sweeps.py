"""Parameter sweeps and circuit batches, locally or on any executor (a Dask cluster included).

Point k of a sweep or batch runs with seed ``(seed + k) mod 2**64``, so
``run(circuit.assign_parameters(parameter_sets[k]), shots, (seed + k) % 2**64)``
reproduces it alone, bit for bit, wherever it ran. Without a seed each point
draws its own entropy. Work goes out in chunks of consecutive points (a chunk
carries its circuit, points, seeds and settings, and nothing else) and results
come back in point order; a failed chunk raises :class:`SweepError` naming it,
never a partial list.
"""

from __future__ import annotations

import math
import os
import secrets
from collections.abc import Iterable, Sequence
from concurrent.futures import Executor, ThreadPoolExecutor
from typing import Any

import numpy as np
import numpy.typing as npt

from . import lumo_python as _lumo
from .lumo_python import Circuit, Observable, SimulationResult, gradient
from .settings import RunSettings

__all__ = ["run_sweep", "run_batch", "gradient_sweep", "SweepError", "SweepResults"]

_SEED_MODULUS = 2**64
# Below this many qubits one run leaves cores idle, so local points run side by
# side (run releases the interpreter lock); above it each run spreads itself.
_SMALL_CIRCUIT_QUBITS = 16
# Chunks per worker by default: enough to balance uneven points, few enough
# that each chunk's overhead (sending the circuit) stays small.
_CHUNKS_PER_WORKER = 4


class SweepError(RuntimeError):
    """A chunk of a sweep or batch (or a range of shots of a run on an executor) failed; no results
    are returned.

    ``chunk`` is the chunk's index, ``points`` the range of point (or shot) indices it held;
    the exception that failed the chunk is ``__cause__``.
    """

    def __init__(self, message: str, chunk: int, points: range):
        super().__init__(message)
        self.chunk = chunk
        self.points = points


class SweepResults(list):
    """What :func:`run_sweep` and :func:`run_batch` return: a list of :class:`SimulationResult`, one
    per point in order, that also stacks the points' expectation values into one array."""

    __slots__ = ()

    def expectation_values(self) -> npt.NDArray[np.float64] | npt.NDArray[np.complex128]:
        """Every point's :meth:`SimulationResult.expectation_values` stacked: shape (points,
        observables), row k for point k; float64, or complex128 when any value is complex.
        Raises ValueError when the sweep was run without ``observables``."""
        if not self:
            return np.empty((0, 0))
        return np.stack([result.expectation_values() for result in self])

    def expectation_standard_errors(self) -> npt.NDArray[np.float64]:
        """Every point's :meth:`SimulationResult.expectation_standard_errors` stacked like
        :meth:`expectation_values`."""
        if not self:
            return np.empty((0, 0))
        return np.stack([result.expectation_standard_errors() for result in self])


def _observable_list(observables: Any) -> list[Observable] | None:
    if observables is None:
        return None
    return [observables] if isinstance(observables, Observable) else list(observables)


def _point_seed(seed: int | None, k: int) -> int | None:
    return None if seed is None else (seed + k) % _SEED_MODULUS


def _run_chunk(
    circuits: Sequence[Circuit],
    shared: bool,
    parameter_sets: Sequence[Any] | None,
    seeds: Sequence[int | None],
    settings: RunSettings,
    return_state: bool,
) -> list[SimulationResult]:
    """Runs one chunk: a pure function of its arguments, so any worker gives the same results.

    ``circuits`` holds one circuit for the whole chunk (``shared``, a sweep) or one per point;
    point k runs with ``settings`` and its own seed ``seeds[k]``.
    """
    results = []
    for i, seed in enumerate(seeds):
        circuit = circuits[0] if shared else circuits[i]
        parameters = None if parameter_sets is None else parameter_sets[i]
        result = _lumo._run_settings(circuit, settings.replace(seed=seed), parameters)
        results.append(result if return_state else result.without_state())
    return results


def _gradient_chunk(
    circuit: Circuit,
    observable: Observable,
    parameter_sets: Sequence[Any],
    precision: str,
    backend: str,
    fusion: Any = "auto",
) -> list[tuple[Any, dict[str, Any]]]:
    """One chunk of a gradient sweep; a pure function of its arguments like :func:`_run_chunk`."""
    return [gradient(circuit, observable, parameters, precision, backend, fusion) for parameters in parameter_sets]


def _is_dask_client(executor: Any) -> bool:
    return type(executor).__module__.split(".")[0] == "distributed" and hasattr(executor, "get_executor")


def _workers_of(executor: Any) -> int:
    if _is_dask_client(executor):
        workers = executor.scheduler_info().get("workers", {})
        return max(1, sum(int(w.get("nthreads", 1)) for w in workers.values()))
    return max(1, int(getattr(executor, "_max_workers", 0) or os.cpu_count() or 1))


def _chunk_ranges(n: int, chunk_size: int) -> list[range]:
    return [range(start, min(start + chunk_size, n)) for start in range(0, n, chunk_size)]


def _dispatch(
    kind: str,
    circuits: Sequence[Circuit],
    shared: bool,
    parameter_sets: Sequence[Any] | None,
    n: int,
    settings: dict[str, Any],
    executor: Any,
    return_state: bool,
    chunk_size: int | None,
) -> SweepResults:
    seed = settings.pop("seed")
    if seed is not None:
        seed = int(seed)
        if not 0 <= seed < _SEED_MODULUS:
            raise ValueError(f"{kind}: seed must be in [0, 2**64), got {seed}")
    if chunk_size is not None and int(chunk_size) < 1:
        raise ValueError(f"{kind}: chunk_size must be at least 1, got {chunk_size}")
    if n == 0:
        return SweepResults()
    # Checked once here; each point changes only its seed.
    shared_settings = RunSettings(**settings)

    def payload(points: range):
        chunk_circuits = circuits if shared else circuits[points.start:points.stop]
        chunk_sets = None if parameter_sets is None else parameter_sets[points.start:points.stop]
        seeds = [_point_seed(seed, k) for k in points]
        return (chunk_circuits, shared, chunk_sets, seeds, shared_settings, return_state)

    qubits = max(c.num_qubits() for c in circuits)
    return SweepResults(_execute_chunks(kind, _run_chunk, payload, n, qubits, executor, chunk_size))


def _flattened(outputs: list[Any], per_point: bool) -> list[Any]:
    return [result for output in outputs for result in output] if per_point else outputs


def _execute_chunks(
    kind: str,
    chunk_fn: Any,
    payload: Any,
    n: int,
    qubits: int,
    executor: Any,
    chunk_size: int | None,
    per_point: bool = True,
    unit: str = "point",
) -> list[Any]:
    """``chunk_fn(*payload(points))`` for consecutive chunks of ``range(n)``, here or on ``executor``.

    ``per_point``: each chunk returns one result per point, and the results come back concatenated
    in point order; otherwise each chunk's output, in chunk order.
    """
    local_pool = None
    if executor is None:
        small = qubits < _SMALL_CIRCUIT_QUBITS
        cores = os.cpu_count() or 1
        if small and cores > 1 and n > 1:
            local_pool = ThreadPoolExecutor(cores)
            executor = local_pool
    elif not _is_dask_client(executor) and not isinstance(executor, Executor):
        raise TypeError(f"{kind}: executor must be a concurrent.futures.Executor or a distributed.Client, "
                        f"not '{type(executor).__name__}'")

    workers = 1 if executor is None else _workers_of(executor)
    size = int(chunk_size) if chunk_size is not None else max(1, math.ceil(n / (workers * _CHUNKS_PER_WORKER)))
    chunks = _chunk_ranges(n, size)

    def failed(index: int, points: range, error: BaseException) -> SweepError:
        last = points.stop - 1
        where = f"{unit} {points.start}" if last == points.start else f"{unit}s {points.start}..{last}"
        return SweepError(f"{kind}: chunk {index} ({where}) failed: {type(error).__name__}: {error}", index, points)

    def checked(index: int, points: range, output: Any) -> Any:
        if per_point and len(output) != len(points):
            raise SweepError(f"{kind}: chunk {index} returned {len(output)} results for {len(points)} points",
                             index, points)
        return output

    results: list[Any] = []
    try:
        if executor is None:
            for index, points in enumerate(chunks):
                try:
                    output = chunk_fn(*payload(points))
                except Exception as error:
                    raise failed(index, points, error) from error
                results.append(checked(index, points, output))
            return _flattened(results, per_point)
        if _is_dask_client(executor):
            # pure=False: equal arguments must still run (a point without a seed draws entropy).
            futures = [executor.submit(chunk_fn, *payload(points), pure=False) for points in chunks]
        else:
            futures = [executor.submit(chunk_fn, *payload(points)) for points in chunks]
        try:
            for index, (points, future) in enumerate(zip(chunks, futures)):
                try:
                    output = future.result()
                except Exception as error:
                    raise failed(index, points, error) from error
                results.append(checked(index, points, output))
        except BaseException:
            for future in futures:
                future.cancel()
            raise
        return _flattened(results, per_point)
    finally:
        if local_pool is not None:
            local_pool.shutdown(wait=True)


# A range of fewer shots than this is not worth sending out on its own.
_MIN_SHOTS_PER_RANGE = 1024


def _shot_range_chunk(circuit: Circuit, settings: RunSettings, first: int, count: int) -> Any:
    """Shots [first, first + count) of one run: a pure function of its arguments like :func:`_run_chunk`."""
    return _lumo._run_shot_range(circuit, settings, first, count)


def _run_on_executor(circuit: Circuit, shots: Any, seed: Any, precision: Any, backend: Any, observables: Any,
                     parameters: Any, fusion: Any, executor: Any) -> SimulationResult:
    """``run(..., executor=executor)``: one per-shot run spread over the executor in ranges of shots.

    Shot k reads the generator from its own offset, so the ranges merge into exactly what the run gives
    here. A run that cannot be split runs here, and its metadata says why.
    """
    if not _is_dask_client(executor) and not isinstance(executor, Executor):
        raise TypeError(f"run: executor must be a concurrent.futures.Executor or a distributed.Client, "
                        f"not '{type(executor).__name__}'")
    if not isinstance(circuit, Circuit):
        raise TypeError(f"run: circuit must be a Circuit, not '{type(circuit).__name__}'")
    settings = RunSettings(shots=1024 if shots is None else shots, seed=seed,
                           precision="f64" if precision is None else precision,
                           backend="statevector" if backend is None else backend,
                           observables=_observable_list(observables), fusion=fusion)
    bound = circuit if parameters is None else circuit.assign_parameters(parameters)
    refusal = _lumo._shot_split_refusal(bound, settings.replace(seed=0 if seed is None else seed))
    if refusal is not None:
        result = _lumo._run_settings(bound, settings)
        return _lumo._annotate_result(result, {"executor": "local", "reason": refusal})
    # One seed for every range: the run is then the one run(seed=seed) gives here.
    if settings.seed is None:
        settings = settings.replace(seed=secrets.randbits(64))
    shots = settings.shots
    workers = _workers_of(executor)
    size = max(math.ceil(shots / (workers * _CHUNKS_PER_WORKER)), min(shots, _MIN_SHOTS_PER_RANGE))

    def payload(points: range):
        return (bound, settings, points.start, len(points))

    outputs = _execute_chunks("run", _shot_range_chunk, payload, shots, bound.num_qubits(), executor, size,
                              per_point=False, unit="shot")
    ranges = _chunk_ranges(shots, size)
    parts = [(points.start, len(points), part) for points, part in zip(ranges, outputs)]
    return _lumo._merge_shot_ranges(bound, settings, parts, {"executor": "split", "shot_ranges": len(parts)})


def run_sweep(
    circuit: Circuit,
    parameter_sets: Iterable[Any],
    shots: int = 1024,
    seed: int | None = None,
    precision: str = "f64",
    backend: str = "statevector",
    observables: Observable | Sequence[Observable] | None = None,
    executor: Any = None,
    return_state: bool = True,
    chunk_size: int | None = None,
    fusion: bool | str = "auto",
) -> SweepResults:
    """Runs ``circuit`` once per parameter set; one :class:`SimulationResult` per point, in order.

    Each parameter set is what ``run(..., parameters=...)`` takes: a dict keyed by name or
    :class:`Parameter`, or values in the order of ``circuit.parameters`` (so the rows of a 2-D
    NumPy array work). Point k uses seed ``(seed + k) mod 2**64``, or its own entropy when
    ``seed`` is None.

    ``executor`` is None (run here; small circuits run several points at once on the cores), any
    :class:`concurrent.futures.Executor`, or a ``distributed.Client``. ``chunk_size`` points go out
    together (default: about four chunks per worker). ``return_state=False`` keeps only counts
    (see :meth:`SimulationResult.without_state`); ``observables`` are those of :func:`run`, so each
    result carries its expectation values (``results.expectation_values()`` stacks them into one
    array of shape (points, observables)), and ``fusion`` is that of :func:`run`. A failed chunk
    raises :class:`SweepError`. The list returned is a :class:`SweepResults`.
    """
    if not isinstance(circuit, Circuit):
        raise TypeError(f"run_sweep: circuit must be a Circuit, not '{type(circuit).__name__}'")
    sets = list(parameter_sets)
    return _dispatch("run_sweep", [circuit], True, sets, len(sets),
                     dict(shots=shots, seed=seed, precision=precision, backend=backend,
                          observables=_observable_list(observables), fusion=fusion),
                     executor, return_state, chunk_size)


def run_batch(
    circuits: Iterable[Circuit],
    shots: int = 1024,
    seed: int | None = None,
    precision: str = "f64",
    backend: str = "statevector",
    observables: Observable | Sequence[Observable] | None = None,
    executor: Any = None,
    return_state: bool = True,
    chunk_size: int | None = None,
    fusion: bool | str = "auto",
) -> SweepResults:
    """Runs each circuit once; one :class:`SimulationResult` per circuit, in order (a
    :class:`SweepResults`).

    Circuit k uses seed ``(seed + k) mod 2**64``; the other arguments are those of
    :func:`run_sweep`. Circuits must have no unbound parameters.
    """
    batch = list(circuits)
    for k, c in enumerate(batch):
        if not isinstance(c, Circuit):
            raise TypeError(f"run_batch: circuit {k} must be a Circuit, not '{type(c).__name__}'")
    return _dispatch("run_batch", batch, False, None, len(batch),
                     dict(shots=shots, seed=seed, precision=precision, backend=backend,
                          observables=_observable_list(observables), fusion=fusion),
                     executor, return_state, chunk_size)


def gradient_sweep(
    circuit: Circuit,
    observable: Observable,
    parameter_sets: Iterable[Any],
    executor: Any = None,
    precision: str = "f64",
    backend: str = "statevector",
    chunk_size: int | None = None,
    fusion: Any = "auto",
) -> list[tuple[Any, dict[str, Any]]]:
    """:func:`gradient` at each parameter set: one ``(value, grads)`` per point, in order.

    Parameter sets, ``executor`` and ``chunk_size`` are those of :func:`run_sweep`, ``fusion`` that
    of :func:`gradient`; gradients are deterministic, so every executor gives the same bits as
    ``gradient`` called point by point.
    A failed chunk raises :class:`SweepError`.
    """
    if not isinstance(circuit, Circuit):
        raise TypeError(f"gradient_sweep: circuit must be a Circuit, not '{type(circuit).__name__}'")
    if not isinstance(observable, Observable):
        raise TypeError(f"gradient_sweep: observable must be an Observable, not '{type(observable).__name__}'")
    if chunk_size is not None and int(chunk_size) < 1:
        raise ValueError(f"gradient_sweep: chunk_size must be at least 1, got {chunk_size}")
    sets = list(parameter_sets)
    if not sets:
        return []

    def payload(points: range):
        return (circuit, observable, sets[points.start:points.stop], precision, backend, fusion)

    return _execute_chunks("gradient_sweep", _gradient_chunk, payload, len(sets), circuit.num_qubits(), executor,
                           chunk_size)
