"""Pickling: circuits, noise channels, parameters and results come back bit for bit."""

import copy
import math
import multiprocessing
import pickle
import struct
from concurrent.futures import ProcessPoolExecutor

import pytest

from morva_sim import Circuit, NoiseChannel, Observable, Parameter, SimulationResult, run

theta = Parameter("theta")
NO_VALUES = (b"", b"", False)  # a result's expectation values when none were asked for


def _body(n, angle):
    b = Circuit(n)
    b.rz(angle, 1)
    b.x(2)
    b.measure(2, 3)
    return b


def _rich_circuit():
    """Every instruction kind, odd floats, parameters, and a register shrunk by measure_all."""
    c = Circuit(3)
    c.measure(0, 7)
    c.measure_all()  # n_cbits back down to 3
    c.h(0)
    c.u(1e-300, -0.0, math.pi, 1)
    c.cu(0.1, 0.2, 0.3, 0.4, 0, 2)
    c.rx(2 * theta + 0.1, 1)
    c.crz((theta / 3).cos(), 1, 2)
    c.add_noise(NoiseChannel.depolarizing(0.1), 0)
    c.add_noise(NoiseChannel.amplitude_damping(1 / 3), 2)
    c.reset(1)
    c.measure(0, 0)
    c.x(1)
    c.c_if_last([0], 1)
    c.add_if_else([0, 1], 2, _body(3, theta), _body(3, 0.5))
    c.add_if_else([0], 0, _body(3, 0.25), None)
    c.add_while_loop([0], 1, _body(3, -theta), 7)
    c.add_for_loop(3, _body(3, theta * theta))
    c.add_switch([0, 1], [(0, _body(3, 1.0)), (3, Circuit(3)), (None, _body(3, theta))])
    c.global_phase = 0.1 + 0.2
    return c


def test_circuits_round_trip_exactly():
    c = _rich_circuit()
    data = pickle.dumps(c)
    back = pickle.loads(data)
    assert pickle.dumps(back) == data  # floats pickle as their 8 bytes: equal dumps, equal bits
    assert back.instructions() == c.instructions() and back.parameters == [theta]
    assert copy.deepcopy(c).instructions() == c.instructions()
    first = run(c, shots=300, seed=11, parameters={"theta": 0.7})
    again = run(back, shots=300, seed=11, parameters={"theta": 0.7})
    assert list(again.counts().items()) == list(first.counts().items())
    assert again.statevector().tobytes() == first.statevector().tobytes()
    assert all(len(key) == 3 for key in first.counts())  # the shrunk register survived


def test_non_finite_and_signed_zero_floats_keep_their_bits():
    c = Circuit(1)
    c.rz(-0.0, 0)
    c.rx(math.nan, 0)
    c.global_phase = -math.inf
    assert pickle.dumps(pickle.loads(pickle.dumps(c))) == pickle.dumps(c)
    [_, (_, _, [nan])] = pickle.loads(pickle.dumps(c)).instructions()
    assert math.isnan(nan)


def test_noise_channels_and_parameters_round_trip():
    for ch in (NoiseChannel.bit_flip(0.0), NoiseChannel.phase_flip(1.0), NoiseChannel.depolarizing(0.1 + 0.2),
               NoiseChannel.amplitude_damping(1 / 3)):
        back = pickle.loads(pickle.dumps(ch))
        assert repr(back) == repr(ch) and pickle.dumps(back) == pickle.dumps(ch)
    expr = ((theta * 2 - 1) ** 0.5 / Parameter("phi")).log().sqrt()
    back = pickle.loads(pickle.dumps(expr))
    assert back == expr and str(back) == str(expr)
    assert isinstance(pickle.loads(pickle.dumps(theta)), Parameter)


@pytest.mark.parametrize("backend", ["statevector", "density_matrix"])
@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_results_round_trip_with_counts_order_state_and_labels(backend, precision):
    c = Circuit(4)
    for q in range(4):
        c.ry(0.3 + q, q)
    c.add_noise(NoiseChannel.bit_flip(0.2), 1)
    c.measure_all()
    r = run(c, shots=2000, seed=5, precision=precision, backend=backend)
    back = pickle.loads(pickle.dumps(r))
    twice = pickle.loads(pickle.dumps(back))
    for got in (back, twice):
        assert list(got.counts().items()) == list(r.counts().items())
        assert (got.precision, got.backend) == (r.precision, r.backend)
        state = (lambda x: x.statevector()) if backend == "statevector" else (lambda x: x.density_matrix())
        assert state(got).tobytes() == state(r).tobytes() and state(got).dtype == state(r).dtype
        assert got.probabilities().tobytes() == r.probabilities().tobytes()
    assert pickle.dumps(twice) == pickle.dumps(r)
    small = pickle.loads(pickle.dumps(r.without_state()))
    assert list(small.counts().items()) == list(r.counts().items())
    assert (small.precision, small.backend) == (r.precision, r.backend)
    assert len(pickle.dumps(small)) < 300
    with pytest.raises(ValueError, match=r"^probabilities\(\): this result holds no state"):
        small.probabilities()


def test_every_protocol_and_expectation_values_round_trip():
    c = Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.measure_all()
    r = run(c, shots=50, seed=2, observables=[Observable.from_list([("ZZ", 1.0), ("XI", 0.5j)])])
    objects = [c, NoiseChannel.depolarizing(0.25), theta, 2 * theta + 1, Observable.from_list([("XZ", -0.5)]), r,
               r.without_state()]
    # Protocols 0 and 1 once rebuilt pybind11 objects through object.__new__ and aborted the interpreter.
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        for obj in objects:
            back = pickle.loads(pickle.dumps(obj, protocol=protocol))
            assert pickle.dumps(back, protocol=4) == pickle.dumps(obj, protocol=4), (protocol, obj)
    # Calling __reduce__ itself went the same way.
    for obj in objects:
        rebuild, args, state = obj.__reduce__()
        back = rebuild(*args)
        back.__setstate__(state)
        assert pickle.dumps(back, protocol=4) == pickle.dumps(obj, protocol=4), obj
        assert pickle.dumps(copy.deepcopy(obj), protocol=4) == pickle.dumps(obj, protocol=4), obj
    for got in (pickle.loads(pickle.dumps(r)), pickle.loads(pickle.dumps(r.without_state()))):
        assert got.expectation_values().tobytes() == r.expectation_values().tobytes()
        assert got.expectation_values().dtype == r.expectation_values().dtype
        assert got.expectation_standard_errors().tobytes() == r.expectation_standard_errors().tobytes()


def test_circuits_and_results_travel_to_a_worker_process():
    c = _rich_circuit().assign_parameters({theta: 0.9})
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        remote = pool.submit(run, c, 500, 3).result()
    local = run(c, 500, 3)
    assert list(remote.counts().items()) == list(local.counts().items())
    assert remote.statevector().tobytes() == local.statevector().tobytes()


@pytest.mark.parametrize(
    "cls, state, message",
    [
        (Circuit, (2, 2, 0, 0.0, []), "unknown layout"),
        (Circuit, (1, 2, 0, 0.0, [("gate", 99, [0], (0.0,) * 4, None)]), "gate kind 99"),
        (Circuit, (1, 2, 0, 0.0, [("gate", 17, [0], (0.0,) * 4, None)]), "gate arity"),
        (Circuit, (1, 2, 0, 0.0, [("gate", 0, [5], (0.0,) * 4, None)]), r"qubit index 5 out of range \(n_qubits=2\)"),
        (Circuit, (1, 2, 0, 0.0, [("gate", 10, [0], (0.0,) * 4, (("nope", 1.0),) * 4)]), "ParameterExpression"),
        (Circuit, (1, 2, 0, 0.0, [("noise", (0, 2.0), 0)]), r"must be in \[0, 1\]"),
        (Circuit, (1, 2, 0, 0.0, [("teleport", 0)]), "unknown instruction"),
        (Circuit, (1, 2, 0, 0.0, [("for", 1, "x")]), "not a list"),
        (SimulationResult, (1, 1, [], 2, b"\0" * 63, None, True, NO_VALUES), "63 bytes"),
        (SimulationResult, (1, 7, [], 2, b"", None, True, NO_VALUES), "variant 7"),
        (SimulationResult, (1, 1, [("00", 1), ("00", 2)], 1, b"\0" * 32, None, True, NO_VALUES), "repeat the key 00"),
        (SimulationResult, (1, 1, [], 1, b"\0" * 32, None, True), "unknown layout"),
        (SimulationResult, (1, 1, [], 1, b"\0" * 32, None, True, NO_VALUES, 1), "unknown layout"),
        (SimulationResult, (1, 1, [], 1, b"\0" * 32, None, True, (b"\0" * 16, b"", False)), "bytes"),
        (NoiseChannel, (9, 0.1), "malformed"),
    ],
)
def test_malformed_states_raise_value_error(cls, state, message):
    obj = cls.__new__(cls)
    with pytest.raises(ValueError, match=message):
        obj.__setstate__(state)


def test_nesting_in_a_state_is_bounded():
    state = [("measure", 0, 0)]
    for _ in range(1100):
        state = [("for", 1, state)]
    with pytest.raises(ValueError, match="nest"):
        Circuit.__new__(Circuit).__setstate__((1, 1, 0, 0.0, state))


# Channels beyond the four named ones have no constructor yet; their pickled
# states ("kraus" or "unitary_mixture", qubits, ...) are how they travel.
def _kraus_state():
    """Amplitude damping (gamma 0.35) on both qubits of a pair: four 4x4 operators."""
    import numpy as np

    g = 0.35
    a = [np.array([[1, 0], [0, math.sqrt(1 - g)]]), np.array([[0, math.sqrt(g)], [0, 0]])]
    # np.kron(hi, lo): the first listed qubit is the low bit of the index.
    ops = [np.kron(hi, lo).astype(np.complex128) for hi in a for lo in a]
    return ("kraus", 2, [m.tobytes() for m in ops]), ops


def _mixture_state():
    import numpy as np

    xxx = np.eye(8, dtype=np.complex128)[[i ^ 7 for i in range(8)]]
    return ("unitary_mixture", 3, [0.25, 0.75], [np.eye(8, dtype=np.complex128).tobytes(), xxx.tobytes()]), [
        math.sqrt(0.25) * np.eye(8), math.sqrt(0.75) * xxx]


def _eye_bytes(d):
    return b"".join(struct.pack("<dd", 1.0 if r == c else 0.0, 0.0) for r in range(d) for c in range(d))


def _channel(state):
    ch = NoiseChannel.__new__(NoiseChannel)
    ch.__setstate__(state)
    return ch


def _embed(m, targets, n):
    """m on the listed qubits (bit j of its index = targets[j]), identity elsewhere."""
    import numpy as np

    dim = 1 << n
    out = np.zeros((dim, dim), dtype=np.complex128)
    for r in range(dim):
        for c in range(dim):
            if any(((r >> q) & 1) != ((c >> q) & 1) for q in range(n) if q not in targets):
                continue
            lr = sum(((r >> q) & 1) << j for j, q in enumerate(targets))
            lc = sum(((c >> q) & 1) << j for j, q in enumerate(targets))
            out[r, c] = m[lr, lc]
    return out


def test_channels_on_several_qubits_travel_and_run_as_their_operators():
    import numpy as np

    (kraus, kraus_ops), (mixture, mixture_ops) = _kraus_state(), _mixture_state()
    for state in (kraus, mixture):
        ch = _channel(state)
        assert ch.__getstate__() == state
        assert pickle.loads(pickle.dumps(ch)).__getstate__() == state
        assert repr(ch).startswith("NoiseChannel(Kraus {" if state[0] == "kraus" else "NoiseChannel(UnitaryMixture {")
        with pytest.raises(ValueError, match="add_noise: .-큐비트 채널은 qubit 하나에 추가할 수 없습니다"):
            Circuit(3).add_noise(ch, 0)
    gates = Circuit(3)
    gates.h(0)
    gates.cx(0, 1)
    gates.ry(0.7, 2)
    version, n, n_cbits, phase, body, *rest = gates.__getstate__()
    noisy = Circuit.__new__(Circuit)
    noisy.__setstate__((version, n, n_cbits, phase, body + [("noise", kraus, [2, 0]), ("noise", mixture, [1, 2, 0])],
                        *rest))
    assert pickle.loads(pickle.dumps(noisy)).__getstate__() == noisy.__getstate__()
    rho = run(gates, shots=0, backend="density_matrix").density_matrix()
    for ops, targets in ((kraus_ops, [2, 0]), (mixture_ops, [1, 2, 0])):
        big = [_embed(k, targets, 3) for k in ops]
        rho = sum(k @ rho @ k.conj().T for k in big)
    got = run(noisy, shots=0, backend="density_matrix").density_matrix()
    assert np.max(np.abs(got - rho)) < 1e-13
    # Trajectories: seeded runs repeat, also after a trip through pickle.
    noisy_measured = pickle.loads(pickle.dumps(noisy))
    noisy_measured.measure_all()
    first = run(noisy_measured, shots=400, seed=5)
    again = run(pickle.loads(pickle.dumps(noisy_measured)), shots=400, seed=5)
    assert list(again.counts().items()) == list(first.counts().items())
    probs = np.real(np.diag(rho))
    for key, count in first.counts().items():
        p = probs[int(key, 2)]
        assert abs(count / 400 - p) <= 5 * math.sqrt(p * (1 - p) / 400) + 1e-9


@pytest.mark.parametrize(
    "state, message",
    [
        (("noise", ("kraus", 2, [b"\0" * 16]), [0, 1]), "kraus: operator 0 has 1 entries, not 16"),
        (("noise", ("kraus", 2, "x"), [0, 1]), "malformed"),
        (("noise", ("unitary_mixture", 1, [0.5], []), 0), "1 probabilities for 0 unitaries"),
        (("noise", (0, 0.1), [0, 1]), "a 1-qubit noise channel on 2 qubits"),
        (("noise", ("kraus", 2, [b"\0" * 256]), [0, 1]), "the operators do not preserve the trace"),
        (("noise", ("kraus", 2, [_eye_bytes(4)]), [1, 1]), "noise qubit 1 is repeated"),
    ],
)
def test_malformed_channel_states_raise_value_error(state, message):
    with pytest.raises(ValueError, match=message):
        Circuit.__new__(Circuit).__setstate__((1, 2, 0, 0.0, [state]))
