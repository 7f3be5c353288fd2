"""Observables and expectation values: the Observable API, every backend
against a dense NumPy reference, exact static values, per-shot means."""

import math
import pickle
import random

import numpy as np
import pytest

from morva_sim import Circuit, NoiseChannel, Observable, run

PAULI = {
    "I": np.eye(2, dtype=complex),
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.array([[1, 0], [0, -1]], dtype=complex),
}
GATES_1Q = ["h", "x", "y", "z", "s", "t", "sx"]
GATES_1P = ["rx", "ry", "rz", "p"]


def dense(obs: Observable, n: int) -> np.ndarray:
    """The observable as a 2^n matrix; the leftmost letter is the highest qubit."""
    out = np.zeros((2**n, 2**n), dtype=complex)
    for label, weight in obs.terms():
        m = np.eye(2 ** (n - len(label)), dtype=complex)
        for letter in label:
            m = np.kron(m, PAULI[letter])
        out += weight * m
    return out


def apply(obs: Observable, n: int, psi: np.ndarray) -> np.ndarray:
    """O psi: dense matrices up to 8 qubits, above that each letter's 2x2 matrix on its axis."""
    if n <= 8:
        return dense(obs, n) @ psi
    out = np.zeros_like(psi)
    for label, weight in obs.terms():
        t = psi.reshape((2,) * n)  # axis 0 is the highest qubit, as the leftmost letter
        for axis, letter in enumerate(label.rjust(n, "I")):
            if letter != "I":
                t = np.moveaxis(np.tensordot(PAULI[letter], t, axes=([1], [axis])), 0, axis)
        out += weight * t.reshape(-1)
    return out


def random_circuit(n: int, rng: random.Random, depth: int = 4) -> Circuit:
    c = Circuit(n)
    for _ in range(depth):
        for q in range(n):
            if rng.random() < 0.5:
                getattr(c, rng.choice(GATES_1Q))(q)
            else:
                getattr(c, rng.choice(GATES_1P))(rng.uniform(-3, 3), q)
        for q in range(0, n - 1, 2):
            c.cx(q, q + 1) if rng.random() < 0.5 else c.cz(q + 1, q)
    return c


def random_observable(n: int, rng: random.Random, terms: int, complex_weights: bool = False) -> Observable:
    pairs = []
    for _ in range(terms):
        label = "".join(rng.choice("IXYZ") for _ in range(n))
        w = rng.uniform(-2, 2)
        pairs.append((label, complex(w, rng.uniform(-1, 1)) if complex_weights else w))
    return Observable.from_list(pairs)


# ---- Observable ------------------------------------------------------------------


def test_constructors_agree_and_qubit_zero_is_rightmost():
    a = Observable.from_list([("ZZI", 1.0), ("XIX", 0.5)])
    b = Observable.from_sparse_list([("ZZ", [2, 1], 1.0), ("XX", [0, 2], 0.5)], num_qubits=3)
    assert a == b and a.num_qubits == 3
    assert a.terms() == [("ZZI", 1.0), ("XIX", 0.5)]
    c = Circuit(3)
    c.x(0)  # |001>: Z on qubit 0 reads -1
    assert run(c, shots=0, observables=[Observable.from_list([("IIZ", 1.0), ("ZII", 1.0)])]) \
        .expectation_values().tolist() == [0.0]
    assert run(c, shots=0, observables=[Observable.from_list([("IIZ", 1.0)])]).expectation_values()[0] == -1.0


def test_arithmetic_simplify_repr_and_pickle():
    a = Observable.from_list([("ZZ", 1.0), ("XY", 0.1)])
    b = Observable.from_list([("ZZ", -1.0), ("YY", 2j)])
    s = a + b
    assert s.terms() == [("ZZ", 1.0), ("XY", 0.1), ("ZZ", -1.0), ("YY", 2j)]
    assert s.simplify().terms() == [("XY", 0.1), ("YY", 2j)]
    assert (a - a).simplify().terms() == []
    assert (2 * a).terms() == (a * 2).terms() == [("ZZ", 2.0), ("XY", 0.2)]
    assert (-a).terms() == [("ZZ", -1.0), ("XY", -0.1)]
    assert a != b and a == Observable.from_list([("ZZ", 1.0), ("XY", 0.1)])
    for obs in (a, s, Observable.from_list([("Z", 1 / 3 + 0.1j)]), Observable.from_list([], num_qubits=4)):
        text = repr(obs)
        assert eval(text, {"Observable": Observable}) == obs, text
        back = pickle.loads(pickle.dumps(obs))
        assert back == obs and back.terms() == obs.terms()


@pytest.mark.parametrize("make, message", [
    (lambda: Observable.from_list([("ZZ", 1.0), ("ZA", 1.0)]),
     'Observable term 1 "ZA": letter "A" is not one of I, X, Y, Z'),
    (lambda: Observable.from_list([("ZZ", 1.0), ("Z", 1.0)]), 'Observable term 1 "Z": 1 letters for 2 qubits'),
    (lambda: Observable.from_list([("XX", float("nan"))]), 'Observable term 0 "XX": weight nan is not finite'),
    (lambda: Observable.from_list([("XX", complex(1, math.inf))]),
     'Observable term 0 "XX": weight (1+infj) is not finite'),
    (lambda: Observable.from_sparse_list([("ZX", [1, 1], 1.0)], 3), 'Observable term 0 "ZX": qubit 1 repeated'),
    (lambda: Observable.from_sparse_list([("Z", [3], 1.0)], 3),
     'Observable term 0 "Z": qubit 3 out of range for 3 qubits'),
    (lambda: Observable.from_list([]), "Observable.from_list: an empty list needs num_qubits"),
    (lambda: Observable.from_list([("Z", 1.0)]) + Observable.from_list([("ZZ", 1.0)]),
     "Observable: cannot combine observables on 1 and 2 qubits"),
    (lambda: Observable.from_list([("Z", 1.0)]) * math.inf, "Observable: scalar inf is not finite"),
    (lambda: run(Circuit(2), observables=[Observable.from_list([("ZII", 1.0)])]),
     'observable 0 term "ZII" acts on 3 qubits, more than the circuit\'s 2'),
])
def test_bad_input_raises_value_error_naming_the_term(make, message):
    with pytest.raises(ValueError) as info:
        make()
    assert str(info.value) == message


def test_non_numbers_and_non_observables_are_type_errors():
    with pytest.raises(TypeError):
        Observable.from_list([("Z", "1.0")])
    with pytest.raises(TypeError):
        run(Circuit(1), observables=["Z"])
    with pytest.raises(TypeError):
        Observable.from_list([("Z", 1.0)]) * Observable.from_list([("Z", 1.0)])


# ---- values against the dense reference ---------------------------------------------


@pytest.mark.parametrize("backend, precision, sizes", [
    ("statevector", "f64", [1, 2, 3, 5, 8, 12]),
    ("statevector", "f32", [1, 3, 6, 12]),
    ("density_matrix", "f64", [1, 2, 4, 6]),
    ("density_matrix", "f32", [1, 3, 5]),
])
def test_values_match_dense_reference(backend, precision, sizes):
    rng = random.Random(hash((backend, precision)) & 0xFFFF)
    tol = 1e-12 if precision == "f64" else 1e-5
    for n in sizes:
        c = random_circuit(n, rng)
        if backend == "density_matrix":
            c.add_noise(NoiseChannel.depolarizing(0.1), rng.randrange(n))
            c.add_noise(NoiseChannel.amplitude_damping(0.2), rng.randrange(n))
        obs = [random_observable(n, rng, 6), random_observable(n, rng, 4, complex_weights=True),
               random_observable(max(1, n - 1), rng, 3)]
        result = run(c, shots=0, seed=1, precision=precision, backend=backend, observables=obs)
        values = result.expectation_values()
        assert values.dtype == np.complex128 and values.shape == (3,)
        if backend == "density_matrix":
            rho = result.density_matrix().astype(complex)
            expected = [np.trace(rho @ dense(o, n)) for o in obs]
        else:
            psi = result.statevector().astype(complex)
            expected = [np.vdot(psi, apply(o, n, psi)) for o in obs]
        scale = max(1.0, max(abs(e) for e in expected))
        np.testing.assert_allclose(values, expected, rtol=tol, atol=tol * scale, err_msg=f"n={n}")
        assert result.expectation_standard_errors().tolist() == [0.0, 0.0, 0.0]


def test_real_weights_give_float64_and_shots_do_not_change_static_values():
    rng = random.Random(4)
    c = random_circuit(6, rng)
    c.measure_all()
    obs = [random_observable(6, rng, 10), Observable.from_list([("ZZZZZZ", 1.0)])]
    values = [run(c, shots=s, seed=s, observables=obs).expectation_values() for s in (0, 1, 1000)]
    assert values[0].dtype == np.float64
    assert values[0].tobytes() == values[1].tobytes() == values[2].tobytes()
    assert run(c, shots=10).expectation_values().shape == (0,)


# ---- per-shot runs --------------------------------------------------------------------


def noisy_circuit(n: int) -> Circuit:
    c = Circuit(n)
    for q in range(n):
        c.h(q)
        c.add_noise(NoiseChannel.depolarizing(0.2), q)
        c.rx(0.3 * (q + 1), q)
    for q in range(n - 1):
        c.cx(q, q + 1)
    c.measure_all()
    return c


def test_per_shot_mean_is_the_shot_mean_and_agrees_with_the_density_matrix():
    n = 4
    c = noisy_circuit(n)
    obs = [Observable.from_list([("ZZII", 1.0), ("IXIX", 0.5), ("YIIY", -0.3)])]
    shots = 400
    sv = run(c, shots=shots, seed=7, observables=obs)
    exact = run(c, shots=0, backend="density_matrix", observables=obs).expectation_values()[0]
    mean, err = sv.expectation_values()[0], sv.expectation_standard_errors()[0]
    assert 0 < err < 0.2
    assert abs(mean - exact) < 5 * err
    # The same seed gives the same bits; one trajectory has no error estimate.
    again = run(c, shots=shots, seed=7, observables=obs)
    assert again.expectation_values().tobytes() == sv.expectation_values().tobytes()
    assert math.isnan(run(c, shots=0, seed=7, observables=obs).expectation_standard_errors()[0])


def test_mid_circuit_measurement_runs_per_shot_on_both_representations():
    c = Circuit(2)
    c.h(0)
    c.measure(0, 0)  # collapses: each shot ends in |00> or |11>
    c.cx(0, 1)
    obs = [Observable.from_list([("ZZ", 1.0), ("IZ", 1.0)])]
    for backend in ("statevector", "density_matrix"):
        r = run(c, shots=200, seed=3, backend=backend, observables=obs)
        counts = r.counts()
        ones = counts.get("1", 0)
        assert r.expectation_values()[0] == pytest.approx(1 + (200 - 2 * ones) / 200, abs=1e-12)


# ---- command line -----------------------------------------------------------------------


def test_command_line_prints_values_and_json_carries_them():
    import json
    import subprocess
    import sys
    from pathlib import Path

    bell = Path(__file__).resolve().parents[2] / "examples" / "bell.py"
    teleport = Path(__file__).resolve().parents[2] / "examples" / "teleport.py"

    def cli(*args):
        proc = subprocess.run([sys.executable, "-m", "morva_sim", *map(str, args)], capture_output=True, text=True,
                              timeout=120, cwd="/")
        return proc.returncode, proc.stdout, proc.stderr

    rc, out, err = cli(bell, "--seed", 1, "--observable", "1.0*ZZ + 0.5*XI", "--observable", "-ZI - (0.2j)*YY")
    assert rc == 0, err
    zz, yy = out.splitlines()[-2:]
    assert zz.startswith("<1.0*ZZ + 0.5*XI> = ") and float(zz.split(" = ")[1]) == pytest.approx(1.0, abs=1e-15)
    assert yy.startswith("<-ZI - (0.2j)*YY> = ") and complex(yy.split(" = ")[1]) == pytest.approx(0.2j, abs=1e-15)
    rc, out, err = cli(bell, "--seed", 1, "--format", "json", "--observable", "XX")
    assert rc == 0, err
    [entry] = json.loads(out)["observables"]
    assert entry["observable"] == "XX" and entry["value"] == pytest.approx(1.0, abs=1e-15)
    assert entry["standard_error"] == 0.0
    # A per-shot run reports the shot mean with its standard error.
    rc, out, err = cli(teleport, "--seed", 1, "--shots", 50, "--observable", "IIZ")
    assert rc == 0, err
    assert out.splitlines()[-1].startswith("<IIZ> = ") and " ± " in out.splitlines()[-1]
    for bad, code, text in [("ZQ", 2, 'letter "Q"'), ("ZZ + Z", 2, "1 letters for 2 qubits"),
                            ("ZZZ", 1, "more than the circuit's 2")]:
        rc, out, err = cli(bell, "--observable", bad)
        assert rc == code and text in err, err


# ---- GPU backends (from the state read back) -----------------------------------------------


@pytest.mark.parametrize("backend, reference", [("wgpu", "statevector"), ("wgpu_density_matrix", "density_matrix")])
def test_gpu_backends_report_the_values_of_their_state(backend, reference):
    import os

    rng = random.Random(8)
    c = random_circuit(5, rng)
    obs = [random_observable(5, rng, 8), random_observable(5, rng, 3, complex_weights=True)]
    try:
        gpu = run(c, shots=0, seed=1, backend=backend, observables=obs)
    except ValueError as exc:
        if os.environ.get("CI"):
            raise
        pytest.skip(f"no usable GPU adapter: {exc}")
    cpu = run(c, shots=0, seed=1, precision="f32", backend=reference, observables=obs)
    np.testing.assert_allclose(gpu.expectation_values(), cpu.expectation_values(), atol=1e-5)
    if backend == "wgpu":  # the per-shot path too
        noisy = noisy_circuit(4)
        o = [Observable.from_list([("ZZII", 1.0), ("IXIX", 0.5)])]
        r = run(noisy, shots=20, seed=2, backend=backend, observables=o)
        want = run(noisy, shots=20, seed=2, precision="f32", observables=o)
        assert r.expectation_standard_errors()[0] > 0
        np.testing.assert_allclose(r.expectation_values(), want.expectation_values(), atol=1e-5)


def test_shot_values_beyond_memory_are_refused_before_the_run():
    c = noisy_circuit(2)
    with pytest.raises(MemoryError, match="expectation values of 18446744073709551615 shots"):
        run(c, shots=2**64 - 1, observables=[Observable.from_list([("ZZ", 1.0)])])
