"""Adjoint gradients against central differences and the parameter-shift rule."""

import math
import os
import random

import numpy as np
import pytest

from morva_sim import Circuit, Gradients, NoiseChannel, Observable, Parameter, ParameterVector, gradient, run

# method, angle count, qubit count, angles whose generator has eigenvalues {0, +-1/2}
# (controlled rotations: the four-term shift rule); every other angle takes the two-term rule.
GATES = [
    ("rx", 1, 1, ()), ("ry", 1, 1, ()), ("rz", 1, 1, ()), ("p", 1, 1, ()),
    ("u2", 2, 1, ()), ("u", 3, 1, ()),
    ("crx", 1, 2, (0,)), ("cry", 1, 2, (0,)), ("crz", 1, 2, (0,)), ("cp", 1, 2, ()),
    ("cu3", 3, 2, (0,)), ("cu", 4, 2, (0,)),
]
FIXED = ["h", "sx", "t", "cx", "cz", "swap"]


def random_gate_list(rng, n_qubits, n_gates, names):
    """Gates as (method, [(name, scale, offset) per angle], qubits): angle = scale*name + offset."""
    gate_list = []
    for _ in range(n_gates):
        if rng.random() < 0.3:
            method = rng.choice(FIXED if n_qubits > 1 else FIXED[:3])
            arity = 2 if method in ("cx", "cz", "swap") else 1
            gate_list.append((method, [], rng.sample(range(n_qubits), arity)))
            continue
        method, n_angles, arity, _ = rng.choice([g for g in GATES if g[2] <= n_qubits])
        angles = [(rng.choice(names), rng.choice([1.0, -0.5, 2.0]), rng.uniform(-1, 1)) for _ in range(n_angles)]
        gate_list.append((method, angles, rng.sample(range(n_qubits), arity)))
    return gate_list


def build(gate_list, n_qubits, values=None, shift=None):
    """Symbolic circuit, or with `values` a numeric one with occurrence `shift` = (gate, angle, delta) moved."""
    c = Circuit(n_qubits)
    params = {}
    for i, (method, angles, qubits) in enumerate(gate_list):
        args = []
        for k, (name, scale, offset) in enumerate(angles):
            if values is None:
                args.append(params.setdefault(name, Parameter(name)) * scale + offset)
            else:
                delta = shift[2] if shift and shift[:2] == (i, k) else 0.0
                args.append(values[name] * scale + offset + delta)
        getattr(c, method)(*args, *qubits)
    return c


def expectation(c, obs):
    return run(c, shots=0, observables=[obs]).expectation_values()[0]


def random_observable(rng, n_qubits, complex_weights=False):
    terms = []
    for _ in range(3):
        label = "".join(rng.choice("IXYZ") for _ in range(n_qubits))
        w = rng.uniform(-1, 1)
        terms.append((label, complex(w, rng.uniform(-1, 1)) if complex_weights else w))
    return Observable.from_list(terms)


def shift_rule(gate_list, n, values, obs, i, k):
    method = gate_list[i][0]
    four_term = k in next(g[3] for g in GATES if g[0] == method)
    f = lambda d: expectation(build(gate_list, n, values, (i, k, d)), obs)  # noqa: E731
    if not four_term:
        return (f(math.pi / 2) - f(-math.pi / 2)) / 2
    d1 = (math.sqrt(2) + 1) / (4 * math.sqrt(2))
    d2 = (math.sqrt(2) - 1) / (4 * math.sqrt(2))
    return d1 * (f(math.pi / 2) - f(-math.pi / 2)) - d2 * (f(3 * math.pi / 2) - f(-3 * math.pi / 2))


@pytest.mark.parametrize("fusion", [False, True])
@pytest.mark.parametrize("n_qubits", [1, 2, 3, 5, 7, 10])
def test_matches_the_parameter_shift_rule_on_random_circuits(n_qubits, fusion):
    rng = random.Random(100 + n_qubits)
    names = ["a", "b", "c"]  # few names: most are shared by several gates
    gate_list = random_gate_list(rng, n_qubits, 14, names)
    values = {name: rng.uniform(-2, 2) for name in names}
    obs = random_observable(rng, n_qubits)
    value, grads = gradient(build(gate_list, n_qubits), obs, parameters=values, fusion=fusion)
    assert value == pytest.approx(expectation(build(gate_list, n_qubits, values), obs), abs=1e-12)
    expected = {name: 0.0 for name in names}
    for i, (_, angles, _) in enumerate(gate_list):
        for k, (name, scale, _) in enumerate(angles):
            expected[name] += scale * shift_rule(gate_list, n_qubits, values, obs, i, k)
    used = {name for _, angles, _ in gate_list for name, _, _ in angles}
    assert set(grads) == used
    for name in used:
        assert grads[name] == pytest.approx(expected[name], abs=1e-10), name


def central_difference(c, obs, values, name, h=1e-6):
    up, down = dict(values), dict(values)
    up[name] += h
    down[name] -= h
    return (expectation(c.assign_parameters(up), obs) - expectation(c.assign_parameters(down), obs)) / (2 * h)


@pytest.mark.parametrize("global_phase", [0.0, 0.7])
@pytest.mark.parametrize("fusion", [False, True])
@pytest.mark.parametrize("n_qubits", [1, 4, 8])
def test_matches_central_differences_every_gate_kind_and_expressions(n_qubits, fusion, global_phase):
    # A global phase (sx, gphase, unitary bring one) changes no derivative; the
    # value keeps the run's bits with it.
    rng = random.Random(7 * n_qubits)
    a, b = Parameter("a"), Parameter("b")
    exprs = [a, (a * b).sin(), b.cos() + a ** 2, (a / b).exp(), (b * b + 1).log(), (a * a + 0.5).sqrt(), a.tan(),
             -b]
    c = Circuit(n_qubits)
    c.global_phase = global_phase
    for q in range(n_qubits):
        c.h(q)
    for method, n_angles, arity, _ in GATES:
        if arity > n_qubits:
            continue
        angles = [rng.choice(exprs) for _ in range(n_angles)]
        getattr(c, method)(*angles, *rng.sample(range(n_qubits), arity))
    values = {"a": 0.37, "b": -0.81}
    for obs in (random_observable(rng, n_qubits), random_observable(rng, n_qubits, complex_weights=True)):
        value, grads = gradient(c, obs, parameters=values, fusion=fusion)
        assert value == run(c.assign_parameters(values), shots=0, observables=[obs],
                            fusion=fusion).expectation_values()[0]
        for name in ("a", "b"):
            assert grads[name] == pytest.approx(central_difference(c, obs, values, name), abs=1e-6), name


@pytest.mark.parametrize("fusion", [False, True, "auto"])
@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_value_is_the_runs_bits_on_states_larger_than_a_cache_block(precision, fusion):
    # 17 qubits: the forward pass and the walk go block by block (gathered tiles
    # for the top qubits); the value is the run's with the same fusion, bit for bit.
    n = 17
    rng = random.Random(5)
    c = Circuit(n)
    names = []
    for layer in range(2):
        for q in range(n):
            names += [f"y{layer}_{q}", f"z{layer}_{q}"]
            c.ry(Parameter(names[-2]), q)
            c.rz(Parameter(names[-1]), q)
        for q in range(n - 1):
            c.cx(q, q + 1)
    c.crx(Parameter("t"), n - 1, 2)
    c.cp(Parameter("t") * 2, 3, n - 2)
    values = {name: rng.uniform(-math.pi, math.pi) for name in names + ["t"]}
    obs = Observable.from_sparse_list([("ZZ", [q, q + 1], -1.0) for q in range(n - 1)] +
                                      [("X", [q], -0.5) for q in range(n)], n)
    value, grads = gradient(c, obs, parameters=values, precision=precision, fusion=fusion)
    bound = c.assign_parameters(values)
    want = run(bound, shots=0, observables=[obs], precision=precision, fusion=fusion).expectation_values()[0]
    assert value == want
    if precision == "f64":
        for name in ("y0_0", "z1_16", "t"):
            assert grads[name] == pytest.approx(central_difference(c, obs, values, name), abs=1e-6), name
    if fusion is not False:
        # The fused walk differs from the gate-by-gate one by rounding only.
        _, plain = gradient(c, obs, parameters=values, precision=precision, fusion=False)
        tol = 1e-12 if precision == "f64" else 1e-4
        assert all(abs(grads[k] - plain[k]) <= tol for k in plain)


def test_complex_weights_give_complex_derivatives_of_each_part():
    theta = Parameter("theta")
    c = Circuit(1)
    c.ry(theta, 0)
    obs = Observable.from_list([("Z", 1 + 2j), ("X", -0.5j)])
    value, grads = gradient(c, obs, parameters={"theta": 0.3})
    # <Z> = cos, <X> = sin
    assert isinstance(value, complex) and isinstance(grads["theta"], complex)
    assert value == pytest.approx(complex(math.cos(0.3), 2 * math.cos(0.3) - 0.5 * math.sin(0.3)), abs=1e-15)
    assert grads["theta"] == pytest.approx(complex(-math.sin(0.3), -2 * math.sin(0.3) - 0.5 * math.cos(0.3)))


def test_f32_is_close_to_f64_and_lowered_library_gates_are_differentiated():
    t = Parameter("t")
    c = Circuit(3)
    for q in range(3):
        c.h(q)
    # rzz(2t) as the library lowers it
    c.cx(0, 1)
    c.rz(2 * t, 1)
    c.cx(0, 1)
    c.crx(t / 2, 2, 0)
    obs = Observable.from_list([("ZZX", 0.7), ("YIY", -0.3)])
    v64, g64 = gradient(c, obs, parameters={"t": 0.9})
    v32, g32 = gradient(c, obs, parameters={"t": 0.9}, precision="f32")
    assert g64["t"] == pytest.approx(central_difference(c, obs, {"t": 0.9}, "t"), abs=1e-6)
    assert v32 == pytest.approx(v64, abs=1e-5) and g32["t"] == pytest.approx(g64["t"], abs=1e-5)


def test_no_parameters_gives_the_value_and_an_empty_dict():
    c = Circuit(2)
    c.h(0)
    c.cx(0, 1)
    value, grads = gradient(c, Observable.from_list([("ZZ", 1.0)]))
    assert value == pytest.approx(1.0) and grads == {}


def _unitary_refusal(add):
    c = Circuit(2)
    c.rx(Parameter("a"), 0)
    add(c)
    return c


@pytest.mark.parametrize("make, kwargs, message", [
    # a measurement a gate follows changes the state; only terminal ones are ignored
    (lambda: _unitary_refusal(lambda c: (c.measure(0, 0), c.x(1))), {}, "gradients need a unitary circuit"),
    (lambda: _unitary_refusal(lambda c: (c.measure_all(), c.x(0), c.measure(1, 1))), {},
     "gradients need a unitary circuit"),
    # as in run, a measurement before a final measure_all makes the circuit per-shot
    (lambda: _unitary_refusal(lambda c: (c.measure(1, 1), c.measure_all())), {}, "gradients need a unitary circuit"),
    (lambda: _unitary_refusal(lambda c: c.reset(1)), {}, "gradients need a unitary circuit"),
    (lambda: _unitary_refusal(lambda c: c.add_noise(NoiseChannel.bit_flip(0.1), 0)), {},
     "gradients need a unitary circuit"),
    (lambda: _unitary_refusal(lambda c: (c.measure(0, 0), c.x(1), c.c_if_last([0], 1))), {},
     "gradients need a unitary circuit"),
    (lambda: _unitary_refusal(lambda c: None), {"parameters": None}, "unbound parameters: a"),
    (lambda: _unitary_refusal(lambda c: None), {"parameters": {"a": 1.0, "zz": 2.0}}, "unknown parameter 'zz'"),
    (lambda: _unitary_refusal(lambda c: None), {"parameters": {"a": math.inf}}, "non-finite"),
    (lambda: _unitary_refusal(lambda c: None), {"parameters": {"a": 1.0}, "backend": "density_matrix"},
     "gradients run on 'statevector' and 'mpi_statevector'"),
    (lambda: _unitary_refusal(lambda c: None), {"parameters": {"a": 1.0}, "backend": "mpi_statevector"},
     "MPI launcher"),
    (lambda: _unitary_refusal(lambda c: None), {"parameters": {"a": 1.0}, "precision": "f16"}, "precision"),
    (lambda: _unitary_refusal(lambda c: None), {"parameters": {"a": 1.0}, "fusion": "always"}, "fusion must be"),
])
def test_refusals_are_one_line_value_errors(make, kwargs, message):
    c = make()
    before = c.instructions()
    with pytest.raises(ValueError, match=message) as info:
        gradient(c, Observable.from_list([("ZZ", 1.0)]), **kwargs)
    assert "\n" not in str(info.value)
    assert c.instructions() == before


def test_observable_wider_than_the_circuit_is_refused():
    c = Circuit(1)
    c.rx(Parameter("a"), 0)
    with pytest.raises(ValueError):
        gradient(c, Observable.from_list([("ZZ", 1.0)]), parameters={"a": 0.1})


def test_the_ising_example_descends(capsys):
    import runpy
    from pathlib import Path

    example = runpy.run_path(str(Path(__file__).resolve().parents[2] / "examples" / "vqe_ising.py"))
    example["main"](steps=5)
    energies = [float(line.split()[-1]) for line in capsys.readouterr().out.splitlines()]
    assert len(energies) == 5 and all(b < a for a, b in zip(energies, energies[1:]))


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves terabytes of address space and cannot start under ulimit -v")
def test_the_memory_check_counts_every_state_before_allocating():
    import subprocess
    import sys
    import textwrap

    child = textwrap.dedent("""
        from morva_sim import Circuit, Observable, Parameter, gradient
        c = Circuit(27)
        c.rx(Parameter("a"), 0)
        try:
            gradient(c, Observable.from_list([("Z", 1j)]), {"a": 0.1}, precision="f32")
        except MemoryError as exc:
            print("MemoryError", exc)
        with open("/proc/self/status") as status:
            print(next(line.split()[1] for line in status if line.startswith("VmHWM:")))
    """)
    # One 27-qubit f32 state is 1 GiB and would fit under 2 GiB; three (a complex observable) do not.
    proc = subprocess.run(["bash", "-c", f'ulimit -v {2 << 20} && exec "$0" -c "$1"', sys.executable, child],
                          capture_output=True, text=True, timeout=120, cwd="/")
    assert proc.returncode == 0, proc.stderr
    first, peak_kib = proc.stdout.splitlines()[0], int(proc.stdout.splitlines()[-1])
    assert first.startswith(f"MemoryError set of 3 state vectors of 27 qubits needs {3 * 8 << 27} bytes"), first
    assert peak_kib * 1024 < 256 << 20, "a state was allocated before the check"


def _layered(params):
    c = Circuit(3)
    for k, p in enumerate(params):
        c.ry(p, k % 3)
        c.cx(k % 3, (k + 1) % 3)
    return c


def test_derivatives_come_as_an_array_in_the_order_of_the_parameters():
    # names whose natural order differs from the plain one: p2 < p10, and a vector's index order
    theta = ParameterVector("t", 12)
    named = [Parameter(n) for n in ("p10", "p2", "p1")]
    c = _layered(list(theta) + named)
    assert [p.name for p in c.parameters] == ["p1", "p2", "p10"] + [f"t[{i}]" for i in range(12)]
    x = np.linspace(-1.0, 1.2, 15)
    zz = Observable.from_list([("ZZI", 1.0), ("IXX", 0.5)])
    value, grads = gradient(c, zz, x)  # values in the order of circuit.parameters
    assert isinstance(grads, Gradients) and isinstance(grads, dict)
    assert list(grads) == [p.name for p in c.parameters]
    np.testing.assert_array_equal(grads.array, [grads[p.name] for p in c.parameters])
    np.testing.assert_array_equal(np.asarray(grads), grads.array)
    assert grads.array.dtype == np.float64 and grads.array.shape == (15,)
    assert value == gradient(c, zz, dict(zip([p.name for p in c.parameters], x)))[0]
    _, complex_grads = gradient(c, Observable.from_list([("ZZI", 1.0 + 0.5j)]), x)
    assert complex_grads.array.dtype == np.complex128
    empty = Circuit(1)
    empty.h(0)
    assert gradient(empty, Observable.from_list([("Z", 1.0)]))[1].array.shape == (0,)


@pytest.mark.parametrize("measure", [
    lambda c: c.measure_all(),
    lambda c: (c.measure(2, 0), c.measure(0, 4)),
])
def test_terminal_measurements_are_ignored_as_run_does(measure):
    a, b = Parameter("a"), Parameter("b")
    plain = _layered([a, b, a * 0.5])
    measured = _layered([a, b, a * 0.5])
    measure(measured)
    zz = Observable.from_list([("IZZ", 1.0)])
    want = gradient(plain, zz, {"a": 0.3, "b": -0.7})
    got = gradient(measured, zz, {"a": 0.3, "b": -0.7})
    assert got[0] == want[0] and got[1] == want[1]
    bound = measured.assign_parameters({"a": 0.3, "b": -0.7})
    assert run(bound, shots=10, seed=1, observables=[zz]).expectation_values()[0] == got[0]
