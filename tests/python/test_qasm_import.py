"""OpenQASM import: imported circuits against the same circuits built by hand."""

from pathlib import Path

import numpy as np
import pytest

from morva_sim.lumo_python import Circuit, run

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
PI = np.pi


def state(circuit, seed=7):
    return run(circuit, shots=16, seed=seed).statevector()


def load(name):
    return Circuit.from_qasm((EXAMPLES / name).read_text())


def assert_same_state(got, want):
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


def assert_same_up_to_phase(got, want):
    k = int(np.argmax(np.abs(want)))
    phase = got[k] / want[k]
    assert abs(abs(phase) - 1) < 1e-12
    np.testing.assert_allclose(got, phase * want, rtol=0, atol=1e-12)


# ---- reference circuits built through the Python API ----

def qft4():
    c = Circuit(4)
    c.x(0)
    c.x(2)
    c.rz(PI / 3, 1)
    for target in (3, 2, 1, 0):
        c.h(target)
        for k, control in enumerate(range(target - 1, -1, -1)):
            c.cp(PI / 2 ** (k + 1), control, target)
    c.swap(0, 3)
    c.swap(1, 2)
    for i in range(4):
        c.measure(i, i)
    return c


def adder4():
    c = Circuit(10)  # cin 0, a 1..4, b 5..8, cout 9
    a = [1, 2, 3, 4]
    b = [5, 6, 7, 8]

    def majority(x, y, z):
        c.cx(z, y)
        c.cx(z, x)
        c.ccx(x, y, z)

    def unmaj(x, y, z):
        c.ccx(x, y, z)
        c.cx(z, x)
        c.cx(x, y)

    for q in (a[0], a[1], a[3], b[1], b[2]):
        c.x(q)
    majority(0, b[0], a[0])
    for i in range(1, 4):
        majority(a[i - 1], b[i], a[i])
    c.cx(a[3], 9)
    for i in range(3, 0, -1):
        unmaj(a[i - 1], b[i], a[i])
    unmaj(0, b[0], a[0])
    for k, q in enumerate(b + [9]):
        c.measure(q, k)
    return c


def grover3():
    c = Circuit(3)

    def all3(gate):
        for q in range(3):
            gate(q)

    def ccz_on_2():
        c.h(2)
        c.ccx(0, 1, 2)
        c.h(2)

    all3(c.h)
    for _ in range(2):
        c.x(1)
        ccz_on_2()
        c.x(1)
        all3(c.h)
        all3(c.x)
        ccz_on_2()
        all3(c.x)
        all3(c.h)
    for q in range(3):
        c.measure(q, q)
    return c


def teleport_prefix():
    c = Circuit(3)
    c.u(0.7, 0.3, -0.4, 0)
    c.h(1)
    c.cx(1, 2)
    c.cx(0, 1)
    c.h(0)
    c.measure(0, 0)
    c.measure(1, 1)
    return c


def teleport():
    c = teleport_prefix()
    c.x(2)
    c.c_if_last([1], 1)
    c.z(2)
    c.c_if_last([0], 1)
    return c


def teleport_v3():
    c = teleport_prefix()
    flip = Circuit(3)
    flip.x(2)
    c.add_if_else([1], 1, flip)
    phase = Circuit(3)
    phase.z(2)
    idle = Circuit(3)
    idle.id(2)
    c.add_if_else([0], 1, phase, idle)
    return c


def rus():
    c = Circuit(2)
    body = Circuit(2)
    body.reset(0)
    body.reset(1)
    body.h(0)
    body.cx(0, 1)
    body.measure(0, 0)
    c.add_while_loop([0], 0, body, 256)
    c.x(0)
    return c


# (example file, reference builder, exact: the import uses the same gates)
PROGRAMS = [
    ("qft4.qasm", qft4, False),
    ("qft4_v3.qasm", qft4, False),
    ("adder4.qasm", adder4, True),
    ("adder4_v3.qasm", adder4, True),
    ("grover3.qasm", grover3, True),
    ("grover3_v3.qasm", grover3, True),
    ("teleport.qasm", teleport, True),
    ("teleport_v3.qasm", teleport_v3, True),
    ("rus.qasm", rus, True),
]


@pytest.mark.parametrize("name,reference,exact", PROGRAMS, ids=[p[0] for p in PROGRAMS])
def test_example_matches_hand_built_circuit(name, reference, exact):
    imported = load(name)
    built = reference()
    assert imported.num_qubits() == built.num_qubits()
    if exact:
        assert imported.instructions() == built.instructions()
    for seed in (1, 2, 3):
        # QFT's controlled phases are expanded by the library: same state, other rounding.
        assert_same_state(state(imported, seed), state(built, seed))


def test_programs_compute_what_they_claim():
    # 11 + 6 = 17: a stays 11, b becomes 0001, cout 1 (cin is qubit 0).
    adder = np.abs(state(load("adder4.qasm")))
    assert adder[(11 << 1) | (1 << 5) | (1 << 9)] == pytest.approx(1.0)
    # Two Grover iterations find |101> (qubits 0 and 2) with probability about 0.945.
    grover = np.abs(state(load("grover3_v3.qasm"))) ** 2
    assert int(np.argmax(grover)) == 0b101
    assert grover[0b101] > 0.94
    # Repeat until success leaves the target at |1> and the ancilla at |0>.
    assert np.abs(state(load("rus.qasm"))[0b10]) == pytest.approx(1.0)
    # The QFT of a basis state has equal magnitudes everywhere.
    np.testing.assert_allclose(np.abs(state(load("qft4_v3.qasm"))), 0.25, atol=1e-12)


@pytest.mark.parametrize("name", ["teleport.qasm", "teleport_v3.qasm"])
def test_teleportation_delivers_the_state(name):
    theta, phi = 0.7, 0.3
    sent = np.array([np.cos(theta / 2), np.exp(1j * phi) * np.sin(theta / 2)])
    for seed in range(8):
        psi = state(load(name), seed)
        # After the measurements q0 and q1 hold one basis value each.
        low = int(np.argmax(np.abs(psi))) & 0b011
        received = psi[[low, low | 0b100]]
        assert_same_up_to_phase(received, sent)


PREP = "ry(0.3) q[0]; rz(0.9) q[0]; ry(1.1) q[1]; rx(0.4) q[1]; rz(-0.6) q[1];"


def prepared():
    c = Circuit(2)
    c.ry(0.3, 0)
    c.rz(0.9, 0)
    c.ry(1.1, 1)
    c.rx(0.4, 1)
    c.rz(-0.6, 1)
    return c


def with_gate(apply):
    c = prepared()
    apply(c)
    return c


# Gates the library writes out as sequences (plus a phase for sx and sxdg), in
# both control orientations, against the native gate of the Python API.
EXPANDED = [
    ("cy q[0], q[1];", lambda c: c.cy(0, 1)),
    ("cy q[1], q[0];", lambda c: c.cy(1, 0)),
    ("ch q[0], q[1];", lambda c: c.ch(0, 1)),
    ("ch q[1], q[0];", lambda c: c.ch(1, 0)),
    ("crx(0.8) q[0], q[1];", lambda c: c.crx(0.8, 0, 1)),
    ("cry(-1.3) q[1], q[0];", lambda c: c.cry(-1.3, 1, 0)),
    ("crz(2.1) q[0], q[1];", lambda c: c.crz(2.1, 0, 1)),
    ("cp(0.8) q[0], q[1];", lambda c: c.cp(0.8, 0, 1)),
    ("cu1(-2.2) q[1], q[0];", lambda c: c.cp(-2.2, 1, 0)),
    ("cu3(0.4, 1.2, -0.5) q[0], q[1];", lambda c: c.cu3(0.4, 1.2, -0.5, 0, 1)),
    ("cu3(2.9, -0.3, 0.8) q[1], q[0];", lambda c: c.cu3(2.9, -0.3, 0.8, 1, 0)),
    ("cu(0.4, 1.2, -0.5, 0.7) q[0], q[1];", lambda c: c.cu(0.4, 1.2, -0.5, 0.7, 0, 1)),
    ("sx q[1];", lambda c: c.sx(1)),
    ("sxdg q[0];", lambda c: c.sxdg(0)),
    ("u2(0.3, -0.8) q[0];", lambda c: c.u2(0.3, -0.8, 0)),
    ("u1(0.6) q[1];", lambda c: c.p(0.6, 1)),
    ("p(0.6) q[1];", lambda c: c.p(0.6, 1)),
]


@pytest.mark.parametrize("text,apply", EXPANDED, ids=[e[0] for e in EXPANDED])
def test_library_expansion_matches_native_gate(text, apply):
    imported = Circuit.from_qasm(f"OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[2];\n{PREP}\n{text}")
    assert_same_state(state(imported), state(with_gate(apply)))


def test_global_phase_of_sx_and_gphase():
    imported = Circuit.from_qasm("OPENQASM 3; qubit q; sx q; sx q; gphase(0.25);")
    assert imported.global_phase == pytest.approx(PI / 2 + 0.25)
    native = Circuit(1)
    native.x(0)  # sx twice is x
    native.global_phase = 0.25
    assert_same_state(state(imported), state(native))


@pytest.mark.parametrize(
    "text,message",
    [
        ("OPENQASM 2.0; qreg q[1]; H q[0];", "qasm unknown gate 'H' at line 1:26"),
        ("OPENQASM 2.0;\nqreg q[2];\ncx q[0], q[0];", "qasm lower error: gate 'cx' at line 3:1: qubit 0 used more than once"),
        ("OPENQASM 3; qubit q; #", "qasm lex error at line 1:22: unexpected character '#'"),
        ("OPENQASM 3; qubit q; h q", "qasm parse error at line 1:25: expected ';', got Eof"),
        ("OPENQASM 3; qubit q; box { h q; }",
         "qasm unsupported feature: OpenQASM 3.0 'box' (dynamic circuits) at line 1:22 (planned for v0.5)"),
        ("OPENQASM 3; qubit q; bit[70] c; if (c == 1) x q;",
         "qasm lower error: 'if (c == ...)' at line 1:33: classical register 'c' has 70 bits (must be 1 to 64)"),
    ],
)
def test_errors_reach_python_as_value_error(text, message):
    with pytest.raises(ValueError) as info:
        Circuit.from_qasm(text)
    assert str(info.value) == message


def test_declared_classical_registers_keep_their_width():
    # as other OpenQASM tools do: the keys have one character per declared bit, measured or not
    c = Circuit.from_qasm("OPENQASM 3.0; qubit[2] q; bit[2] c; x q[0]; c[0] = measure q[0];")
    assert run(c, shots=5, seed=1).counts() == {"01": 5}
    two = Circuit.from_qasm("OPENQASM 2.0; qreg q[2]; creg m[1]; creg c[2]; x q[1]; measure q[1] -> c[1];")
    assert run(two, shots=5, seed=1).counts() == {"100": 5}
    unused = Circuit.from_qasm("OPENQASM 2.0; qreg q[2]; creg c[5]; x q[1];")
    assert unused.instructions() == with_nothing_but_x1().instructions()
    assert run(unused, shots=3, seed=1).counts() == {}  # nothing measured


THREE = "OPENQASM 3.0;\ninclude \"stdgates.inc\";\nqubit[3] q;\nbit[3] c;\n"


@pytest.mark.parametrize("text, build", [
    # the loop variable in angles and qubit indices: unrolled
    (THREE + "for uint i in [0:2] { h q[i]; rz(pi / (i + 1)) q[i]; }",
     lambda c: [(c.h(i), c.rz(np.pi / (i + 1), i)) for i in range(3)]),
    (THREE + "for i in {2, 0} { x q[i]; }", lambda c: (c.x(2), c.x(0))),
    (THREE + "for int[32] i in [0:2:2] { cx q[i], q[1]; }", lambda c: (c.cx(0, 1), c.cx(2, 1))),
    # a body that does not read its variable is the repeated body
    (THREE + "for i in {5, 7, 9} { rx(0.25) q[1]; }", lambda c: [c.rx(0.25, 1) for _ in range(3)]),
])
def test_for_loops_as_people_write_them(text, build):
    want = Circuit(3)
    build(want)
    got = Circuit.from_qasm(text)
    np.testing.assert_array_equal(run(got, shots=0).statevector(), run(want, shots=0).statevector())


@pytest.mark.parametrize("condition, fires", [
    ("c[1] == 1", True), ("c[1] == 0", False), ("c[1]", True), ("!c[1]", False), ("c[0]", False), ("!c[0]", True),
    ("c == 2", True),
])
def test_conditions_on_one_bit(condition, fires):
    # c = 0b10: bit 1 set, bit 0 clear
    text = THREE + f"x q[1]; c[1] = measure q[1]; if ({condition}) {{ x q[2]; }} c[2] = measure q[2];"
    want = "110" if fires else "010"
    assert run(Circuit.from_qasm(text), shots=8, seed=2).counts() == {want: 8}
    single = THREE + f"x q[1]; c[1] = measure q[1]; if ({condition}) x q[2]; c[2] = measure q[2];"
    assert run(Circuit.from_qasm(single), shots=8, seed=2).counts() == {want: 8}


def test_for_body_measurements_in_a_program_reach_the_counts():
    text = THREE + "for i in [0:2] { x q[0]; c[0] = measure q[0]; }"
    assert run(Circuit.from_qasm(text), shots=8, seed=2).counts() == {"001": 8}


def with_nothing_but_x1():
    c = Circuit(2)
    c.x(1)
    return c


def fan_out(levels, width=4):
    text = "OPENQASM 2.0; qreg q[1]; gate g0 a { x a; }"
    for i in range(1, levels + 1):
        text += f" gate g{i} a {{ " + f"g{i - 1} a; " * width + "}"
    return text + f"\ng{levels} q[0];"


@pytest.mark.parametrize(
    "text,prefix",
    [
        ("OPENQASM 3; qubit q; rz(" + "(" * 100000 + "1" + ")" * 100000 + ") q;", "qasm parse error at line 1:"),
        ("OPENQASM 3; qubit q; bit c; " + "if (c == 1) { " * 100000, "qasm parse error at line 1:"),
        (fan_out(15), "qasm lower error: at line 2:1: program expands to more than 4194304 operations"),
    ],
    ids=["deep-expression", "deep-blocks", "exponential-expansion"],
)
def test_hostile_input_fails_cleanly(text, prefix):
    with pytest.raises(ValueError) as info:
        Circuit.from_qasm(text)
    assert str(info.value).startswith(prefix)
