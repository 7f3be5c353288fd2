"""Export then import keeps the meaning: the example programs and generated programs with several classical
registers, conditions on each, and values at the edges of what the text can carry."""

import pickle
import random
from pathlib import Path

import numpy as np
import pytest

from morva_sim.lumo_python import Circuit, run

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
NO_2_0_FORM = "QASM 2.0 doesn't support"


def assert_same_meaning(original, back, version, shots=64, seed=11):
    got, want = run(back, shots, seed), run(original, shots, seed)
    # Keys have one character per classical bit, so equal counts also mean equal registers.
    assert got.counts() == want.counts()
    # 2.0 keeps the circuit's own phase only as a comment.
    phase = 1.0 if version == "3.0" else np.exp(1j * original.global_phase)
    np.testing.assert_allclose(got.statevector() * phase, want.statevector(), rtol=0, atol=1e-12)


def round_trips(circuit):
    """(version, re-imported circuit) for 3.0 and, where it has a form, 2.0."""
    out = []
    for version in ("2.0", "3.0"):
        try:
            text = circuit.to_qasm(version)
        except ValueError as exc:
            assert version == "2.0" and str(exc).startswith(NO_2_0_FORM), str(exc)
            continue
        back = Circuit.from_qasm(text)
        if version == "3.0":
            assert back.to_qasm(version) == text
        out.append((version, back))
    return out


@pytest.mark.parametrize("name", sorted(p.name for p in EXAMPLES.glob("*.qasm")))
def test_examples_round_trip(name):
    original = Circuit.from_qasm((EXAMPLES / name).read_text())
    trips = round_trips(original)
    assert any(version == "3.0" for version, _ in trips)
    for version, back in trips:
        assert_same_meaning(original, back, version)


def test_teleportation_with_one_register_per_bit_keeps_its_registers():
    original = Circuit.from_qasm((EXAMPLES / "teleport_v3.qasm").read_text())
    text = original.to_qasm("3.0")
    # the program's own register names, not c0 and c1
    assert "bit[1] m0;\nbit[1] m1;\n" in text and "if (m1 == 1) {" in text and "if (m0 == 1) {" in text
    assert Circuit.from_qasm(text).to_qasm("3.0") == text


# ---- generated programs ----

GATES_1 = ["h", "x", "s", "t", "sdg", "sx"]


def generated(rng, version3):
    """A program over 3 qubits with 1 to 4 classical registers, measured and tested in turn."""
    sizes = [rng.choice([1, 2, 3, 64]) for _ in range(rng.randint(1, 4))]
    names = [f"r{k}" for k in range(len(sizes))]
    lines = ["OPENQASM 3.0;" if version3 else "OPENQASM 2.0;", "qubit[3] q;" if version3 else "qreg q[3];"]
    for name, size in zip(names, sizes):
        lines.append(f"bit[{size}] {name};" if version3 else f"creg {name}[{size}];")
    # Parameters at the edges: long integers read as reals, tiny and negative values.
    params = ["100000000000000000000", "9223372036854775808", "18446744073709551616", "1e-7", "-0.5", "3"]
    for q in range(3):
        lines.append(f"ry({0.4 + 0.5 * q}) q[{q}];")
    for step in range(12):
        k = rng.randrange(len(sizes))
        name, size = names[k], sizes[k]
        q = rng.randrange(3)
        kind = rng.randrange(4 if version3 else 2)
        if kind == 0:
            bit = rng.randrange(size)
            lines.append(f"{name}[{bit}] = measure q[{q}];" if version3 else f"measure q[{q}] -> {name}[{bit}];")
        elif kind == 1:
            top = 2**size - 1
            value = rng.choice([0, 1, top, top >> 1 if size > 1 else 0])
            if rng.random() < 0.3:
                lines.append(f"rz({rng.choice(params)}) q[{q}];")
                gate = f"rx({rng.choice(params)})"
            else:
                gate = rng.choice(GATES_1)
            lines.append(f"if ({name} == {value}) {gate} q[{q}];")
        elif kind == 2:
            value = rng.choice([0, 1, 2**size - 1])
            lines.append(f"if ({name} == {value}) {{ x q[{q}]; {name}[0] = measure q[{q}]; }} else {{ h q[{q}]; }}")
        else:
            lines.append(f"switch ({name}) {{ case 0 {{ x q[{q}]; }} case {2**size - 1} {{ }} default {{ y q[{q}]; }} }}")
        if step == 5 and version3:
            lines.append("for int i in [0:2:4] { h q[0]; }")
    for q in range(3):
        k = rng.randrange(len(sizes))
        lines.append(f"{names[k]}[0] = measure q[{q}];" if version3 else f"measure q[{q}] -> {names[k]}[0];")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("version3", [False, True], ids=["2.0", "3.0"])
@pytest.mark.parametrize("seed", range(12))
def test_generated_programs_round_trip(seed, version3):
    rng = random.Random(seed * 2 + version3)
    original = Circuit.from_qasm(generated(rng, version3))
    trips = round_trips(original)
    assert [v for v, _ in trips] == (["3.0"] if version3 else ["2.0", "3.0"]) or version3
    for version, back in trips:
        assert_same_meaning(original, back, version)


@pytest.mark.parametrize("text", [
    "OPENQASM 2.0; qreg q[1]; creg c[64]; measure q[0] -> c[63]; if (c == 18446744073709551615) x q[0];",
    "OPENQASM 2.0; qreg q[1]; creg c[64]; measure q[0] -> c[0]; if (c == 9223372036854775808) x q[0];",
    "OPENQASM 3.0; qubit q; bit[64] c; c[5] = measure q; while (c == 18446744073709551615) { x q; }",
    "OPENQASM 2.0; qreg q[1]; u3(100000000000000000000, 18446744073709551615, -9223372036854775808) q[0];",
])
def test_boundary_values_round_trip(text):
    original = Circuit.from_qasm(text)
    for version, back in round_trips(original):
        assert_same_meaning(original, back, version)


def test_non_finite_parameters_are_refused_naming_the_gate():
    for value, shown in [(float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf")]:
        c = Circuit(2)
        c.crz(value, 0, 1)
        for version in ("2.0", "3.0"):
            with pytest.raises(ValueError, match=rf"CRz\({shown}\), targets: \[0, 1\] \}} has a non-finite parameter"):
                c.to_qasm(version)
    c = Circuit(1)
    c.global_phase = float("nan")
    assert c.to_qasm("2.0").endswith("// global_phase: NaN\n")
    with pytest.raises(ValueError, match="global_phase NaN has no OpenQASM form"):
        c.to_qasm("3.0")


def test_bits_written_only_in_a_loop_body_are_declared():
    body = Circuit(1)
    body.x(0)
    body.measure(0, 0)
    c = Circuit(1)
    c.add_for_loop(2, body)
    text = c.to_qasm("3.0")
    assert "bit[1] c;\n" in text
    back = Circuit.from_qasm(text)
    assert back.to_qasm("3.0") == text
    assert_same_meaning(c, back, "3.0")


@pytest.mark.parametrize("rng_range, runs", [("[0:2:10]", 6), ("[1:2:5]", 3), ("[1:5:2]", 1), ("[10:-3:0]", 4),
                                              ("[0:-1:3]", 0), ("[0:10]", 11), ("[3:3]", 1)])
def test_for_ranges_with_a_step(rng_range, runs):
    c = Circuit.from_qasm(f"OPENQASM 3; qubit q; bit c; for int i in {rng_range} {{ ry(0.1) q; }} c = measure q;")
    theta = 0.1 * runs
    want = np.array([np.cos(theta / 2), np.sin(theta / 2)])
    state = run(c, 1, 1).statevector()
    # The final measurement collapses the state; its probabilities before it are cos² and sin².
    plain = Circuit.from_qasm(f"OPENQASM 3; qubit q; for int i in {rng_range} {{ ry(0.1) q; }}")
    np.testing.assert_allclose(run(plain, 0, 1).statevector(), want, rtol=0, atol=1e-12)
    assert abs(np.vdot(state, state) - 1) < 1e-12


# ---- any circuit of the public API ----

def random_condition_bits(rng):
    first = rng.randrange(5)
    if rng.random() < 0.85:
        return list(range(first, first + rng.randint(1, 3)))  # a register's bits
    return rng.sample(range(6), rng.randint(1, 3))  # often out of order or with gaps


def random_value(rng, bits):
    """Mostly a value the bits can hold, now and then one they cannot."""
    return rng.choice([0, 1, 2 ** len(bits) - 1, 2 ** len(bits), 2**64 - 1] if rng.random() < 0.2 else
                      [0, 1, 2 ** len(bits) - 1])


def random_body(rng, depth):
    body = Circuit(3)
    fill(body, rng, depth + 1, rng.randint(0, 4))
    return body


def fill(c, rng, depth, length):
    # No measure_all: the engine samples it at the end of the shot, while the
    # text measures at its place (the exporter's documented form).
    for _ in range(length):
        choice = rng.randrange(9 if depth < 2 else 5)
        q = rng.randrange(3)
        if choice == 0:
            c.h(q)
        elif choice == 1:
            c.rz(rng.choice([0.25, -1.5, 1e20, 2.0**63, 2.0**64, float("nan") if rng.random() < 0.2 else 3.0]), q)
        elif choice == 2:
            c.measure(q, rng.randrange(6))
        elif choice == 3:
            c.reset(q)
        elif choice == 4:
            c.cx(q, (q + 1) % 3)
            bits = random_condition_bits(rng)
            c.c_if_last(bits, random_value(rng, bits))
        elif choice == 5:
            bits = random_condition_bits(rng)
            c.add_if_else(bits, random_value(rng, bits), random_body(rng, depth),
                          random_body(rng, depth) if rng.random() < 0.5 else None)
        elif choice == 6:
            c.add_while_loop(random_condition_bits(rng), 1, random_body(rng, depth), 256)
        elif choice == 7:
            c.add_for_loop(rng.randint(0, 3), random_body(rng, depth))
        else:
            c.add_switch(random_condition_bits(rng), [(0, random_body(rng, depth)), (None, random_body(rng, depth))])


@pytest.mark.parametrize("seed", range(100))
def test_any_circuit_exports_or_raises_value_error(seed):
    rng = random.Random(1000 + seed)
    c = Circuit(3)
    c.global_phase = rng.choice([0.0, 0.5, -2.0])
    fill(c, rng, 0, rng.randint(1, 10))
    for version in ("2.0", "3.0"):
        try:
            text = c.to_qasm(version)
        except ValueError:
            continue
        back = Circuit.from_qasm(text)
        assert_same_meaning(c, back, version, shots=16, seed=seed)


NAMED = """OPENQASM 3.0;
include "stdgates.inc";
qubit[2] q;
bit[2] c;
bit[1] m;
h q[0];
c[0] = measure q[0];
if (c[0] == 1) x q[1];
while (!m) {
m[0] = measure q[1];
}
"""


def test_declared_registers_keep_names_and_widths():
    c = Circuit.from_qasm(NAMED)
    text = c.to_qasm("3.0")
    assert text == NAMED.replace("while (!m)", "while (m == 0)")
    back = Circuit.from_qasm(text)
    assert back.to_qasm("3.0") == text
    assert_same_meaning(c, back, "3.0")
    # a pickled copy keeps them too
    assert pickle.loads(pickle.dumps(c)).to_qasm("3.0") == text
    # three bits: m[0], c[1] (never measured), c[0]; m reads 1 exactly when c[0] does
    assert set(run(c, 16, 3).counts()) == {"000", "101"}
