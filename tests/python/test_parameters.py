"""Parameters: symbolic angles, binding with the bits of plain float arithmetic, runs, errors."""

import math
import pickle
import struct

import numpy as np
import pytest

from morva_sim import Circuit, NoiseChannel, Parameter, ParameterExpression, ParameterVector, run

theta, phi = Parameter("theta"), Parameter("phi")
T, P = 0.3, -1.7


def bits(x):
    return struct.pack("<d", x)


# (expression over theta and phi, the same arithmetic on floats)
EXPRESSIONS = [
    (lambda t, p: 2 * t + 0.1, None),
    (lambda t, p: 0.1 - t / 3, None),
    (lambda t, p: -t * p + t, None),
    (lambda t, p: 1 / (t - p), None),
    (lambda t, p: t**2 - 2**p, None),
    (lambda t, p: +t - (-p), None),
    (lambda t, p: t.sin() * p.cos(), lambda t, p: math.sin(t) * math.cos(p)),
    (lambda t, p: (t * 7).tan() + t.exp(), lambda t, p: math.tan(t * 7) + math.exp(t)),
    (lambda t, p: (t + 4).log() / (t * t).sqrt(), lambda t, p: math.log(t + 4) / math.sqrt(t * t)),
    (lambda t, p: np.sin(t) + 1, lambda t, p: math.sin(t) + 1),
]


@pytest.mark.parametrize("build, plain", EXPRESSIONS)
def test_bound_angles_have_the_bits_of_plain_float_arithmetic(build, plain):
    expected = (plain or build)(T, P)
    c = Circuit(2)
    c.rx(build(theta, phi), 0)
    c.cu(0.5, build(theta, phi), phi, 0.25, 0, 1)
    bound = c.assign_parameters({"theta": T, phi: P})
    assert bound.parameters == []
    (_, _, [rx]), (_, _, cu) = bound.instructions()
    assert bits(rx) == bits(expected)
    assert [bits(a) for a in cu] == [bits(a) for a in (0.5, expected, P, 0.25)]


def test_listing_and_text_forms_show_the_expression():
    e = 2 * theta + 0.1
    assert isinstance(e, ParameterExpression) and not isinstance(e, Parameter)
    assert str(e) == "2.0*theta + 0.1" and repr(theta) == 'Parameter("theta")'
    assert str(-(theta**2)) == "-theta**2.0" and str((-theta) ** 2) == "(-theta)**2.0"
    assert str((theta - phi) * -0.5) == "(theta - phi)*(-0.5)" and str(theta - (phi - 1)) == "theta - (phi - 1.0)"
    assert str((theta / phi).sin()) == "sin(theta/phi)"
    c = Circuit(1)
    c.u(e, phi, 0.0, 0)
    [(name, qubits, params)] = c.instructions()
    assert (name, qubits, params[2]) == ("u", [0], 0.0)
    assert params[0] == e and params[1] == Parameter("phi")
    assert c.parameters == [phi, theta] and [p.name for p in c.parameters] == ["phi", "theta"]
    assert e.parameters == [theta]
    assert hash(2 * theta + 0.1) == hash(e) and e != 2 * theta + 0.2


def test_assign_parameters_returns_a_new_circuit_and_leaves_the_original():
    c = Circuit(2)
    c.rx(theta, 0)
    c.ry(phi + theta, 1)
    c.global_phase = 0.25
    before = c.instructions()
    partial = c.assign_parameters({theta: 0.5})
    assert c.instructions() == before and c.parameters == [phi, theta]
    assert partial.parameters == [phi] and partial.global_phase == 0.25
    assert partial.instructions()[0] == ("rx", [0], [0.5])
    # values in the order of `parameters` (phi, theta)
    full = c.assign_parameters([1.0, 0.5])
    assert full.instructions() == partial.assign_parameters({"phi": 1.0}).instructions()
    assert full.instructions()[1] == ("ry", [1], [1.5])


def _loop_body(angle):
    body = Circuit(2)
    body.rx(angle, 1)
    return body


def _build(angle):
    """A circuit with the angle at top level and inside control-flow bodies, and noise."""
    c = Circuit(2)
    c.ry(angle, 0)
    c.add_noise(NoiseChannel.depolarizing(0.1), 0)
    c.measure(0, 0)
    c.add_if_else([0], 1, _loop_body(angle * 2), _loop_body(-angle))
    c.add_for_loop(2, _loop_body(angle))
    c.add_switch([0], [(0, _loop_body(angle + 1)), (None, _loop_body(angle))])
    c.rz(angle / 2, 1)
    c.c_if_last([0], 0)
    c.measure(1, 1)
    c.add_while_loop([1], 1, _loop_body(angle), 3)
    c.crz(angle, 0, 1)
    return c


@pytest.mark.parametrize("backend", ["statevector", "density_matrix"])
def test_run_with_parameters_equals_the_run_of_the_float_circuit(backend):
    value = 0.8
    symbolic = _build(theta)
    plain = _build(value)
    got = run(symbolic, shots=200, seed=5, backend=backend, parameters={"theta": value})
    want = run(plain, shots=200, seed=5, backend=backend)
    assert list(got.counts().items()) == list(want.counts().items())
    state = got.statevector if backend == "statevector" else got.density_matrix
    expected = want.statevector if backend == "statevector" else want.density_matrix
    assert state().tobytes() == expected().tobytes()
    assert symbolic.assign_parameters({"theta": value}).to_qasm("3.0") == plain.to_qasm("3.0")


@pytest.mark.parametrize(
    "values, message",
    [
        (None, r"^run: the circuit has unbound parameters: phi, theta \("),
        ({"theta": 1.0}, r"unbound parameters: phi \("),
        ({"theta": 1.0, "phi": 2.0, "gamma": 0.0}, r"^unknown parameter 'gamma' \(the circuit's parameters: phi, theta\)$"),
        ({"theta": math.inf, "phi": 0.0}, r"^parameter 'theta' has the non-finite value inf$"),
        ({"theta": 1.0, "phi": math.nan}, r"^parameter 'phi' has the non-finite value NaN$"),
        ({"theta": -1.0, "phi": 0.0}, r"^the angle log\(theta \+ 1.0\) of Ry is -inf at theta=-1.0 \(parameter theta\)$"),
        ([1.0], r"^parameters: 1 values for the circuit's 2 parameters$"),
    ],
)
def test_run_refuses_unbound_unknown_and_non_finite_parameters(values, message):
    c = Circuit(1)
    c.rx(phi, 0)
    c.ry((theta + 1).log(), 0)
    before = c.instructions()
    with pytest.raises(ValueError, match=message):
        run(c, shots=1, parameters=values)
    assert c.instructions() == before


def test_angle_arguments_still_refuse_other_types():
    c = Circuit(1)
    with pytest.raises(TypeError, match="^argument 'theta': must be real number, not str$"):
        c.rx("theta", 0)
    with pytest.raises(TypeError):
        math.sin(theta)
    with pytest.raises(TypeError):
        theta + "x"
    with pytest.raises(TypeError, match="^argument 'values': a key must be a str or a Parameter"):
        c.assign_parameters({1: 0.0})
    with pytest.raises(ValueError, match="parameter name must not be empty"):
        Parameter("")


def test_deep_expressions_are_refused_not_crashing():
    e = theta
    for _ in range(999):
        e = e + 1
    with pytest.raises(ValueError, match="nests deeper than 1000 levels"):
        e + 1


def test_transpile_refuses_and_unitary_keeps_parameters():
    c = Circuit(1)
    c.rx(theta, 0)
    c.rx(theta, 0)
    with pytest.raises(ValueError, match="^transpile: the circuit has unbound parameters: theta"):
        c.transpile()
    assert len(c.instructions()) == 2
    c.unitary(np.eye(2, dtype=np.complex128), 0)
    assert c.parameters == [theta] and len(c.instructions()) == 5


# OpenQASM 3 inputs: (expression text over theta and phi)
QASM_EXPRESSIONS = ["2*theta + 0.1", "-theta^2 / phi", "sin(theta) * cos(phi - pi)", "ln(theta + 4) - sqrt(2*theta)",
                    "exp(-phi) + tan(theta/3)"]


@pytest.mark.parametrize("text", QASM_EXPRESSIONS)
def test_qasm_inputs_bind_to_the_bits_of_the_literal_program(text):
    header = 'OPENQASM 3.0;\ninclude "stdgates.inc";\n'
    body = "qubit[2] q;\nrx({0}) q[0];\ncrz({0}) q[0], q[1];\nu(0.5, {0}, phi) q[1];\n"
    symbolic = Circuit.from_qasm(header + "input float[64] theta;\ninput float phi;\n" + body.format(text))
    literal = Circuit.from_qasm(header + body.format(text.replace("theta", "(0.3)")).replace("phi", "(-1.7)"))
    assert symbolic.parameters == [phi, theta]
    bound = symbolic.assign_parameters({"theta": 0.3, "phi": -1.7})
    assert [[bits(a) for a in params] for _, _, params in bound.instructions()] == \
        [[bits(a) for a in params] for _, _, params in literal.instructions()]
    # 3.0 export writes the inputs back and reads back to the same circuit
    exported = symbolic.to_qasm("3.0")
    assert exported.count("input float[64] ") == 2
    again = Circuit.from_qasm(exported)
    assert again.to_qasm("3.0") == exported
    assert again.assign_parameters({"theta": 0.3, "phi": -1.7}).instructions() == bound.instructions()


def test_qasm_export_of_unbound_circuits():
    c = Circuit(1)
    c.rx(theta * 2, 0)
    with pytest.raises(ValueError, match=r"^QASM 2.0 has no input parameters; the circuit has unbound parameters: theta"):
        c.to_qasm()
    assert "rx(theta*2) q[0];" in c.to_qasm("3.0")
    assert c.assign_parameters({theta: 0.25}).to_qasm() .endswith("rx(0.5) q[0];\n")
    inf = Circuit(1)
    inf.rx(theta * math.inf, 0)
    with pytest.raises(ValueError, match=r"the angle theta\*inf holds a non-finite number"):
        inf.to_qasm("3.0")
    bad = Circuit(1)
    bad.rx(Parameter("θ") + Parameter("c0"), 0)
    with pytest.raises(ValueError, match="parameter name \"c0\" is not an OpenQASM identifier"):
        bad.to_qasm("3.0")


@pytest.mark.parametrize(
    "program, message",
    [
        ("input float[32] theta;\nqubit q;", "input float width must be 64"),
        ("input float theta;\ninput float theta;\nqubit q;", "duplicate input declaration \"theta\""),
        ("input float theta;\nqubit q;\ngphase(theta);", "gphase' with an input parameter \\(theta\\)"),
        ("qubit q;\nrx(theta) q;", "undefined parameter \"theta\""),
    ],
)
def test_qasm_input_errors(program, message):
    with pytest.raises(ValueError, match=message):
        Circuit.from_qasm('OPENQASM 3.0;\ninclude "stdgates.inc";\n' + program)


def test_parameter_vectors_give_indexed_parameters_in_index_order():
    p = ParameterVector("p", 12)
    assert len(p) == 12 and p.name == "p" and repr(p) == "ParameterVector(name='p', length=12)"
    assert [q.name for q in p[9:]] == ["p[9]", "p[10]", "p[11]"] and p[-1].name == "p[11]"
    assert [q.name for q in p] == [q.name for q in p.params] == [f"p[{i}]" for i in range(12)]
    c = Circuit(1)
    for q in reversed(list(p)):  # added backwards: the circuit still lists them by index
        c.rx(q, 0)
    assert [q.name for q in c.parameters] == [f"p[{i}]" for i in range(12)]
    values = np.linspace(0.0, 1.1, 12)
    assert c.assign_parameters(values).instructions() == c.assign_parameters(
        {f"p[{i}]": v for i, v in enumerate(values)}).instructions()
    assert [q.name for q in pickle.loads(pickle.dumps(p))] == [q.name for q in p]
    assert len(ParameterVector("empty")) == 0


@pytest.mark.parametrize("args, exc", [(("p", -1), ValueError), ((3, 2), TypeError), (("p", 2.0), TypeError),
                                       (("p", True), TypeError)])
def test_parameter_vector_arguments_are_checked(args, exc):
    with pytest.raises(exc, match="ParameterVector"):
        ParameterVector(*args)


def test_parameters_come_in_natural_order():
    c = Circuit(1)
    for name in ("p10", "theta", "p2", "p1"):
        c.rz(Parameter(name), 0)
    assert [q.name for q in c.parameters] == ["p1", "p2", "p10", "theta"]
    assert [q.name for q in (Parameter("x10") + Parameter("x9")).parameters] == ["x9", "x10"]
