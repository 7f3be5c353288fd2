"""NoiseChannel constructors and representations; SimulationResult arrays."""

import numpy as np
import pytest

from morva_sim import Circuit, NoiseChannel, run


@pytest.mark.parametrize(
    "make, arg, text",
    [
        (NoiseChannel.bit_flip, 0, "NoiseChannel.bit_flip(p=0)"),
        (NoiseChannel.bit_flip, 1, "NoiseChannel.bit_flip(p=1)"),
        (NoiseChannel.bit_flip, -0.0, "NoiseChannel.bit_flip(p=-0)"),
        (NoiseChannel.phase_flip, 0.05, "NoiseChannel.phase_flip(p=0.05)"),
        (NoiseChannel.depolarizing, 0.1, "NoiseChannel.depolarizing(p=0.1)"),
        (NoiseChannel.depolarizing, 1e-7, "NoiseChannel.depolarizing(p=0.0000001)"),
        (NoiseChannel.amplitude_damping, 0.25, "NoiseChannel.amplitude_damping(gamma=0.25)"),
        (NoiseChannel.amplitude_damping, True, "NoiseChannel.amplitude_damping(gamma=1)"),
    ],
)
def test_accepted_channels_and_their_representation(make, arg, text):
    assert repr(make(arg)) == text


@pytest.mark.parametrize(
    "make, arg, exc, message",
    [
        (NoiseChannel.bit_flip, 1.5, ValueError, "bit_flip: p must be in [0, 1], got 1.5"),
        (NoiseChannel.phase_flip, -0.1, ValueError, "phase_flip: p must be in [0, 1], got -0.1"),
        (NoiseChannel.depolarizing, float("inf"), ValueError, "depolarizing: p must be in [0, 1], got inf"),
        (NoiseChannel.amplitude_damping, 2, ValueError, "amplitude_damping: gamma must be in [0, 1], got 2"),
        (NoiseChannel.bit_flip, float("nan"), ValueError, "bit_flip: p must be in [0, 1], got NaN"),
        (NoiseChannel.bit_flip, "0.1", TypeError, "argument 'p': must be real number, not str"),
        (NoiseChannel.amplitude_damping, None, TypeError, "argument 'gamma': must be real number, not NoneType"),
        (NoiseChannel.bit_flip, 10**400, OverflowError, "int too large to convert to float"),
    ],
)
def test_refused_channels(make, arg, exc, message):
    with pytest.raises(exc) as info:
        make(arg)
    assert str(info.value) == message


def test_channel_arguments_bind_by_keyword():
    assert repr(NoiseChannel.phase_flip(p=0.5)) == "NoiseChannel.phase_flip(p=0.5)"
    with pytest.raises(TypeError, match="unexpected keyword argument 'gamma'"):
        NoiseChannel.bit_flip(gamma=0.5)


def bell(n_extra=0):
    c = Circuit(2 + n_extra)
    c.h(0)
    c.cx(0, 1)
    c.rx(0.3, 1)
    c.measure_all()
    return c


# backend, precision -> (result backend, result precision, statevector dtype, probabilities dtype, density dtype)
CPU_CASES = [
    ("statevector", "f64", "statevector", "f64", np.complex128, np.float64, None),
    ("statevector", "f32", "statevector", "f32", np.complex64, np.float32, None),
    ("density_matrix", "f64", "density_matrix", "f64", None, np.float64, np.complex128),
    ("density_matrix", "f32", "density_matrix", "f32", None, np.float64, np.complex64),
]


@pytest.mark.parametrize("backend, precision, label, plabel, sv_dtype, p_dtype, dm_dtype", CPU_CASES)
def test_result_types_and_shapes(backend, precision, label, plabel, sv_dtype, p_dtype, dm_dtype):
    n = 3
    result = run(bell(1), shots=100, seed=5, precision=precision, backend=backend)
    assert result.backend == label and result.precision == plabel
    counts = result.counts()
    assert sum(counts.values()) == 100 and all(len(k) == n for k in counts)
    probs = result.probabilities()
    assert probs.dtype == p_dtype and probs.shape == (2**n,)
    if sv_dtype is not None:
        sv = result.statevector()
        assert sv.dtype == sv_dtype and sv.shape == (2**n,)
        # |a|^2 in the result's own precision, bit for bit
        assert np.array_equal(probs, sv.real * sv.real + sv.imag * sv.imag)
        with pytest.raises(ValueError) as info:
            result.density_matrix()
        assert str(info.value) == ("density_matrix(): statevector backend 결과입니다. statevector() 를 사용하거나 "
                                   "backend='density_matrix' 로 실행하세요")
    else:
        rho = result.density_matrix()
        assert rho.dtype == dm_dtype and rho.shape == (2**n, 2**n)
        assert np.allclose(rho, rho.conj().T)
        # the diagonal widened exactly to 64 bits, negatives raised to 0
        assert np.array_equal(probs, np.maximum(np.real(np.diag(rho)).astype(np.float64), 0.0))
        with pytest.raises(ValueError) as info:
            result.statevector()
        assert str(info.value) == "statevector(): density backend 결과입니다. density_matrix() 를 사용하세요"
    # the failed calls left the result usable
    assert result.counts() == counts


@pytest.mark.parametrize("backend", ["statevector", "density_matrix"])
@pytest.mark.parametrize("precision", ["f64", "f32"])
def test_returned_arrays_are_fresh_independent_copies(backend, precision):
    result = run(bell(), shots=10, seed=1, precision=precision, backend=backend)
    getter = result.statevector if backend == "statevector" else result.density_matrix
    for method in (getter, result.probabilities):
        first = method()
        keep = first.copy()
        assert first.flags.c_contiguous and first.flags.writeable and first.dtype.isnative
        assert first.base is not None  # owned through a base object
        first[...] = 7
        second = method()
        assert second is not first and not np.shares_memory(first, second)
        assert np.array_equal(second, keep)
    del result  # arrays outlive their result
    assert np.isfinite(first).all()


def test_state_is_not_collapsed_and_probabilities_sum_to_the_norm():
    c = Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.measure_all()
    result = run(c, shots=1000, seed=7)
    assert set(result.counts()) == {"00", "11"}
    k = 0.7071067811865476
    assert np.array_equal(result.statevector(), np.array([k, 0, 0, k], dtype=np.complex128))
    sv = result.statevector()
    assert result.probabilities().sum() == pytest.approx(np.vdot(sv, sv).real, abs=1e-15)


def test_unmeasured_circuit_gives_empty_counts():
    c = Circuit(1)
    c.h(0)
    assert run(c, seed=1).counts() == {}
    assert run(bell(), shots=0, seed=1).counts() == {}


# Asked for by tests that use the fixture `gpu` (conftest.py): skipped without
# an adapter, failed under CI.
def gpu_result(backend, seed=3):
    return run(bell(), shots=50, seed=seed, precision="f64", backend=backend)


@pytest.mark.parametrize(
    "backend, label, getter, dtype",
    [("wgpu", "statevector", "statevector", np.complex64),
     ("wgpu_density_matrix", "density_matrix", "density_matrix", np.complex64)],
)
@pytest.mark.usefixtures("gpu")
def test_gpu_results_are_32_bit_whatever_was_asked(backend, label, getter, dtype):
    result = gpu_result(backend)
    assert result.backend == label and result.precision == "f32"
    assert getattr(result, getter)().dtype == dtype
    expected_probs = np.float32 if label == "statevector" else np.float64
    assert result.probabilities().dtype == expected_probs


@pytest.mark.parametrize("alias, canonical", [("wgpu", "wgpu_statevector"), ("wgpu_density", "wgpu_density_matrix")])
@pytest.mark.usefixtures("gpu")
def test_gpu_aliases(alias, canonical):
    a, b = gpu_result(alias, seed=8), gpu_result(canonical, seed=8)
    assert a.counts() == b.counts()
    assert np.array_equal(a.probabilities(), b.probabilities())
