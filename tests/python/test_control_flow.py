"""Control-flow builders, has_dynamic, and borrows of body circuits."""

import pytest

from morva_sim import Circuit, NoiseChannel, run


def body(*gates):
    b = Circuit(2)
    for name, *args in gates:
        getattr(b, name)(*args)
    return b


def test_c_if_last_wraps_the_last_gate():
    c = Circuit(2)
    c.h(1)
    c.x(0)
    c.c_if_last([0, 3], 1)
    assert c.instructions() == [("h", [1], [])]  # the conditional x is no longer listed
    assert c.has_dynamic()
    # the register now covers bit 3: a measure into bit 0 keys over 4 bits
    c.measure(0, 0)
    assert set(run(c, shots=8, seed=1).counts()) <= {"0000", "0001"}


@pytest.mark.parametrize(
    "prepare, cbits, message",
    [
        (lambda c: c.x(0), [], "c_if_last: cbit_indices 가 비어 있을 수 없습니다"),
        (lambda c: c.x(0), list(range(65)), "c_if_last: cbit_indices 길이가 64 를 초과 (65). u64 packing 한계."),
        (lambda c: None, [0], "c_if_last: 회로가 비어 있어 wrap 할 게이트가 없습니다"),
        (lambda c: c.measure(0, 0), [0],
         "c_if_last: 마지막 instruction 이 단일 ApplyGate 가 아닙니다 (Measure { qubit: 0, cbit: 0 })"),
        (lambda c: c.add_noise(NoiseChannel.bit_flip(0.5), 1), [0],
         "c_if_last: 마지막 instruction 이 단일 ApplyGate 가 아닙니다 (ApplyNoise { channel: BitFlip { p: 0.5 }, target: 1 })"),
        # an empty list is refused before an empty circuit
        (lambda c: None, [], "c_if_last: cbit_indices 가 비어 있을 수 없습니다"),
    ],
)
def test_c_if_last_refusals(prepare, cbits, message):
    c = Circuit(2)
    prepare(c)
    before = c.instructions()
    with pytest.raises(ValueError) as info:
        c.c_if_last(cbits, 1)
    assert str(info.value) == message
    assert c.instructions() == before


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda c, b: c.add_if_else([], 0, b), ValueError, "add_if_else: cbit_indices empty"),
        (lambda c, b: c.add_if_else(list(range(65)), 0, b), ValueError, "add_if_else: cbit_indices > 64 (65)"),
        (lambda c, b: c.add_while_loop([], 0, b, 3), ValueError, "add_while_loop: cbit_indices empty"),
        (lambda c, b: c.add_switch([], [(0, b)]), ValueError, "add_switch: cbit_indices empty"),
        (lambda c, b: c.add_switch([0], [(None, b), (None, b)]), ValueError, "add_switch: multiple default cases"),
        (lambda c, b: c.add_switch([0], [[0, b]]), TypeError,
         "argument 'cases': 'list' object cannot be converted to 'tuple'"),
        (lambda c, b: c.add_switch([0], [(0, b, 1)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
        (lambda c, b: c.add_switch([0], [(-1, b)]), OverflowError, None),
        (lambda c, b: c.add_switch([0], 5), TypeError, "argument 'cases': 'int' object cannot be converted to 'Sequence'"),
        (lambda c, b: c.add_switch([0], [(0, "b")]), TypeError,
         "argument 'cases': 'str' object cannot be converted to 'Circuit'"),
        (lambda c, b: c.add_if_else("01", 0, b), TypeError, None),
        (lambda c, b: c.add_if_else(3, 0, b), TypeError,
         "argument 'cbit_indices': 'int' object cannot be converted to 'Sequence'"),
        (lambda c, b: c.add_if_else([0, -1], 0, b), OverflowError, None),
        (lambda c, b: c.add_if_else([0], -1, b), OverflowError, None),
        (lambda c, b: c.add_if_else([0], 2**64, b), OverflowError, None),
        (lambda c, b: c.add_if_else([0], 0, None), TypeError,
         "argument 'then_circuit': 'NoneType' object cannot be converted to 'Circuit'"),
        (lambda c, b: c.add_if_else([0], 0, b, 1), TypeError,
         "argument 'else_circuit': 'int' object cannot be converted to 'Circuit'"),
        (lambda c, b: c.add_while_loop([0], 0, b, -1), OverflowError, None),
        (lambda c, b: c.add_for_loop(1, [b]), TypeError,
         "argument 'body_circuit': 'list' object cannot be converted to 'Circuit'"),
        # the circuit being extended is held exclusively: it cannot be its own body
        (lambda c, b: c.add_if_else([0], 0, c), RuntimeError, "Already mutably borrowed"),
        (lambda c, b: c.add_if_else([0], 0, b, c), RuntimeError, "Already mutably borrowed"),
        (lambda c, b: c.add_while_loop([0], 0, c, 1), RuntimeError, "Already mutably borrowed"),
        (lambda c, b: c.add_for_loop(2, c), RuntimeError, "Already mutably borrowed"),
        (lambda c, b: c.add_switch([0], [(0, b), (None, c)]), RuntimeError, "Already mutably borrowed"),
    ],
)
def test_block_builder_refusals_leave_the_circuit_unchanged(call, exc, message):
    c = Circuit(2)
    c.h(0)
    b = body(("x", 1))
    with pytest.raises(exc) as info:
        call(c, b)
    if message is not None:
        assert str(info.value) == message
    assert c.instructions() == [("h", [0], [])]
    assert not c.has_dynamic()
    c.x(1)  # no borrow was left behind
    b.x(0)


def test_blocks_accept_what_the_rules_allow():
    b = body(("x", 1))
    c = Circuit(2)
    c.add_while_loop(list(range(65)), 0, b, 2)
    c.add_switch(list(range(65)), [(None, b), (0, b), (0, b)])  # default first, repeated labels
    c.add_switch((0,), [])
    c.add_for_loop(0, b)
    c.add_if_else(range(2), 1, b, b)  # the same body twice is only read
    assert c.has_dynamic()
    assert c.instructions() == []  # blocks are not listed


def test_else_circuit_none_and_omitted_are_the_same():
    b = body(("x", 0))
    c1, c2 = Circuit(1), Circuit(1)
    c1.add_if_else([0], 1, b, None)
    c1.measure(0, 0)
    c2.add_if_else(cbit_indices=[0], value=1, then_circuit=b)
    c2.measure(0, 0)
    assert run(c1, shots=16, seed=3).counts() == run(c2, shots=16, seed=3).counts() == {"0": 16}


def test_body_is_copied_at_call_time():
    b = body(("x", 0))
    c = Circuit(1)
    c.add_for_loop(3, b)  # x three times: |1>
    b.x(0)  # later changes do not reach the loop
    b.x(0)
    c.measure(0, 0)
    assert run(c, shots=10, seed=1).counts() == {"1": 10}


def test_switch_runs_the_matching_case():
    c = Circuit(2)
    c.x(0)
    c.measure(0, 0)
    c.add_switch([0], [(0, body(("x", 1))), (1, body(("h", 1), ("h", 1))), (None, body(("x", 1)))])
    c.measure(1, 1)
    assert run(c, shots=10, seed=1).counts() == {"01": 10}


def gates_then(*ops):
    c = Circuit(2)
    for name, *args in ops:
        getattr(c, name)(*args)
    return c


@pytest.mark.parametrize(
    "ops, dynamic",
    [
        ([("h", 0), ("cx", 0, 1), ("measure", 0, 0), ("measure", 1, 1)], False),
        ([("h", 0), ("measure", 0, 0), ("x", 1)], True),
        ([("h", 0), ("measure_all",)], False),
        ([("measure_all",), ("x", 0)], True),
        ([("measure", 0, 0), ("measure_all",)], True),
        ([("reset", 1), ("h", 0)], True),
        ([], False),
    ],
)
def test_has_dynamic(ops, dynamic):
    assert gates_then(*ops).has_dynamic() is dynamic


def test_noise_alone_is_not_dynamic_and_any_block_is():
    c = Circuit(1)
    c.add_noise(NoiseChannel.amplitude_damping(0.3), 0)
    assert c.has_dynamic() is False
    c.add_for_loop(0, Circuit(1))
    assert c.has_dynamic() is True


def test_nesting_is_bounded_so_deep_blocks_cannot_overflow_the_stack():
    body = Circuit(1)
    body.x(0)
    for _ in range(999):
        outer = Circuit(1)
        outer.add_for_loop(1, body)
        body = outer
    top = Circuit(1)
    top.add_for_loop(1, body)  # the thousandth level is accepted
    assert run(top, shots=1, seed=1).statevector()[1] == 1
    deeper = Circuit(1)
    deeper.h(0)
    with pytest.raises(ValueError, match="add_for_loop: control-flow blocks nest deeper than 1000 levels"):
        deeper.add_for_loop(1, top)
    assert len(deeper.instructions()) == 1


def _measured_only_in_blocks():
    """x on qubit 0 three times inside a for loop, measured into bit 1 each time, then a
    measurement inside an else branch nested in another for loop into bit 2: no top-level
    instruction names a classical bit."""
    loop = body(("x", 0), ("measure", 0, 1))
    inner = body(("measure", 1, 2))
    nested = Circuit(2)
    nested.add_if_else([0], 1, Circuit(2), inner)
    c = Circuit(2)
    c.add_for_loop(3, loop)
    c.add_for_loop(1, nested)
    return c


@pytest.mark.parametrize("backend", ["statevector", "density_matrix", "wgpu", "wgpu_density_matrix"])
def test_measurements_inside_for_bodies_reach_the_counts(backend, request):
    if backend.startswith("wgpu"):
        request.getfixturevalue("gpu")
    # bit 1 holds the last x's outcome (1), bit 2 qubit 1 (0), bit 0 was never written
    assert run(_measured_only_in_blocks(), shots=12, seed=4, backend=backend).counts() == {"010": 12}


def test_for_body_measurements_agree_with_the_unrolled_circuit():
    # a noisy per-shot run: the loop and its unrolled copy draw the same outcomes
    loop = body(("h", 0), ("measure", 0, 0), ("cx", 0, 1), ("measure", 1, 1))
    looped = Circuit(2)
    looped.add_noise(NoiseChannel.depolarizing(0.3), 1)
    looped.add_for_loop(2, loop)
    unrolled = Circuit(2)
    unrolled.add_noise(NoiseChannel.depolarizing(0.3), 1)
    for _ in range(2):
        for name, *args in (("h", 0), ("measure", 0, 0), ("cx", 0, 1), ("measure", 1, 1)):
            getattr(unrolled, name)(*args)
    for backend in ("statevector", "density_matrix"):
        got = run(looped, shots=200, seed=9, backend=backend).counts()
        assert got == run(unrolled, shots=200, seed=9, backend=backend).counts()
        assert set(got) <= {"00", "01", "10", "11"} and sum(got.values()) == 200
