"""GPU backends through run() and the command line, on the real device.

Without a usable GPU adapter these tests skip with the reason; with the
environment variable CI set they fail instead.
"""

import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

from morva_sim import Circuit, NoiseChannel, run

NO_ADAPTER = ("no GPU adapter found (Vulkan / Metal / DX12 ICD 부재 — mesa-vulkan-drivers 같은 software adapter "
              "설치 필요할 수 있음)")
EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def bell():
    c = Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.measure_all()
    return c


# The fixture `gpu` (conftest.py) skips or, under CI, fails without an adapter.
requires_gpu = pytest.mark.usefixtures("gpu")


def random_circuit(n, gates, rng):
    c = Circuit(n)
    one = ["h", "x", "y", "z", "s", "sdg", "t", "tdg", "sx", "sxdg", "id"]
    for _ in range(gates):
        a = int(rng.integers(n))
        b = int((a + 1 + rng.integers(n - 1)) % n) if n > 1 else a
        t = rng.uniform(-np.pi, np.pi, 4)
        kind = int(rng.integers(6 if n > 1 else 3))
        if kind == 0:
            getattr(c, one[int(rng.integers(len(one)))])(a)
        elif kind == 1:
            getattr(c, ["rx", "ry", "rz", "p"][int(rng.integers(4))])(t[0], a)
        elif kind == 2:
            c.u(t[0], t[1], t[2], a)
        elif kind == 3:
            getattr(c, ["cx", "cy", "ch", "cz", "swap"][int(rng.integers(5))])(a, b)
        elif kind == 4:
            getattr(c, ["crx", "cry", "crz", "cp"][int(rng.integers(4))])(t[0], a, b)
        else:
            c.cu(t[0], t[1], t[2], t[3], a, b)
    return c


@requires_gpu
@pytest.mark.parametrize("n", [1, 4, 11])
def test_statevector_agrees_with_cpu(n):
    c = random_circuit(n, 40, np.random.default_rng(n))
    c.global_phase = 0.3
    c.measure_all()
    gpu = run(c, shots=300, seed=4, backend="wgpu")
    cpu = run(c, shots=300, seed=4, precision="f32")
    assert (gpu.backend, gpu.precision) == ("statevector", "f32")
    assert np.allclose(gpu.statevector(), cpu.statevector(), atol=2e-5)
    assert gpu.counts() == cpu.counts()


@requires_gpu
@pytest.mark.parametrize("n", [1, 3, 6])
def test_density_with_noise_agrees_with_cpu(n):
    c = random_circuit(n, 20, np.random.default_rng(10 + n))
    c.add_noise(NoiseChannel.depolarizing(0.2), 0)
    c.add_noise(NoiseChannel.amplitude_damping(0.3), n - 1)
    c.measure(0, 0)
    gpu = run(c, shots=300, seed=4, backend="wgpu_density")
    cpu = run(c, shots=300, seed=4, precision="f32", backend="density_matrix")
    assert (gpu.backend, gpu.precision) == ("density_matrix", "f32")
    assert np.allclose(gpu.density_matrix(), cpu.density_matrix(), atol=2e-5)
    assert gpu.counts() == cpu.counts()


def max_abs_diff(a, b, chunk=1 << 22):
    """Largest componentwise difference, without temporaries the size of a 27-qubit state."""
    assert a.shape == b.shape
    worst = 0.0
    for i in range(0, a.size, chunk):
        d = a[i:i + chunk] - b[i:i + chunk]
        worst = max(worst, float(np.abs(d.real).max()), float(np.abs(d.imag).max()))
    return worst


def wide_circuit(n, noisy):
    """Gates on the top qubits (across the state buffers) and on low ones, few enough for lavapipe."""
    c = Circuit(n)
    c.h(n - 1)
    c.cx(n - 1, 0)
    c.ry(0.7, 1)
    c.cry(1.1, 0, n - 2)
    if noisy:
        c.add_noise(NoiseChannel.bit_flip(0.4), n - 1)
        c.add_noise(NoiseChannel.depolarizing(0.3), 1)
    c.swap(n - 1, 2)
    c.u(0.3, 0.5, 0.7, n - 3)
    c.cp(0.9, n - 3, n - 1)
    c.measure_all()
    return c


# Beyond one storage binding on this device (2^24 amplitudes): the state is
# split over as many buffers as the device needs. Static, and shot by shot
# with noise (one shot: the noise already sends it down the per-shot path); a
# few large runs only, they cost seconds each on lavapipe.
@requires_gpu
@pytest.mark.parametrize("n", [25, 26, 27])
def test_states_beyond_one_binding_agree_with_cpu(n):
    static = wide_circuit(n, noisy=False)
    gpu = run(static, shots=20, seed=3, backend="wgpu")
    cpu = run(static, shots=20, seed=3, precision="f32")
    assert max_abs_diff(gpu.statevector(), cpu.statevector()) < 2e-6
    assert sum(gpu.counts().values()) == 20
    del gpu, cpu
    noisy = wide_circuit(n, noisy=True)
    gpu = run(noisy, shots=1, seed=5, backend="wgpu")
    cpu = run(noisy, shots=1, seed=5, precision="f32")
    assert gpu.counts() == cpu.counts()
    assert max_abs_diff(gpu.statevector(), cpu.statevector()) < 2e-6


# 11 and 12 qubits: the controlled passes (dim^2 invocations) need a 2D dispatch.
@requires_gpu
@pytest.mark.parametrize("n,gates", [(11, 12), (12, 4)])
def test_large_density_agrees_with_cpu(n, gates):
    c = random_circuit(n, gates, np.random.default_rng(40 + n))
    c.cx(n - 1, 0)
    c.crz(0.8, 0, n - 1)
    c.add_noise(NoiseChannel.amplitude_damping(0.3), n - 1)
    c.measure(0, 0)
    gpu = run(c, shots=100, seed=6, backend="wgpu_density")
    cpu = run(c, shots=100, seed=6, precision="f32", backend="density_matrix")
    assert max_abs_diff(gpu.density_matrix().ravel(), cpu.density_matrix().ravel()) < 2e-6


# 13 qubits are 512 MiB of entries. Over the device's storage-binding limit
# the platform's own text comes back with the binding hint; a device whose
# limit is larger just runs it.
@requires_gpu
def test_density_over_the_binding_limit():
    c = Circuit(13)
    c.h(12)
    c.cx(12, 0)
    try:
        result = run(c, shots=0, backend="wgpu_density")
    except ValueError as exc:
        text = str(exc)
        assert text.startswith("GPU error: wgpu density panic: "), text
        assert "Binding size (536870912)" in text, text
        assert "storage buffer binding 한계 초과" in text, text
        assert run(bell(), shots=10, seed=1, backend="wgpu_density").counts().keys() <= {"00", "11"}
    else:
        rho = result.density_matrix()
        assert abs(rho[0, 0] - 0.5) < 1e-6 and abs(rho[-1, -1] - 0.5) < 1e-6


def teleport_like():
    c = Circuit(3)
    c.ry(0.9, 0)
    c.h(1)
    c.cx(1, 2)
    c.cx(0, 1)
    c.h(0)
    c.measure(0, 0)
    c.measure(1, 1)
    fix = Circuit(3)
    fix.x(2)
    c.add_if_else([1], 1, fix)
    c.add_noise(NoiseChannel.bit_flip(0.05), 2)
    c.measure(2, 2)
    return c


@requires_gpu
def test_dynamic_noisy_circuit_follows_the_cpu_trajectories():
    c = teleport_like()
    gpu = run(c, shots=200, seed=12, backend="wgpu")
    cpu = run(c, shots=200, seed=12, precision="f32")
    assert gpu.counts() == cpu.counts()
    assert np.allclose(gpu.statevector(), cpu.statevector(), atol=2e-5)
    assert gpu.counts() == run(c, shots=200, seed=12, backend="wgpu").counts()


@requires_gpu
def test_three_qubit_gates_run_on_both_gpu_backends():
    c = Circuit(3)
    c.h(0)
    c.h(1)
    c.ccx(0, 1, 2)
    c.cswap(2, 0, 1)
    c.measure_all()
    sv = run(c, shots=100, seed=3, backend="wgpu")
    assert np.allclose(sv.statevector(), run(c, shots=100, seed=3, precision="f32").statevector(), atol=2e-6)
    dm = run(c, shots=100, seed=3, backend="wgpu_density")
    cpu = run(c, shots=100, seed=3, precision="f32", backend="density_matrix")
    assert np.allclose(dm.density_matrix(), cpu.density_matrix(), atol=2e-6)
    assert len(c.instructions()) == 5


@requires_gpu
def test_dynamic_circuits_run_on_the_gpu_density_matrix():
    c = teleport_like()
    gpu = run(c, shots=200, seed=12, backend="wgpu_density")
    cpu = run(c, shots=200, seed=12, precision="f32", backend="density_matrix")
    assert gpu.counts() == cpu.counts()
    assert np.allclose(gpu.density_matrix(), cpu.density_matrix(), atol=2e-5)


@requires_gpu
def test_eight_threads_share_the_cached_backends():
    jobs = []
    for i in range(8):
        c = random_circuit(6 + i % 4, 30, np.random.default_rng(100 + i))
        c.measure_all()
        jobs.append((c, "wgpu" if i % 2 == 0 else "wgpu_density", 50 + i))
    expected = [run(c, shots=200, seed=s, backend=b) for c, b, s in jobs]
    start = threading.Barrier(len(jobs))
    results = [None] * len(jobs)
    failures = []

    def work(i):
        c, b, s = jobs[i]
        try:
            start.wait()
            results[i] = [run(c, shots=200, seed=s, backend=b) for _ in range(4)]
        except BaseException as exc:  # noqa: BLE001 - reported below
            failures.append((i, exc))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads)
    assert not failures
    for i, (c, b, _) in enumerate(jobs):
        for r in results[i]:
            assert r.counts() == expected[i].counts()
            if b == "wgpu":
                assert np.array_equal(r.statevector(), expected[i].statevector())
            else:
                assert np.array_equal(r.density_matrix(), expected[i].density_matrix())


def in_subprocess(code, **env):
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd="/",
                          env={**os.environ, **env})
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


NO_ADAPTER_PROBE = """
from morva_sim import Circuit, run
c = Circuit(2); c.h(0); c.cx(0, 1); c.measure_all()
for backend in ("wgpu", "wgpu_density_matrix", "wgpu"):
    try:
        run(c, shots=10, seed=1, backend=backend)
        print("ran")
    except ValueError as exc:
        print(exc)
print(sorted(run(c, shots=10, seed=1).counts()))
"""


# A missing library; and a Vulkan loader without any driver, where Dawn hands
# out its Null backend with status Success (checked once by hand), which must
# count as no adapter rather than run and return garbage.
@pytest.mark.parametrize("env", [{"MORVA_SIM_WEBGPU_LIB": "/nonexistent/libwebgpu_wrapper.so"},
                                 {"VK_ICD_FILENAMES": "/nonexistent/icd.json"}])
def test_no_adapter_and_cpu_still_works(env):
    out = in_subprocess(NO_ADAPTER_PROBE, **env)
    assert out.splitlines() == [NO_ADAPTER] * 3 + ["['00', '11']"]


@requires_gpu
@pytest.mark.parametrize("backend", ["wgpu", "wgpu_statevector", "wgpu_density_matrix", "wgpu_density"])
def test_command_line_accepts_the_gpu_backends(backend):
    proc = subprocess.run([sys.executable, "-m", "morva_sim", str(EXAMPLES / "bell.py"), "--shots", "100",
                           "--seed", "5", "--backend", backend], capture_output=True, text=True, timeout=120,
                          cwd="/")
    assert proc.returncode == 0, proc.stderr
    # The header names the backend that ran, aliases resolved.
    label = "wgpu_density_matrix" if "density" in backend else "wgpu"
    assert f"backend {label}, precision f32, seed 5" in proc.stdout
    keys = {line.split()[0] for line in proc.stdout.splitlines()[2:]}
    assert keys <= {"00", "11"} and keys
