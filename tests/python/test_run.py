"""run: argument handling, backend and precision strings, borrows and threads."""

import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from morva_sim import Circuit, InternalFault, NoiseChannel, SimulationResult, run

PRECISION_ERROR = "precision 은 'f32' 또는 'f64' 여야 합니다 (입력: {})"
BACKEND_ERROR = ("backend 는 'statevector' / 'density_matrix' / 'wgpu' / 'wgpu_density_matrix' / 'cuda' 여야 "
                 "합니다 (입력: {})")


def bell():
    c = Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.measure_all()
    return c


def test_defaults():
    result = run(bell())
    assert isinstance(result, SimulationResult)
    assert (result.backend, result.precision) == ("statevector", "f64")
    assert sum(result.counts().values()) == 1024
    assert result.statevector().dtype == np.complex128


def test_seeds_and_argument_forms_agree():
    c = bell()
    a = run(c, 500, 11, "f64", "statevector").counts()
    b = run(circuit=c, shots=500, seed=11, precision="f64", backend="statevector").counts()
    assert a == b
    assert run(c, 500, None).counts().keys() <= {"00", "11"}
    assert run(c, shots=500, seed=2**64 - 1).counts() == run(c, shots=500, seed=2**64 - 1).counts()


@pytest.mark.parametrize("alias, canonical", [("cpu", "statevector"), ("density", "density_matrix")])
def test_backend_aliases(alias, canonical):
    c = bell()
    c.add_noise(NoiseChannel.depolarizing(0.2), 1)
    a, b = run(c, 300, 4, backend=alias), run(c, 300, 4, backend=canonical)
    assert a.backend == b.backend == canonical
    assert a.counts() == b.counts()
    assert np.array_equal(a.probabilities(), b.probabilities())


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"precision": "F64"}, PRECISION_ERROR.format('"F64"')),
        ({"precision": "float64"}, PRECISION_ERROR.format('"float64"')),
        ({"precision": " f64"}, PRECISION_ERROR.format('" f64"')),
        ({"precision": ""}, PRECISION_ERROR.format('""')),
        ({"precision": 'a"b\\c\n\t\0'}, PRECISION_ERROR.format('"a\\"b\\\\c\\n\\t\\0"')),
        ({"precision": "정밀도\u200b"}, PRECISION_ERROR.format('"정밀도\\u{200b}"')),
        ({"precision": "bad", "backend": "worse"}, PRECISION_ERROR.format('"bad"')),
        ({"backend": "CPU"}, BACKEND_ERROR.format('"CPU"')),
        ({"backend": "Statevector"}, BACKEND_ERROR.format('"Statevector"')),
        ({"backend": "statevector "}, BACKEND_ERROR.format('"statevector "')),
    ],
)
def test_precision_and_backend_refusals(kwargs, message):
    c = bell()
    with pytest.raises(ValueError) as info:
        run(c, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("backend", ["cuda", "custatevec", "cuda_statevector"])
@pytest.mark.parametrize("precision", ["f32", "f64"])
def test_cuda_names_pass_the_parser_and_are_refused_by_the_engine(backend, precision):
    with pytest.raises(ValueError) as info:
        run(Circuit(0), backend=backend, precision=precision)
    assert "cuda statevector: morva-sim 이 'gpu-cuda' feature 없이 빌드됨" in str(info.value)
    assert str(info.value).endswith(" 로 다시 빌드 필요")


C = object()  # stands for the test's circuit


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (("bell",), {}, TypeError, "argument 'circuit': 'str' object cannot be converted to 'Circuit'"),
        ((None,), {}, TypeError, "argument 'circuit': 'NoneType' object cannot be converted to 'Circuit'"),
        ((), {}, TypeError, "run() missing 1 required positional argument: 'circuit'"),
        ((1, 2, 3, 4, 5, 6, 7, 8, 9, 10), {}, TypeError,
         "run() takes from 1 to 9 positional arguments but 10 were given"),
        ((), {"circuit": None, "shot": 1}, TypeError, "run() got an unexpected keyword argument 'shot'"),
        ((C,), {"shots": 1.5}, TypeError, "argument 'shots': 'float' object cannot be interpreted as an integer"),
        ((C,), {"shots": "10"}, TypeError, "argument 'shots': 'str' object cannot be interpreted as an integer"),
        ((C,), {"seed": 1.0}, TypeError, "argument 'seed': 'float' object cannot be interpreted as an integer"),
        ((C,), {"precision": 64}, TypeError, "argument 'precision': 'int' object cannot be converted to 'str'"),
        ((C,), {"backend": b"cpu"}, TypeError, "argument 'backend': 'bytes' object cannot be converted to 'str'"),
        ((C,), {"shots": -1}, OverflowError, None),
        ((C,), {"seed": -1}, OverflowError, None),
        ((C,), {"seed": 2**64}, OverflowError, None),
    ],
)
def test_argument_refusals_leave_the_circuit_usable(args, kwargs, exc, message):
    c = bell()
    args = tuple(c if a is C else a for a in args)
    with pytest.raises(exc) as info:
        run(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    c.x(0)  # no borrow left behind
    assert c.instructions()[-1] == ("x", [0], [])


def test_engine_fault_and_memory_refusal_leave_the_circuit_unchanged():
    empty = Circuit(0)
    with pytest.raises(InternalFault):
        run(empty, backend="density_matrix")
    empty.measure_all()
    huge = Circuit(64)
    huge.h(63)
    with pytest.raises(MemoryError):
        run(huge)
    with pytest.raises(MemoryError):
        run(Circuit(40), backend="density_matrix")
    assert huge.instructions() == [("h", [63], [])]


def slow_circuit():
    # Noise forces the per-shot path: a few hundred milliseconds per run.
    c = Circuit(12)
    for q in range(12):
        c.h(q)
        c.add_noise(NoiseChannel.depolarizing(0.01), q)
    for q in range(11):
        c.cx(q, q + 1)
    c.measure_all()
    return c


def test_concurrent_runs_overlap_and_match_sequential_results():
    c = slow_circuit()
    seeds = [1, 2, 3, 4]
    expected = {s: run(c, 400, s).counts() for s in seeds}
    results = {}
    errors = []

    def worker(seed):
        try:
            results[seed] = run(c, 400, seed).counts()  # several shared borrows of one circuit at once
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(s,)) for s in seeds]
    for t in threads:
        t.start()
    # This thread runs Python while the runs hold the circuit: that can only
    # happen if run released the interpreter lock. A mutation then is refused.
    refused = 0
    while any(t.is_alive() for t in threads):
        try:
            c.global_phase = 0.0  # same value: harmless if it gets through between runs
        except RuntimeError as exc:
            assert str(exc) == "Already borrowed"
            refused += 1
    for t in threads:
        t.join()
    assert not errors
    assert results == expected
    assert refused > 0
    assert c.instructions()[-1] == ("measure_all", list(range(12)), [])


def test_reading_calls_succeed_during_a_run():
    c = slow_circuit()
    done = threading.Event()
    seen_during_run = []

    def worker():
        run(c, 400, 9)
        done.set()

    t = threading.Thread(target=worker)
    t.start()
    while not done.is_set():
        try:
            c.global_phase = 0.0
        except RuntimeError:
            # the run holds the circuit: readers still get through
            seen_during_run.append((c.num_qubits(), c.has_dynamic(), len(c.instructions())))
    t.join()
    assert seen_during_run and set(seen_during_run) == {(12, False, 24)}


def run_isolated(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120)
    return proc.returncode, proc.stdout, proc.stderr


def test_hostile_inputs_never_crash_the_interpreter():
    # Each case prints the exception type it raised; the process must survive all of them.
    code = """
    import copy
    import math
    from morva_sim import Circuit, NoiseChannel, SimulationResult, run

    class Bad:
        def __index__(self): raise KeyError("index")
        def __float__(self): raise ZeroDivisionError("float")

    cases = {
        "nan_angles": lambda: run(_c(lambda c: (c.rx(math.nan, 0), c.u(math.inf, -math.inf, math.nan, 0), c.measure_all())), 8, 1),
        "zero_qubits": lambda: run(Circuit(0)),
        "huge_qubit_count": lambda: run(_c(lambda c: c.h(0), n=2**64 - 1)),
        "huge_density": lambda: run(Circuit(33), backend="density"),
        "huge_index": lambda: Circuit(2).h(2**64 - 1),
        "huge_cbit": lambda: _c(lambda c: c.measure(0, 2**64 - 2)),
        "huge_cbit_run": lambda: run(_c(lambda c: c.measure(0, 2**62)), 4, 1),
        "bad_protocols": lambda: Circuit(2).rx(Bad(), 0),
        "bad_index": lambda: Circuit(2).h(Bad()),
        "gate_after_measure_all_of_huge": lambda: _c(lambda c: c.measure_all(), n=2**63).instructions(),
        "body_garbage": lambda: Circuit(1).add_switch([0], [(None, object())]),
        "cases_generator": lambda: Circuit(1).add_switch([0], (x for x in [])),
        "surrogate_string": lambda: run(Circuit(1), precision="\\ud800"),
        "nested_self": lambda: _nested(),
        # instances made without their constructor hold no value to read
        "uninitialised_self": lambda: Circuit.__new__(Circuit).h(0),
        "copy": lambda: copy.copy(Circuit(1)).instructions(),  # a real copy, now that circuits pickle
        "uninitialised_argument": lambda: run(Circuit.__new__(Circuit)),
        "uninitialised_body": lambda: Circuit(1).add_for_loop(1, Circuit.__new__(Circuit)),
        "uninitialised_channel": lambda: Circuit(1).add_noise(NoiseChannel.__new__(NoiseChannel), 0),
        "uninitialised_repr": lambda: repr(NoiseChannel.__new__(NoiseChannel)),
        "uninitialised_result": lambda: SimulationResult.__new__(SimulationResult).statevector(),
        "uninitialised_property": lambda: Circuit.__new__(Circuit).global_phase,
    }

    def _c(build, n=2):
        c = Circuit(n)
        build(c)
        return c

    def _nested():
        a, b = Circuit(1), Circuit(1)
        b.add_for_loop(2, a)
        a.add_for_loop(2, b)
        a.measure(0, 0)
        return run(a, 4, 1).counts()

    for name, case in cases.items():
        try:
            case()
            print(name, "ok")
        except BaseException as exc:
            print(name, type(exc).__name__)
    print("alive")
    """
    rc, out, err = run_isolated(code)
    assert rc == 0, err
    got = dict(line.split() for line in out.splitlines() if line != "alive")
    assert out.rstrip().endswith("alive")
    assert got == {
        "nan_angles": "ok",
        "zero_qubits": "InternalFault",
        "huge_qubit_count": "MemoryError",
        "huge_density": "MemoryError",
        "huge_index": "ValueError",
        "huge_cbit": "ok",
        "huge_cbit_run": "MemoryError",
        "bad_protocols": "ZeroDivisionError",
        "bad_index": "KeyError",
        "gate_after_measure_all_of_huge": "MemoryError",
        "body_garbage": "TypeError",
        "cases_generator": "TypeError",
        "surrogate_string": "UnicodeEncodeError",
        "nested_self": "ok",
        "copy": "ok",
        **{name: "TypeError" for name in [
            "uninitialised_self", "uninitialised_argument", "uninitialised_body",
            "uninitialised_channel", "uninitialised_repr", "uninitialised_result", "uninitialised_property"]},
    }


@pytest.mark.parametrize("asked, named", [
    ("cpu", "statevector"), ("statevector", "statevector"), ("density", "density_matrix"),
    ("density_matrix", "density_matrix"),
])
@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_metadata_names_the_backend_and_precision_that_ran(asked, named, precision):
    c = Circuit(1)
    c.h(0)
    c.measure_all()
    r = run(c, shots=4, seed=1, precision=precision, backend=asked)
    assert r.metadata == {"backend": named, "precision": precision, "requested_precision": precision,
                          "fused": False}
    assert r.backend == named  # the representation, as before


@pytest.mark.parametrize("backend, representation", [("wgpu", "statevector"),
                                                     ("wgpu_density_matrix", "density_matrix")])
def test_gpu_results_say_they_ran_in_f32_when_f64_was_asked(gpu, backend, representation):
    c = Circuit(1)
    c.h(0)
    c.measure_all()
    r = run(c, shots=4, seed=1, precision="f64", backend=backend)
    assert (r.metadata["backend"], r.metadata["precision"], r.metadata["requested_precision"]) == (
        backend, "f32", "f64")
    assert (r.backend, r.precision) == (representation, "f32")


def test_outside_mpirun_the_process_is_rank_0_of_1_and_the_version_is_known():
    from importlib.metadata import PackageNotFoundError, version

    import morva_sim

    assert (morva_sim.mpi_rank(), morva_sim.mpi_size()) == (0, 1)
    try:
        installed = version("morva_sim")
    except PackageNotFoundError:  # the package laid out by hand (the sanitizer stage), not installed
        installed = "0+unknown"
    assert morva_sim.__version__ == installed
