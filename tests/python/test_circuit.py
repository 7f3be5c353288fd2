"""Circuit: argument binding and conversion, index checks, global phase, listing."""

import math

import pytest

from morva_sim import Circuit, NoiseChannel, run

# (method, argument names in signature order, valid arguments on a 3-qubit circuit)
GATE_CALLS = [
    ("h", ["qubit"], [0]),
    ("x", ["qubit"], [0]),
    ("y", ["qubit"], [0]),
    ("z", ["qubit"], [0]),
    ("s", ["qubit"], [0]),
    ("sdg", ["qubit"], [0]),
    ("t", ["qubit"], [0]),
    ("tdg", ["qubit"], [0]),
    ("sx", ["qubit"], [0]),
    ("sxdg", ["qubit"], [0]),
    ("p", ["lambda", "qubit"], [0.1, 0]),
    ("u2", ["phi", "lambda", "qubit"], [0.1, 0.2, 0]),
    ("u", ["theta", "phi", "lambda", "qubit"], [0.1, 0.2, 0.3, 0]),
    ("rx", ["theta", "qubit"], [0.1, 0]),
    ("ry", ["theta", "qubit"], [0.1, 0]),
    ("rz", ["theta", "qubit"], [0.1, 0]),
    ("id", ["qubit"], [0]),
    ("cx", ["control", "target"], [0, 1]),
    ("cz", ["qubit0", "qubit1"], [0, 1]),
    ("swap", ["qubit0", "qubit1"], [0, 1]),
    ("cy", ["control", "target"], [0, 1]),
    ("ch", ["control", "target"], [0, 1]),
    ("crx", ["theta", "control", "target"], [0.1, 0, 1]),
    ("cry", ["theta", "control", "target"], [0.1, 0, 1]),
    ("crz", ["theta", "control", "target"], [0.1, 0, 1]),
    ("cp", ["lambda", "control", "target"], [0.1, 0, 1]),
    ("cu3", ["theta", "phi", "lambda", "control", "target"], [0.1, 0.2, 0.3, 0, 1]),
    ("cu", ["theta", "phi", "lambda", "gamma", "control", "target"], [0.1, 0.2, 0.3, 0.4, 0, 1]),
    ("ccx", ["ctrl1", "ctrl2", "target"], [0, 1, 2]),
    ("cswap", ["control", "target1", "target2"], [0, 1, 2]),
]
ANGLES = {"theta", "phi", "lambda", "gamma"}


@pytest.mark.parametrize("name, params, args", GATE_CALLS, ids=[g[0] for g in GATE_CALLS])
def test_gate_methods_append_one_listed_instruction(name, params, args):
    c = Circuit(3)
    assert getattr(c, name)(*args) is None
    n_angles = sum(p in ANGLES for p in params)
    assert c.instructions() == [(name, args[n_angles:], [float(a) for a in args[:n_angles]])]
    # keywords bind the same way
    k = Circuit(3)
    getattr(k, name)(**dict(zip(params, args)))
    assert k.instructions() == c.instructions()


@pytest.mark.parametrize("name, params, args", GATE_CALLS, ids=[g[0] for g in GATE_CALLS])
def test_each_argument_names_itself_in_conversion_errors(name, params, args):
    c = Circuit(3)
    for i, param in enumerate(params):
        bad = list(args)
        bad[i] = "x"
        with pytest.raises(TypeError) as info:
            getattr(c, name)(*bad)
        if param in ANGLES:
            assert str(info.value) == f"argument '{param}': must be real number, not str"
        else:
            assert str(info.value) == f"argument '{param}': 'str' object cannot be interpreted as an integer"
    assert c.instructions() == []


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda c: c.h(3), ValueError, "h: qubit 인덱스 3 가 범위를 벗어남 (n_qubits=3)"),
        (lambda c: c.cx(5, 5), ValueError, "cx: qubit 인덱스 5 가 범위를 벗어남 (n_qubits=3)"),
        (lambda c: c.cx(1, 1), ValueError, "cx: 큐비트 인덱스가 중복됨 ([1, 1])"),
        (lambda c: c.ccx(0, 1, 0), ValueError, "ccx: 큐비트 인덱스가 중복됨 ([0, 1, 0])"),
        (lambda c: c.ccx(0, 0, 9), ValueError, "ccx: qubit 인덱스 9 가 범위를 벗어남 (n_qubits=3)"),
        (lambda c: c.cu3(0.1, 0.2, 0.3, 2, 7), ValueError, "cu3: qubit 인덱스 7 가 범위를 벗어남 (n_qubits=3)"),
        (lambda c: c.measure(3, 0), ValueError, "measure: qubit 인덱스 3 가 범위를 벗어남 (n_qubits=3)"),
        (lambda c: c.reset(4), ValueError, "reset: qubit 4 가 범위를 벗어남 (n_qubits=3)"),
        (lambda c: c.add_noise(NoiseChannel.bit_flip(0.1), 3), ValueError,
         "add_noise: qubit 3 가 범위를 벗어남 (n_qubits=3)"),
        (lambda c: c.add_noise(0.1, 0), TypeError,
         "argument 'channel': 'float' object cannot be converted to 'NoiseChannel'"),
        (lambda c: c.add_noise("bad", "bad"), TypeError,
         "argument 'channel': 'str' object cannot be converted to 'NoiseChannel'"),
        (lambda c: c.h(-1), OverflowError, None),
        (lambda c: c.h(2**64), OverflowError, None),
        (lambda c: c.measure(0, -1), OverflowError, None),
        (lambda c: c.h(1.0), TypeError, "argument 'qubit': 'float' object cannot be interpreted as an integer"),
        (lambda c: c.h(None), TypeError, "argument 'qubit': 'NoneType' object cannot be interpreted as an integer"),
        (lambda c: c.rx(10**400, 0), OverflowError, "int too large to convert to float"),
        (lambda c: c.h(), TypeError, "Circuit.h() missing 1 required positional argument: 'qubit'"),
        (lambda c: c.cx(), TypeError,
         "Circuit.cx() missing 2 required positional arguments: 'control' and 'target'"),
        (lambda c: c.h(0, 1), TypeError, "Circuit.h() takes 1 positional argument but 2 were given"),
        (lambda c: c.h(q=0), TypeError, "Circuit.h() got an unexpected keyword argument 'q'"),
        (lambda c: c.h(0, qubit=0), TypeError, "Circuit.h() got multiple values for argument 'qubit'"),
        (lambda c: c.measure_all(1), TypeError, "Circuit.measure_all() takes 0 positional arguments but 1 was given"),
    ],
)
def test_refused_calls_leave_the_circuit_unchanged(call, exc, message):
    c = Circuit(3)
    c.h(0)
    c.global_phase = 0.5
    before = c.instructions()
    with pytest.raises(exc) as info:
        call(c)
    if message is not None:
        assert str(info.value) == message
    assert c.instructions() == before
    assert c.global_phase == 0.5
    assert not c.has_dynamic()


def test_overflow_messages_are_the_interpreters_own():
    with pytest.raises(OverflowError) as info:
        Circuit(2).h(-1)
    assert not str(info.value).startswith("argument")


def test_zero_qubit_circuit_refuses_every_gate():
    c = Circuit(0)
    assert c.num_qubits() == 0
    for name, _, args in GATE_CALLS:
        with pytest.raises(ValueError, match=r"^" + name + r": qubit 인덱스 \d+ 가 범위를 벗어남 \(n_qubits=0\)$"):
            getattr(c, name)(*args)
    assert c.instructions() == []


@pytest.mark.parametrize("n", [0, 1, 2**64 - 1])
def test_construction_accepts_any_machine_word(n):
    assert Circuit(n).num_qubits() == n
    assert Circuit(n_qubits=n).num_qubits() == n


@pytest.mark.parametrize(
    "args, kwargs, exc",
    [((-1,), {}, OverflowError), ((2**64,), {}, OverflowError), (("3",), {}, TypeError), ((), {}, TypeError),
     ((1,), {"x": 1}, TypeError)],
)
def test_construction_refusals(args, kwargs, exc):
    with pytest.raises(exc):
        Circuit(*args, **kwargs)


def test_measure_grows_the_classical_register_without_bound():
    c = Circuit(2)
    c.measure(0, 7)
    assert c.instructions() == [("measure", [0], [7.0])]
    assert set(run(c, shots=4, seed=1).counts()) == {"00000000"}  # eight classical bits
    c.measure(qubit=1, cbit=2**40)
    assert c.instructions()[-1] == ("measure", [1], [float(2**40)])


def test_nan_and_infinite_angles_are_stored_as_given():
    c = Circuit(1)
    c.rx(float("nan"), 0)
    c.ry(float("inf"), 0)
    (_, _, [nan]), (_, _, [inf]) = c.instructions()
    assert math.isnan(nan) and inf == math.inf


class Floatish:
    def __float__(self):
        return 0.25


class Indexish:
    def __index__(self):
        return 1


def test_numeric_protocols_are_accepted():
    c = Circuit(2)
    c.rx(Floatish(), Indexish())
    c.rz(True, 0)  # bool is an int
    assert c.instructions() == [("rx", [1], [0.25]), ("rz", [0], [1.0])]


def test_global_phase_property():
    c = Circuit(1)
    assert c.global_phase == 0.0
    c.global_phase = 1
    assert c.global_phase == 1.0 and isinstance(c.global_phase, float)
    with pytest.raises(TypeError) as info:
        c.global_phase = "pi"
    assert str(info.value) == "argument 'lambda': must be real number, not str"
    with pytest.raises(AttributeError) as info:
        del c.global_phase
    assert str(info.value) == "can't delete attribute"
    assert c.global_phase == 1.0


def test_instruction_listing():
    c = Circuit(2)
    c.h(0)
    c.rx(0.5, 1)
    c.cu(0.1, 0.2, 0.3, 0.4, 0, 1)
    c.add_noise(NoiseChannel.depolarizing(0.1), 0)  # noise is not listed
    c.measure(1, 0)
    c.reset(0)
    c.measure_all()
    assert c.instructions() == [
        ("h", [0], []),
        ("rx", [1], [0.5]),
        ("cu", [0, 1], [0.1, 0.2, 0.3, 0.4]),
        ("measure", [1], [0.0]),
        ("reset", [0], []),
        ("measure_all", [0, 1], []),
    ]


def test_listed_gates_replay_into_the_same_circuit():
    c = Circuit(3)
    for name, _, args in GATE_CALLS:
        getattr(c, name)(*args)
    replay = Circuit(3)
    for name, qubits, params in c.instructions():
        getattr(replay, name)(*params, *qubits)
    assert replay.instructions() == c.instructions()


def test_listing_measure_all_of_an_absurd_register_is_refused_not_fatal():
    c = Circuit(2**62)
    c.measure_all()
    with pytest.raises(MemoryError):
        c.instructions()
