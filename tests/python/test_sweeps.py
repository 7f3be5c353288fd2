"""Sweeps and batches: point k equals the single run with seed + k, on every executor, Dask included."""

import multiprocessing
import os
import pickle
import threading
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

import numpy as np
import pytest

from morva_sim import (
    Circuit,
    NoiseChannel,
    Observable,
    Parameter,
    SweepError,
    SweepResults,
    gradient,
    gradient_sweep,
    run,
    run_batch,
    run_sweep,
)

try:
    import distributed
except ImportError:  # Debian's python3-distributed
    distributed = None

# Debian's tornado under distributed 2022.12 warns when the cluster starts.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

theta, phi = Parameter("theta"), Parameter("phi")
SEED = 2**64 - 3  # the seeds of later points wrap around


def _circuit():
    c = Circuit(3)
    c.ry(theta, 0)
    c.cx(0, 1)
    c.rx(2 * phi + theta, 2)
    c.add_noise(NoiseChannel.depolarizing(0.05), 1)
    c.measure(0, 0)
    body = Circuit(3)
    body.rz(phi, 2)
    c.add_if_else([0], 1, body, None)
    c.measure_all()
    return c


CIRCUIT = _circuit()
SETS = [{"theta": 0.1 * k, "phi": 1.0 - 0.2 * k} for k in range(9)]
BATCH = [CIRCUIT.assign_parameters(p) for p in SETS]


def _expected(shots=200):
    return [run(CIRCUIT.assign_parameters(p), shots, (SEED + k) % 2**64) for k, p in enumerate(SETS)]


def _same(results, expected, with_state=True):
    assert len(results) == len(expected)
    for got, want in zip(results, expected):
        assert list(got.counts().items()) == list(want.counts().items())
        assert (got.precision, got.backend) == (want.precision, want.backend)
        if with_state:
            assert got.statevector().tobytes() == want.statevector().tobytes()


@pytest.fixture(scope="module")
def expected():
    return _expected()


@pytest.mark.parametrize("chunk_size", [None, 1, 4, 100])
def test_local_sweeps_and_batches_equal_single_runs(expected, chunk_size):
    _same(run_sweep(CIRCUIT, SETS, 200, SEED, chunk_size=chunk_size), expected)
    _same(run_batch(BATCH, 200, SEED, chunk_size=chunk_size), expected)
    # rows of an array in the order of `parameters` (phi, theta)
    rows = np.array([[p["phi"], p["theta"]] for p in SETS])
    _same(run_sweep(CIRCUIT, rows, 200, SEED, chunk_size=chunk_size), expected)


def test_any_executor_gives_the_same_results(expected):
    with ThreadPoolExecutor(3) as pool:
        _same(run_sweep(CIRCUIT, SETS, 200, SEED, executor=pool, chunk_size=2), expected)
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        _same(run_batch(BATCH, 200, SEED, executor=pool, return_state=False), expected, with_state=False)


def test_return_state_false_keeps_counts_only(expected):
    results = run_sweep(CIRCUIT, SETS, 200, SEED, return_state=False)
    _same(results, expected, with_state=False)
    with pytest.raises(ValueError, match="holds no state"):
        results[0].statevector()


def test_a_failed_chunk_names_itself_and_returns_nothing():
    sets = SETS[:5] + [{"theta": 0.1, "phi": 0.2, "gamma": 3.0}] + SETS[5:]
    with pytest.raises(SweepError, match=r"^run_sweep: chunk 2 \(points 4..5\) failed: ValueError: unknown "
                                         r"parameter 'gamma'") as info:
        run_sweep(CIRCUIT, sets, 10, SEED, chunk_size=2)
    assert info.value.chunk == 2 and info.value.points == range(4, 6)
    assert isinstance(info.value.__cause__, ValueError)
    with pytest.raises(SweepError, match=r"^run_batch: chunk 0 \(point 0\) failed: ValueError: run: the circuit has "
                                         r"unbound parameters"):
        with ThreadPoolExecutor(1) as pool:
            run_batch([CIRCUIT], 10, executor=pool)


def test_argument_errors_and_empty_inputs():
    assert run_sweep(CIRCUIT, [], 10) == [] and run_batch([], 10) == []
    with pytest.raises(ValueError, match=r"seed must be in \[0, 2\*\*64\)"):
        run_sweep(CIRCUIT, SETS, 10, seed=-1)
    with pytest.raises(ValueError, match="chunk_size must be at least 1"):
        run_batch(BATCH, 10, chunk_size=0)
    with pytest.raises(TypeError, match="executor must be a concurrent.futures.Executor or a distributed.Client"):
        run_batch(BATCH, 10, executor=object())
    with pytest.raises(TypeError, match="circuit 1 must be a Circuit"):
        run_batch([BATCH[0], "x"], 10)


def test_without_a_seed_each_point_draws_its_own_entropy():
    c = Circuit(6)
    for q in range(6):
        c.h(q)
    c.measure_all()
    results = run_batch([c] * 4, 64)
    assert len({tuple(r.counts().items()) for r in results}) == 4


# ---- Dask: a real local cluster of two worker processes ----


@pytest.fixture(scope="module")
def client():
    if distributed is None:
        if os.environ.get("CI"):
            pytest.fail("python3-distributed (Dask) is not installed; CI must have it (scripts/setup.sh)")
        pytest.skip("python3-distributed (Dask) is not installed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def test_dask_sweeps_and_batches_equal_local_runs(client, expected):
    _same(run_sweep(CIRCUIT, SETS, 200, SEED, executor=client), expected)
    _same(run_batch(BATCH, 200, SEED, executor=client, chunk_size=2, return_state=False), expected, with_state=False)
    with pytest.raises(SweepError, match=r"^run_sweep: chunk 1 \(point 1\) failed: ValueError: parameter 'phi' has "
                                         r"the non-finite value NaN"):
        run_sweep(CIRCUIT, [SETS[0], {"theta": 0.0, "phi": float("nan")}], 10, executor=client, chunk_size=1)


def _unitary():
    c = Circuit(3)
    c.ry(theta, 0)
    c.cx(0, 1)
    c.rx(2 * phi + theta, 2)
    c.cu(phi, theta, 0.3, phi * theta, 2, 1)
    return c


UNITARY = _unitary()
ENERGY = Observable.from_list([("ZZI", 1.0), ("XIY", 0.5j)])


def _same_gradients(got, want):
    assert len(got) == len(want)
    for (value, grads), (want_value, want_grads) in zip(got, want):
        assert (value, list(grads.items())) == (want_value, list(want_grads.items()))


def test_gradient_sweeps_equal_single_gradients_on_dask(client):
    want = [gradient(UNITARY, ENERGY, p) for p in SETS]
    _same_gradients(gradient_sweep(UNITARY, ENERGY, SETS, executor=client), want)
    with pytest.raises(SweepError, match=r"^gradient_sweep: chunk 1 \(point 1\) failed: ValueError: parameter 'phi'"):
        gradient_sweep(UNITARY, ENERGY, [SETS[0], {"theta": 0.0, "phi": float("nan")}], client, chunk_size=1)


def _same_run(got, want):
    assert list(got.counts().items()) == list(want.counts().items())
    state = (lambda r: r.statevector()) if want.backend == "statevector" else (lambda r: r.density_matrix())
    assert state(got).tobytes() == state(want).tobytes()
    assert got.expectation_values().tobytes() == want.expectation_values().tobytes()
    assert got.expectation_standard_errors().tobytes() == want.expectation_standard_errors().tobytes()


Z0 = Observable.from_list([("IIZ", 1.0), ("XII", 0.5j)])
# Where a default run ran, as its metadata says.
RAN = {"backend": "statevector", "precision": "f64", "requested_precision": "f64"}


def test_one_large_trajectory_run_splits_over_dask_bit_for_bit(client):
    noisy = CIRCUIT.assign_parameters(SETS[3])
    got = run(noisy, 30000, SEED, observables=[Z0], executor=client)
    assert got.metadata == {**RAN, "fused": False, "executor": "split", "shot_ranges": 8}
    _same_run(got, run(noisy, 30000, SEED, observables=[Z0]))
    # Simulated once: its shots are one sampling pass here.
    static = Circuit(2)
    static.h(0)
    static.measure_all()
    local = run(static, 5000, 3, executor=client)
    assert local.metadata == {**RAN, "fused": False, "executor": "local",
                              "reason": "the circuit is simulated once and its shots are sampled from the final state"}
    _same_run(local, run(static, 5000, 3))


@pytest.mark.parametrize("backend", ["statevector", "density_matrix"])
@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_split_runs_on_local_executors_equal_the_run_here(backend, precision):
    with ThreadPoolExecutor(2) as pool:
        got = run(CIRCUIT, 3001, 5, precision, backend, observables=[Z0], parameters=SETS[2], executor=pool)
    ran = {"backend": backend, "precision": precision, "requested_precision": precision}
    assert got.metadata == {**ran, "fused": False, "executor": "split", "shot_ranges": 3}
    _same_run(got, run(CIRCUIT, 3001, 5, precision, backend, observables=[Z0], parameters=SETS[2]))
    assert pickle.loads(pickle.dumps(got)).metadata == got.metadata == got.without_state().metadata
    assert run(CIRCUIT, 10, 5, parameters=SETS[2]).metadata == {**RAN, "fused": False}


class _FailingExecutor(ThreadPoolExecutor):
    """Its first task fails, as a worker that runs out of memory would."""

    def __init__(self):
        super().__init__(1)
        self.first = True

    def submit(self, fn, *args, **kwargs):
        if self.first:
            self.first = False
            fn = _raise_memory_error
        return super().submit(fn, *args, **kwargs)


def _raise_memory_error(*args):
    raise MemoryError("worker")


def test_fusion_setting_travels_with_sweeps_and_split_runs():
    with ThreadPoolExecutor(2) as pool:
        swept = run_sweep(CIRCUIT, SETS[:3], 200, SEED, executor=pool, fusion=True)
        split = run(CIRCUIT, 3000, 4, parameters=SETS[1], executor=pool, fusion=True)
    for k, got in enumerate(swept):
        want = run(CIRCUIT.assign_parameters(SETS[k]), 200, (SEED + k) % 2**64, fusion=True)
        assert got.fused and got.statevector().tobytes() == want.statevector().tobytes()
    assert split.metadata == {**RAN, "fused": True, "executor": "split", "shot_ranges": 3}
    _same_run(split, run(CIRCUIT, 3000, 4, parameters=SETS[1], fusion=True))


def test_split_run_errors_and_runs_that_stay_here():
    noisy = CIRCUIT.assign_parameters(SETS[1])
    with ThreadPoolExecutor(1) as pool:
        with pytest.raises(TypeError, match="run: executor must be a concurrent.futures.Executor"):
            run(noisy, 10, 1, executor="cluster")
        with pytest.raises(ValueError, match="precision"):
            run(noisy, 10, 1, "f16", executor=pool)
        with pytest.raises(ValueError, match="run: the circuit has unbound parameters: phi"):
            run(CIRCUIT, 10, 1, parameters={"theta": 0.0}, executor=pool)
        assert run(noisy, 1, 1, executor=pool).metadata["reason"] == "fewer than two shots"
        # Without a seed, one is drawn for all ranges: still a split run.
        assert run(noisy, 2000, executor=pool).metadata["executor"] == "split"
        measuring_loop = Circuit(1)
        measuring_loop.h(0)
        measuring_loop.measure(0, 0)
        body = Circuit(1)
        body.h(0)
        body.measure(0, 0)
        measuring_loop.add_while_loop([0], 1, body, 4)
        with _FailingExecutor() as failing, pytest.raises(
                SweepError, match=r"^run: chunk 0 \(shots 0\.\.1249\) failed: MemoryError: worker"):
            run(noisy, 5000, 1, executor=failing)
        stays = run(measuring_loop, 100, 2, executor=pool)
        assert stays.metadata["reason"] == "the random draws of a shot depend on its outcomes"
        _same_run(stays, run(measuring_loop, 100, 2))


def test_dask_worker_killed_mid_sweep_completes_identically_or_names_the_chunk(client):
    sets = [{"theta": 0.001 * k, "phi": 0.5} for k in range(400)]
    want = run_sweep(CIRCUIT, sets, 2000, 9, return_state=False)
    outcome = {}

    def sweep():
        try:
            outcome["results"] = run_sweep(CIRCUIT, sets, 2000, 9, executor=client, chunk_size=5, return_state=False)
        except SweepError as error:
            outcome["error"] = error

    worker = threading.Thread(target=sweep)
    worker.start()
    time.sleep(0.3)
    victim = sorted(client.scheduler_info()["workers"])[0]
    try:
        client.run(os._exit, 1, workers=[victim])
    except Exception:  # the worker dies before it can answer
        pass
    worker.join(120)
    assert not worker.is_alive()
    if "results" in outcome:
        _same(outcome["results"], want, with_state=False)
    else:
        assert "failed" in str(outcome["error"]) and outcome["error"].points.start % 5 == 0
    client.wait_for_workers(2, timeout=60)


def test_sweeps_carry_expectation_values_bit_for_bit():
    z = Observable.from_list([("Z" + "I" * (CIRCUIT.num_qubits() - 1), 1.0)])
    with ThreadPoolExecutor(2) as pool:
        results = run_sweep(CIRCUIT, SETS, 200, SEED, observables=[z], executor=pool, chunk_size=2)
    for k, (p, got) in enumerate(zip(SETS, results)):
        alone = run(CIRCUIT.assign_parameters(p), 200, (SEED + k) % 2**64, observables=[z])
        assert got.expectation_values().tobytes() == alone.expectation_values().tobytes()
        assert got.expectation_standard_errors().tobytes() == alone.expectation_standard_errors().tobytes()


def test_sweep_results_stack_their_expectation_values():
    observables = [Observable.from_list([("IIZ", 1.0)]), Observable.from_list([("XII", 0.5j)])]
    results = run_sweep(CIRCUIT, SETS, 50, SEED, observables=observables)
    assert isinstance(results, SweepResults) and isinstance(results, list)
    stacked = results.expectation_values()
    assert stacked.shape == (len(SETS), 2) and stacked.dtype == np.complex128
    assert stacked.tobytes() == np.stack([r.expectation_values() for r in results]).tobytes()
    assert results.expectation_standard_errors().shape == (len(SETS), 2)
    batch = run_batch(BATCH[:2], 50, SEED, observables=observables[:1])
    assert batch.expectation_values().shape == (2, 1) and batch.expectation_values().dtype == np.float64
    assert pickle.loads(pickle.dumps(batch)).expectation_values().tobytes() == batch.expectation_values().tobytes()
    empty = run_sweep(CIRCUIT, [])
    assert empty == [] and empty.expectation_values().shape == (0, 0)


@pytest.mark.parametrize("make_executor", [
    lambda: None,
    lambda: ThreadPoolExecutor(2),
    lambda: ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")),
])
def test_gradient_sweeps_equal_single_gradients_on_every_executor(make_executor):
    want = [gradient(UNITARY, ENERGY, p, precision="f32", fusion=True) for p in SETS]
    executor = make_executor()
    try:
        got = gradient_sweep(UNITARY, ENERGY, SETS, executor, precision="f32", chunk_size=2, fusion=True)
    finally:
        if executor is not None:
            executor.shutdown()
    _same_gradients(got, want)
    assert gradient_sweep(UNITARY, ENERGY, []) == []
    with pytest.raises(TypeError, match="observable must be an Observable"):
        gradient_sweep(UNITARY, "ZZI", SETS)


def test_run_settings_are_one_checked_picklable_value():
    from morva_sim.settings import RunSettings

    obs = Observable.from_list([("ZI", 1.0), ("XX", 0.5)])
    s = RunSettings(shots=10, seed=3, precision="f32", observables=obs, fusion=False)
    assert s.observables == (obs,)
    back = pickle.loads(pickle.dumps(s))
    assert back == s and back.replace(seed=4) == RunSettings(10, 4, "f32", "statevector", [obs], False)
    # Checked as run() checks the same arguments, with its errors.
    for bad, error in [({"precision": "f16"}, ValueError), ({"backend": "gpu9"}, ValueError),
                       ({"fusion": "always"}, ValueError), ({"shots": -1}, OverflowError),
                       ({"seed": "x"}, TypeError), ({"observables": [1]}, TypeError)]:
        with pytest.raises(error):
            RunSettings(**bad)
        with pytest.raises(error):
            run(Circuit(1), **{"shots": 1, **bad})
