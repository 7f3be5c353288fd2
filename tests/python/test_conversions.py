"""Circuit conversions: to_qasm, unitary and transpile (from_qasm has its own file)."""

import inspect
import threading

import numpy as np
import pytest

from morva_sim import Circuit, InternalFault, NoiseChannel, run

VERSION_ERROR = "to_qasm: version 은 '2.0' 또는 '3.0' 이어야 합니다 (입력: {})"
SHAPE_ERROR = "unitary: matrix 는 2×2 여야 합니다 (입력 shape={})"
RANGE_ERROR = "unitary: qubit 인덱스 {} 가 범위를 벗어남 (n_qubits={})"

# (method, number of angles, number of qubits)
GATES = [
    ("h", 0, 1), ("x", 0, 1), ("y", 0, 1), ("z", 0, 1), ("s", 0, 1), ("sdg", 0, 1), ("t", 0, 1),
    ("tdg", 0, 1), ("sx", 0, 1), ("sxdg", 0, 1), ("p", 1, 1), ("u2", 2, 1), ("u", 3, 1), ("rx", 1, 1),
    ("ry", 1, 1), ("rz", 1, 1), ("id", 0, 1), ("cx", 0, 2), ("cz", 0, 2), ("swap", 0, 2), ("cy", 0, 2),
    ("ch", 0, 2), ("crx", 1, 2), ("cry", 1, 2), ("crz", 1, 2), ("cp", 1, 2), ("cu3", 3, 2), ("cu", 4, 2),
    ("ccx", 0, 3), ("cswap", 0, 3),
]


def state(circuit):
    return run(circuit, shots=1, seed=1).statevector()


def snapshot(c):
    return c.instructions(), c.global_phase, c.to_qasm("3.0")


def assert_same_up_to_phase(got, want):
    k = int(np.argmax(np.abs(want)))
    phase = got[k] / want[k]
    assert abs(abs(phase) - 1) < 1e-12
    np.testing.assert_allclose(got, phase * want, rtol=0, atol=1e-12)


def random_circuit(rng, n_qubits=3, n_gates=60):
    """Every gate kind at least once, then random ones; random angles of all signs and sizes."""
    c = Circuit(n_qubits)
    names = [g for g in GATES] + [GATES[i] for i in rng.integers(0, len(GATES), n_gates)]
    for name, n_angles, n_q in names:
        angles = list(rng.uniform(-7, 7, n_angles))
        qubits = [int(q) for q in rng.permutation(n_qubits)[:n_q]]
        getattr(c, name)(*angles, *qubits)
    c.global_phase = float(rng.uniform(-3, 3))
    return c


def random_unitary(rng):
    z = rng.normal(size=(2, 2)) + 1j * rng.normal(size=(2, 2))
    q, r = np.linalg.qr(z)
    return q * (np.diag(r) / np.abs(np.diag(r)))


def apply_1q(vector, matrix, qubit):
    """The matrix applied directly to one qubit of a state vector (qubit 0 least significant)."""
    n = int(np.log2(vector.size))
    t = vector.reshape([2] * n)  # axis 0 is the most significant qubit
    axis = n - 1 - qubit
    return np.moveaxis(np.tensordot(matrix, t, axes=([1], [axis])), 0, axis).reshape(-1)


# ---- to_qasm -------------------------------------------------------------------------------


def test_version_spellings():
    c = Circuit(2)
    c.h(0)
    c.cp(0.5, 0, 1)
    c.global_phase = 0.25
    c.measure_all()
    assert c.to_qasm() == c.to_qasm("2.0") == c.to_qasm("2") == c.to_qasm(version="2")
    assert c.to_qasm("3") == c.to_qasm("3.0")
    assert c.to_qasm("3.0").splitlines() == [
        "OPENQASM 3.0;", 'include "stdgates.inc";', "qubit[2] q;", "bit[2] c;", "gphase(0.25);", "h q[0];",
        "cp(0.5) q[0],q[1];", "c[0] = measure q[0];", "c[1] = measure q[1];"]
    assert c.to_qasm().startswith('OPENQASM 2.0;\ninclude "qelib1.inc";\nqreg q[2];\ncreg c[2];\n')


@pytest.mark.parametrize("version, shown", [
    ("3.1", '"3.1"'),
    ("", '""'),
    ("2.0 ", '"2.0 "'),
    ("3.00", '"3.00"'),
    ("v3", '"v3"'),
    ('2"\\', '"2\\"\\\\"'),
    ("3\n\t\0", '"3\\n\\t\\0"'),
    ("\x1b버전", '"\\u{1b}버전"'),
])
def test_bad_versions(version, shown):
    c = Circuit(1)
    c.x(0)
    before = snapshot(c)
    with pytest.raises(ValueError) as info:
        c.to_qasm(version)
    assert str(info.value) == VERSION_ERROR.format(shown)
    assert snapshot(c) == before


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((3.0,), {}, TypeError, "argument 'version': 'float' object cannot be converted to 'str'"),
    ((None,), {}, TypeError, "argument 'version': 'NoneType' object cannot be converted to 'str'"),
    (("2.0", "3.0"), {}, TypeError, "Circuit.to_qasm() takes from 0 to 1 positional arguments but 2 were given"),
    ((), {"versio": "2.0"}, TypeError, "Circuit.to_qasm() got an unexpected keyword argument 'versio'"),
])
def test_to_qasm_argument_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        Circuit(1).to_qasm(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("build, kind", [
    (lambda c, b: c.add_for_loop(0, b), "for loop"),
    (lambda c, b: c.add_while_loop([0], 1, b, 4), "while loop"),
    (lambda c, b: c.add_if_else([0], 1, b), "block-form if/else"),
    (lambda c, b: c.add_switch([0], [(0, b)]), "switch"),
])
def test_blocks_have_no_version_2_form(build, kind):
    body = Circuit(1)
    body.x(0)
    c = Circuit(1)
    c.measure(0, 0)
    build(c, body)
    before = c.instructions()
    with pytest.raises(ValueError) as info:
        c.to_qasm("2.0")
    assert str(info.value) == f'QASM 2.0 doesn\'t support {kind}; use to_qasm("3.0")'
    assert c.instructions() == before
    assert c.to_qasm("3.0").startswith("OPENQASM 3.0;")


NOT_A_REGISTER = "are not consecutive ascending bits; no classical register expresses them"


@pytest.mark.parametrize("build, message", [
    (lambda c, b: c.add_while_loop([1, 0], 1, b, 4), f"QASM export: WhileLoop cbit_indices [1, 0] {NOT_A_REGISTER}"),
    (lambda c, b: c.add_switch([0, 2], [(0, b)]), f"QASM export: Switch cbit_indices [0, 2] {NOT_A_REGISTER}"),
    (lambda c, b: (c.x(0), c.c_if_last([0, 1], 1), c.add_if_else([1, 2], 1, b)),
     "QASM export: IfEq cbit_indices [0, 1] and IfElse cbit_indices [1, 2] overlap; "
     "no layout of classical registers expresses both"),
    (lambda c, b: (c.x(0), c.c_if_last([0], 2)), "QASM export: IfEq value 2 does not fit its 1 cbit_indices [0]"),
    (lambda c, b: (c.rz(float("-inf"), 0)),
     "QASM export: ApplyGate { gate: Rz(-inf), targets: [0] } has a non-finite parameter, which OpenQASM cannot write"),
])
def test_conditions_no_register_layout_expresses_are_refused(build, message):
    body = Circuit(1)
    body.x(0)
    c = Circuit(1)
    build(c, body)
    before = c.instructions()
    with pytest.raises(ValueError) as info:
        c.to_qasm("3.0")
    assert str(info.value) == message
    assert c.instructions() == before


@pytest.mark.parametrize("version", ["2.0", "3.0"])
@pytest.mark.parametrize("seed", range(4))
def test_round_trip_keeps_the_state(version, seed):
    rng = np.random.default_rng(seed)
    c = random_circuit(rng)
    back = Circuit.from_qasm(c.to_qasm(version))
    assert back.num_qubits() == c.num_qubits()
    # The importer expands library gates (with their phases); the state must not change.
    if version == "3.0":
        np.testing.assert_allclose(state(back), state(c), rtol=0, atol=1e-12)
    else:
        # version 2.0 keeps the circuit's own phase only as a comment
        np.testing.assert_allclose(state(back) * np.exp(1j * c.global_phase), state(c), rtol=0, atol=1e-12)


def test_round_trip_of_control_flow():
    # Every branch is decided by earlier outcomes, so the counts are exact.
    body = Circuit(2)
    body.x(1)
    body.measure(1, 1)
    c = Circuit(2)
    c.x(0)
    c.measure(0, 0)  # c = 01
    c.add_if_else([0, 1], 1, body, Circuit(2))  # taken: q1 = 1, c = 11
    c.reset(0)
    c.x(1)
    c.c_if_last([0, 1], 3)  # taken: q1 = 0
    c.add_for_loop(3, body)  # q1 = 1
    c.add_while_loop([0, 1], 0, body, 5)  # c = 11: not entered
    c.add_switch([0, 1], [(0, body), (None, Circuit(2))])  # default: nothing
    c.measure_all()
    text = c.to_qasm("3")
    assert "for int _ in [0:2] {\n" in text and "default {\n" in text and "else {\n" in text
    back = Circuit.from_qasm(text)
    assert back.to_qasm("3") == text
    assert run(back, 50, 5).counts() == run(c, 50, 5).counts() == {"10": 50}


def test_noise_becomes_a_comment_that_import_skips():
    c = Circuit(3)
    c.add_noise(NoiseChannel.bit_flip(0.05), 2)
    c.x(0)
    text = c.to_qasm()
    assert text.endswith("// morva-sim noise: BitFlip { p: 0.05 } on q[2]\nx q[0];\n")
    assert Circuit.from_qasm(text).instructions() == [("x", [0], [])]


def test_to_qasm_is_a_reader():
    # Several shared borrows at once, and the text is unaffected by them.
    c = Circuit(2)
    c.h(0)
    c.measure_all()
    assert c.to_qasm() == c.to_qasm()
    assert c.instructions() == [("h", [0], []), ("measure_all", [0, 1], [])]


def huge_measure_all(c):
    c.measure_all()


def huge_measure_all_in_body(c):
    body = Circuit(1)
    body.measure_all()
    c.add_for_loop(1, body)  # bodies are written with the outer qubit count


@pytest.mark.parametrize("fill", [huge_measure_all, huge_measure_all_in_body])
def test_measure_all_of_a_huge_register_is_refused_before_writing(fill):
    c = Circuit(2**62)
    fill(c)
    with pytest.raises(MemoryError) as info:
        c.to_qasm("3")
    assert str(info.value) == ("to_qasm: measure_all 을 풀어 쓴 텍스트가 메모리에 들어가지 않음 "
                               "(n_qubits=4611686018427387904)")
    # the header alone is fine
    assert Circuit(2**62).to_qasm("3") == 'OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[4611686018427387904] q;\n'


@pytest.mark.parametrize("call", [
    lambda c: c.to_qasm(),
    lambda c: c.unitary(np.eye(2, dtype=np.complex128), 0),
    lambda c: c.transpile(),
])
def test_instances_without_constructor_are_refused(call):
    with pytest.raises(TypeError, match="is not initialised"):
        call(Circuit.__new__(Circuit))


# ---- unitary --------------------------------------------------------------------------------

def strided_views(m):
    """The same 2x2 matrix in other layouts: Fortran order, a strided slice, negative strides, unaligned."""
    fortran = np.asfortranarray(m)
    big = np.zeros((5, 7), dtype=np.complex128)
    big[1::3, 2::4] = m
    flipped = np.ascontiguousarray(m[::-1, ::-1])[::-1, ::-1]
    raw = np.zeros(2 * 2 * 16 + 1, dtype=np.uint8)[1:]  # one byte past alignment
    unaligned = raw.view(np.complex128).reshape(2, 2)
    unaligned[...] = m
    return [m, fortran, big[1::3, 2::4], flipped, unaligned, np.broadcast_to(m, (2, 2))]


@pytest.mark.parametrize("seed", range(6))
def test_random_unitaries_give_the_matrix_applied_directly(seed):
    rng = np.random.default_rng(100 + seed)
    prep = random_circuit(rng, n_qubits=3, n_gates=10)
    before = state(prep)
    qubit = int(rng.integers(0, 3))
    m = random_unitary(rng)
    views = strided_views(m)
    assert not views[4].flags.aligned
    results = []
    for view in views:
        c = Circuit.from_qasm(prep.to_qasm("3"))
        assert c.unitary(view, qubit) is None
        results.append((c.instructions(), c.global_phase))
    assert all(r == results[0] for r in results)  # layout does not matter
    instructions, phase = results[0]
    assert [name for name, qs, _ in instructions[-3:]] == ["rz", "ry", "rz"]
    assert all(qs == [qubit] for _, qs, _ in instructions[-3:])
    c = Circuit.from_qasm(prep.to_qasm("3"))
    c.unitary(m, qubit, validate=False)
    # the global phase is part of the state
    np.testing.assert_allclose(state(c), apply_1q(before, m, qubit), rtol=0, atol=1e-12)


H_REAL = np.array([[1.0, 1.0], [1.0, -1.0]]) / np.sqrt(2)


@pytest.mark.parametrize("matrix", [
    H_REAL,  # a real Hadamard: the everyday case
    H_REAL.tolist(),
    tuple(map(tuple, H_REAL)),
    H_REAL.astype(np.complex64),
    H_REAL.astype(">c16"),
    H_REAL.astype(object),
    np.asfortranarray(H_REAL),
])
def test_array_likes_convert_to_the_complex_matrix(matrix):
    want, got = Circuit(1), Circuit(1)
    want.unitary(H_REAL.astype(np.complex128), 0)
    # complex64 rounds the entries beyond the unitarity tolerance: the same gates within that rounding
    exact = not (isinstance(matrix, np.ndarray) and matrix.dtype == np.complex64)
    got.unitary(matrix, 0, validate=exact)
    if exact:
        assert got.instructions() == want.instructions() and got.global_phase == want.global_phase
    else:
        np.testing.assert_allclose([p for _, _, ps in got.instructions() for p in ps],
                                   [p for _, _, ps in want.instructions() for p in ps], atol=1e-7)
    pauli_x = Circuit(1)
    pauli_x.unitary([[0, 1], [1, 0]], 0)  # integers
    pauli_x.measure(0, 0)
    assert run(pauli_x, shots=4, seed=1).counts() == {"1": 4}


@pytest.mark.parametrize("matrix, qubit, validate", [
    (np.eye(2, dtype=bool), 0, True),
    ([["1", "0"], ["0", "1"]], 0, True),
    ([[1, 0], [0]], 0, True),  # ragged
    (np.array([[1, "a"], [0, 1]], dtype=object), 0, True),
    (np.eye(2, dtype=np.complex128).reshape(-1), 0, True),
    (np.eye(2, dtype=np.complex128).reshape(1, 2, 2), 0, True),
    (np.complex128(1), 0, True),
    (None, 0, True),
    # the matrix is converted before the other arguments
    (None, "zero", "yes"),
])
def test_matrix_must_convert_to_a_2d_complex_array(matrix, qubit, validate):
    c = Circuit(1)
    with pytest.raises(TypeError) as info:
        c.unitary(matrix, qubit, validate)
    assert str(info.value).startswith("argument 'matrix': ")
    assert c.instructions() == []


@pytest.mark.parametrize("kwargs, exc, prefix", [
    ({"qubit": "0"}, TypeError, "argument 'qubit': "),
    ({"qubit": 1.0}, TypeError, "argument 'qubit': "),
    ({"qubit": -1}, OverflowError, ""),
    ({"qubit": 2**64}, OverflowError, ""),
    ({"qubit": 0, "validate": 1}, TypeError, "argument 'validate': 'int' object cannot be converted to 'bool'"),
    ({"qubit": 0, "validate": 0}, TypeError, "argument 'validate': "),
    ({"qubit": 0, "validate": None}, TypeError, "argument 'validate': "),
    ({"qubit": 0, "validate": np.array(True)}, TypeError, "argument 'validate': "),
    # qubit is converted before validate
    ({"qubit": -1, "validate": 1}, OverflowError, ""),
])
def test_qubit_and_validate_conversions(kwargs, exc, prefix):
    c = Circuit(1)
    with pytest.raises(exc) as info:
        c.unitary(np.eye(2, dtype=np.complex128), **kwargs)
    assert str(info.value).startswith(prefix)
    if exc is OverflowError:
        assert not str(info.value).startswith("argument")
    assert c.instructions() == []


@pytest.mark.parametrize("flag", [True, False, np.bool_(True), np.bool_(False)])
def test_validate_accepts_python_and_numpy_bools(flag):
    c = Circuit(1)
    c.unitary(np.eye(2, dtype=np.complex128), 0, flag)
    assert len(c.instructions()) == 3


NOT_UNITARY_2I = ("unitary: matrix is not unitary: (M·M†)[0,0] = 4+0i (expected 1+0i, |error|=3.000e0, "
                  "tol=1.000e-10)")


@pytest.mark.parametrize("matrix, qubit, validate, message", [
    # shape first, then unitarity, then the qubit index
    (np.eye(3, dtype=np.complex128) * 2, 5, True, SHAPE_ERROR.format("[3, 3]")),
    (np.zeros((2, 3), dtype=np.complex128), 0, True, SHAPE_ERROR.format("[2, 3]")),
    (np.zeros((1, 2), dtype=np.complex128), 0, False, SHAPE_ERROR.format("[1, 2]")),
    (np.zeros((0, 0), dtype=np.complex128), 0, True, SHAPE_ERROR.format("[0, 0]")),
    (np.eye(2, dtype=np.complex128) * 2, 5, True, NOT_UNITARY_2I),
    (np.eye(2, dtype=np.complex128), 5, True, RANGE_ERROR.format(5, 1)),
    (np.eye(2, dtype=np.complex128) * 2, 1, False, RANGE_ERROR.format(1, 1)),
    (np.eye(2, dtype=np.complex128), 2**64 - 1, True, RANGE_ERROR.format(2**64 - 1, 1)),
    # (0,1) and (1,0) tie; the earlier entry is reported
    (np.array([[1, 1e-9], [0, 1]], dtype=np.complex128), 0, True,
     "unitary: matrix is not unitary: (M·M†)[0,1] = 0.000000001+0i (expected 0+0i, |error|=1.000e-9, tol=1.000e-10)"),
    (np.array([[np.nan, 0], [0, 1]], dtype=np.complex128), 0, True,
     "unitary: matrix is not unitary: (M·M†)[0,0] = NaN+0i (expected 1+0i, |error|=NaN, tol=1.000e-10)"),
])
def test_unitary_value_errors_in_order(matrix, qubit, validate, message):
    c = Circuit(1)
    c.h(0)
    c.global_phase = 0.5
    before = snapshot(c)
    with pytest.raises(ValueError) as info:
        c.unitary(matrix, qubit, validate)
    assert str(info.value) == message
    assert snapshot(c) == before


def test_unitarity_tolerance():
    c = Circuit(1)
    c.unitary(np.diag([1, 1 + 1e-11]).astype(np.complex128), 0)
    assert len(c.instructions()) == 3
    with pytest.raises(ValueError):
        c.unitary(np.diag([1, 1 + 1e-9]).astype(np.complex128), 0)


def test_non_unitary_without_validation_appends_the_decomposition():
    c = Circuit(1)
    c.global_phase = 1.0
    c.unitary(np.eye(2, dtype=np.complex128) * 2, 0, validate=False)
    assert [(n, q) for n, q, _ in c.instructions()] == [("rz", [0]), ("ry", [0]), ("rz", [0])]
    assert c.global_phase == 1.0  # det 4 has no phase


def test_hadamard_and_x_decompositions():
    c = Circuit(1)
    c.unitary(np.array([[1, 1], [1, -1]], dtype=np.complex128) / np.sqrt(2), 0)
    (_, _, [delta]), (_, _, [gamma]), (_, _, [beta]) = c.instructions()
    np.testing.assert_allclose([delta, gamma, beta, c.global_phase], [np.pi, np.pi / 2, 0, np.pi / 2], atol=1e-12)
    c = Circuit(1)
    c.unitary(np.array([[0, 1], [1, 0]], dtype=np.complex128), 0)
    (_, _, [delta]), (_, _, [gamma]), (_, _, [beta]) = c.instructions()
    np.testing.assert_allclose([delta, gamma, beta, c.global_phase], [0, np.pi, -np.pi, np.pi / 2], atol=1e-12)


def test_matrix_is_only_read():
    m = np.array([[0, 1j], [1j, 0]], dtype=np.complex128)
    m.flags.writeable = False
    copy = m.copy()
    Circuit(1).unitary(m, 0)
    assert np.array_equal(m, copy)


def test_unitary_keyword_binding():
    a, b = Circuit(2), Circuit(2)
    m = random_unitary(np.random.default_rng(3))
    a.unitary(m, 1, False)
    b.unitary(validate=False, qubit=1, matrix=m)
    assert a.instructions() == b.instructions() and a.global_phase == b.global_phase
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'qubit'"):
        a.unitary(m)


# ---- transpile ------------------------------------------------------------------------------

def build(*ops, n_qubits=2):
    c = Circuit(n_qubits)
    for name, *args in ops:
        getattr(c, name)(*args)
    return c


@pytest.mark.parametrize("ops, max_iters, passes, listing", [
    ([("h", 0), ("h", 0)], 16, 2, []),
    ([("s", 0)] * 4, 16, 3, []),
    ([("s", 0)] * 4, 1, 1, [("z", [0], []), ("z", [0], [])]),
    ([("s", 0)] * 4, 2, 2, []),
    ([("h", 0), ("x", 0), ("h", 0)], 16, 2, [("z", [0], [])]),
    ([("h", 0), ("y", 0), ("h", 0)], 16, 1, [("h", [0], []), ("y", [0], []), ("h", [0], [])]),
    ([("rz", 0.5, 0), ("rz", -0.5, 0)], 16, 2, []),
    ([("rz", 0.5, 0), ("x", 1), ("rz", 0.5, 0)], 16, 1,
     [("rz", [0], [0.5]), ("x", [1], []), ("rz", [0], [0.5])]),
    ([("rz", 0.25, 0), ("rz", 0.5, 0), ("rz", 1.0, 0)], 16, 2, [("rz", [0], [1.75])]),
    ([("rx", 4 * np.pi, 0), ("id", 1)], 16, 2, []),
    ([("t", 0), ("t", 0), ("measure", 0, 0), ("tdg", 0)], 16, 2,
     [("s", [0], []), ("measure", [0], [0.0]), ("tdg", [0], [])]),
    ([], 16, 1, []),
])
def test_transpile_passes_and_result(ops, max_iters, passes, listing):
    c = build(*ops)
    c.global_phase = 0.75
    got = c.transpile(max_iters)
    assert type(got) is int and got == passes
    assert c.instructions() == listing
    assert c.global_phase == 0.75


def test_zero_runs_nothing_and_the_default_runs_to_convergence():
    c = build(*[("t", 0)] * 8)  # T⁸ -> S⁴ -> Z² -> nothing
    before = snapshot(c)
    assert c.transpile(0) == 0
    assert c.transpile(max_iters=0) == 0
    assert snapshot(c) == before
    assert c.transpile() == 4 and c.instructions() == []
    assert c.transpile(2**64 - 1) == 1


@pytest.mark.parametrize("seed", range(6))
def test_transpile_keeps_the_state(seed):
    rng = np.random.default_rng(200 + seed)
    pool = [("h", 0), ("x", 0), ("y", 0), ("z", 0), ("s", 0), ("sdg", 0), ("t", 0), ("tdg", 0), ("id", 0),
            ("sx", 0), ("rx", 1), ("ry", 1), ("rz", 1), ("cx", None)]
    c = Circuit(2)
    for _ in range(200):
        name, n_angles = pool[rng.integers(0, len(pool))]
        if name == "cx":
            c.cx(0, 1)
            continue
        angles = [float(rng.choice([np.pi / 2, -np.pi, 2 * np.pi, rng.uniform(-7, 7)]))] * (n_angles or 0)
        getattr(c, name)(*angles, int(rng.integers(0, 2)))
    want = state(c)
    n_before = len(c.instructions())
    c.transpile()
    assert len(c.instructions()) < n_before
    # Rotations by 2π are -I: their removal moves π into the global phase.
    np.testing.assert_allclose(state(c), want, rtol=0, atol=1e-12)


def test_transpile_keeps_the_sign_of_a_minus_identity_pair():
    c = Circuit(1)
    c.h(0)
    c.rz(np.pi, 0)
    c.rz(np.pi, 0)
    want = state(c)
    c.transpile()
    assert c.instructions() == [("h", [0], [])]
    assert c.global_phase == np.pi
    np.testing.assert_allclose(state(c), want, rtol=0, atol=1e-15)


@pytest.mark.parametrize("value, exc, prefix", [
    (-1, OverflowError, ""),
    (2**64, OverflowError, ""),
    ("16", TypeError, "argument 'max_iters': "),
    (1.5, TypeError, "argument 'max_iters': "),
    (None, TypeError, "argument 'max_iters': "),
])
def test_transpile_argument_errors_leave_the_circuit(value, exc, prefix):
    c = build(("h", 0), ("h", 0))
    with pytest.raises(exc) as info:
        c.transpile(value)
    assert str(info.value).startswith(prefix)
    assert c.instructions() == [("h", [0], []), ("h", [0], [])]


def test_block_bodies_are_not_optimised():
    body = build(("h", 0), ("h", 0))
    c = Circuit(2)
    c.add_for_loop(2, body)
    c.x(0)
    c.x(0)
    assert c.transpile() == 2
    assert c.to_qasm("3") == (
        'OPENQASM 3.0;\ninclude "stdgates.inc";\nqubit[2] q;\nfor int _ in [0:1] {\nh q[0];\nh q[0];\n}\n')


# ---- borrows, signatures, docstrings ---------------------------------------------------------

def test_borrow_kinds_during_a_run():
    # run holds a shared borrow: to_qasm (a reader) gets through, unitary and transpile do not.
    c = Circuit(12)
    for q in range(12):
        c.h(q)
        c.add_noise(NoiseChannel.depolarizing(0.01), q)
    c.measure_all()
    expected_text = c.to_qasm()
    done = threading.Event()

    def worker():
        for _ in range(3):
            run(c, 300, 1)
        done.set()

    t = threading.Thread(target=worker)
    t.start()
    refused = {"unitary": 0, "transpile": 0}
    eye = np.eye(2, dtype=np.complex128)
    while not done.is_set():
        for name, call in (("unitary", lambda: c.unitary(eye, 0)), ("transpile", lambda: c.transpile(0))):
            try:
                call()
            except RuntimeError as exc:
                assert str(exc) == "Already borrowed"
                refused[name] += 1
        assert c.to_qasm().startswith(expected_text[:40])  # never refused
    t.join()
    assert refused["unitary"] > 0 and refused["transpile"] > 0


class Reentrant:
    """An index whose conversion calls back into the circuit while the method holds it."""

    def __init__(self, circuit, action):
        self.circuit, self.action = circuit, action

    def __index__(self):
        self.action(self.circuit)
        return 0


@pytest.mark.parametrize("method", [
    lambda c, arg: c.unitary(np.eye(2, dtype=np.complex128), arg),
    lambda c, arg: c.transpile(arg),
], ids=["unitary", "transpile"])
@pytest.mark.parametrize("action, message", [
    (lambda c: c.to_qasm(), "Already mutably borrowed"),
    (lambda c: c.h(0), "Already borrowed"),
    (lambda c: c.unitary(np.eye(2, dtype=np.complex128), 0), "Already borrowed"),
    (lambda c: c.transpile(), "Already borrowed"),
], ids=["to_qasm", "h", "unitary", "transpile"])
def test_unitary_and_transpile_hold_the_circuit_exclusively(method, action, message):
    c = build(("x", 0), ("x", 0))
    before = snapshot(c)
    with pytest.raises(RuntimeError) as info:
        method(c, Reentrant(c, action))
    assert str(info.value) == message
    assert snapshot(c) == before
    c.h(0)  # released again


def test_signatures_and_docstrings():
    assert Circuit.to_qasm.__text_signature__ == '($self, version="2.0")'
    assert Circuit.unitary.__text_signature__ == "($self, matrix, qubit, validate=True)"
    assert Circuit.transpile.__text_signature__ == "($self, max_iters=16)"
    assert Circuit.from_qasm.__text_signature__ == "(qasm)"
    assert list(inspect.signature(Circuit(1).unitary).parameters) == ["matrix", "qubit", "validate"]
    assert inspect.signature(Circuit.transpile).parameters["max_iters"].default == 16
    assert inspect.signature(Circuit.to_qasm).parameters["version"].default == "2.0"
    first_lines = {
        "from_qasm": "OpenQASM 2.0 또는 3.0 문자열을 파싱해 [`Circuit`] 으로 만든다.",
        "to_qasm": "회로를 OpenQASM 문자열로 export 한다.",
        "unitary": "임의 2×2 unitary 행렬을 회로의 `qubit` 큐비트에 적용한다.",
        "transpile": "회로에 peephole 최적화 패스를 in-place 로 적용한다.",
    }
    for name, line in first_lines.items():
        assert getattr(Circuit, name).__doc__.splitlines()[0] == line
    assert "1e-10" in Circuit.unitary.__doc__ and "global_phase" in Circuit.unitary.__doc__
    assert '"3.0"' in Circuit.to_qasm.__doc__
