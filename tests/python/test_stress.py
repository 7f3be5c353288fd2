"""Concurrency stress: eight threads build, run, mutate and read at once for a
bounded time; nothing crashes and every result equals the single-threaded one."""

import os
import threading
import time

import numpy as np
import pytest

from morva_sim import Circuit, NoiseChannel, run

THREADS = 8
SECONDS = 2.5
CPU_BACKENDS = [("statevector", "f64"), ("statevector", "f32"), ("density_matrix", "f64"), ("density_matrix", "f32")]
GPU_BACKENDS = [("wgpu", "f32"), ("wgpu_density_matrix", "f32")]
NO_ADAPTER = "no GPU adapter"
UNSUPPORTED = "지원되지 않음"


def bell_pair(c):
    c.h(0)
    c.cx(0, 1)
    c.measure_all()


def rotations(c):
    for q in range(5):
        c.ry(0.3 + 0.1 * q, q)
    for q in range(4):
        c.cp(0.7, q, q + 1)
    c.cswap(0, 1, 4)
    c.u(0.1, 0.2, 0.3, 2)
    c.global_phase = 0.25
    c.measure(1, 0)
    c.measure(3, 2)


def noisy_dynamic(c):
    c.h(0)
    c.add_noise(NoiseChannel.depolarizing(0.2), 0)
    c.measure(0, 0)
    fix = Circuit(3)
    fix.x(1)
    fix.add_noise(NoiseChannel.amplitude_damping(0.3), 1)
    other = Circuit(3)
    other.h(2)
    c.add_if_else([0], 1, fix, other)
    body = Circuit(3)
    body.h(2)
    body.measure(2, 1)
    c.add_while_loop([0, 1], 1, body, 5)
    c.reset(0)
    c.measure_all()


def wide(c):
    # 13 qubits: the kernels run on the shared thread pool.
    for q in range(13):
        c.h(q)
    for q in range(12):
        c.crz(0.2 * (q + 1), q, q + 1)
    c.sx(12)
    c.measure_all()


# (name, qubits, builder, shots, state-vector backends only)
SPECS = [
    ("bell", 2, bell_pair, 64, False),
    ("rotations", 5, rotations, 32, False),
    ("noisy_dynamic", 3, noisy_dynamic, 16, False),
    ("wide", 13, wide, 8, True),
]


def build(spec):
    _, n, builder, _, _ = spec
    c = Circuit(n)
    builder(c)
    return c


def qasm_text(circuit):
    """The 3.0 export, or its refusal: either must be the same every time."""
    try:
        return circuit.to_qasm("3.0")
    except ValueError as exc:
        return f"refused: {exc}"


def state_of(result):
    return result.statevector() if result.backend == "statevector" else result.density_matrix()


def snapshot(result):
    state = state_of(result)
    return result.counts(), state.dtype, state.tobytes(), result.probabilities().tobytes()


def gpu_backends_available():
    """The GPU backends that run here; missing ones are skipped, except under CI."""
    usable = []
    for backend, precision in GPU_BACKENDS:
        try:
            run(build(SPECS[0]), 8, 1, precision, backend)
        except ValueError as exc:
            if NO_ADAPTER not in str(exc):
                raise
            if os.environ.get("CI"):
                pytest.fail(f"{backend}: {exc}")
            continue
        usable.append((backend, precision))
    return usable


@pytest.fixture(scope="module")
def jobs():
    """Every (spec, backend, precision, seed) with its single-threaded result."""
    backends = CPU_BACKENDS + gpu_backends_available()
    table = []
    for spec in SPECS:
        for backend, precision in backends:
            if spec[4] and "density" in backend:
                continue
            for seed in (5, 6):
                try:
                    expected = snapshot(run(build(spec), spec[3], seed, precision, backend))
                except ValueError as exc:
                    # The GPU backends refuse three-qubit gates and (density)
                    # dynamic circuits by design; such pairs are not jobs.
                    if backend in dict(GPU_BACKENDS) and UNSUPPORTED in str(exc):
                        break
                    raise
                table.append((spec, backend, precision, seed, expected))
    return table


def test_eight_threads_build_run_mutate_and_read(jobs):
    shared = {spec[0]: build(spec) for spec in SPECS}  # run by several threads, mutated by others
    texts = {name: (c.instructions(), qasm_text(c)) for name, c in shared.items()}
    results = {}  # (job index) -> SimulationResult, read by every thread
    results_lock = threading.Lock()
    deadline = time.monotonic() + SECONDS
    errors, refused, counts = [], [0], [0]
    start = threading.Barrier(THREADS)

    def check(job, result):
        assert snapshot(result) == job[4], f"{job[0][0]} on {job[1]}/{job[2]} seed {job[3]} differs"

    def worker(index):
        rng = np.random.default_rng(index)
        start.wait()
        try:
            while time.monotonic() < deadline:
                k = int(rng.integers(len(jobs)))
                job = jobs[k]
                spec, backend, precision, seed, _ = job
                role = (index + counts[0]) % 4
                if role == 0:
                    # Build a private circuit and run it.
                    check(job, run(build(spec), spec[3], seed, precision, backend))
                elif role == 1:
                    # Run the shared circuit, which other threads try to mutate.
                    result = run(shared[spec[0]], spec[3], seed, precision, backend)
                    check(job, result)
                    with results_lock:
                        results[k] = result
                elif role == 2:
                    # Mutating calls on a shared circuit: refused while it is being
                    # run; otherwise they change nothing (same value, bad index).
                    c = shared[spec[0]]
                    for attempt in (lambda: setattr(c, "global_phase", c.global_phase),
                                    lambda: c.h(99), lambda: c.measure(99, 0), lambda: c.reset(99),
                                    lambda: c.add_noise(NoiseChannel.bit_flip(0.1), 99),
                                    lambda: c.c_if_last([], 0)):
                        try:
                            attempt()
                        except RuntimeError as exc:
                            assert str(exc) == "Already borrowed"
                            refused[0] += 1
                        except ValueError:
                            pass
                    assert (c.instructions(), qasm_text(c)) == texts[spec[0]]
                else:
                    # Read results other threads made, from several threads at once.
                    with results_lock:
                        ready = list(results.items())
                    for j, result in ready[:4]:
                        check(jobs[j], result)
                counts[0] += 1
        except BaseException as exc:  # reported below, with the thread's failure
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=SECONDS + 120)
    assert not any(t.is_alive() for t in threads), "a thread hangs"
    assert not errors, errors[0]
    assert counts[0] > THREADS
    assert refused[0] > 0, "no mutation met a running circuit"
    assert results, "no shared result was read"
    for name, c in shared.items():
        assert (c.instructions(), qasm_text(c)) == texts[name]
