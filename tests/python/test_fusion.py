"""run(..., fusion=...): the option, the result's `fused`, and what fusion may change."""

import json
import pickle
import subprocess
import sys

import numpy as np
import pytest

from morva_sim import Circuit, NoiseChannel, SimulationResult, run
from morva_sim.lumo_python import _run_with_progress


def layered(n, layers=3, measure=True):
    c = Circuit(n)
    for layer in range(layers):
        for q in range(n):
            c.rx(0.1 + 0.01 * layer, q)
            c.rz(0.2 + 0.01 * q, q)
        for q in range(n - 1):
            c.cx(q, q + 1)
    if measure:
        c.measure_all()
    return c


@pytest.mark.parametrize(
    "n, kwargs, fused",
    [
        (3, {}, False),  # auto: below 14 qubits
        (14, {}, True),  # auto: from 14 qubits
        (14, {"fusion": "auto"}, True),
        (3, {"fusion": True}, True),
        (14, {"fusion": False}, False),
        (3, {"fusion": True, "backend": "density_matrix"}, False),  # never fuses
    ],
)
def test_fusion_option_and_result_flag(n, kwargs, fused):
    r = run(layered(n), shots=10, seed=1, **kwargs)
    assert r.fused is fused
    assert r.without_state().fused is fused
    assert pickle.loads(pickle.dumps(r)).fused is fused


def test_fused_state_differs_from_gate_by_gate_by_rounding_only():
    c = layered(14, measure=False)
    plain = run(c, 0, 5, fusion=False).statevector()
    for fusion in (True, "auto"):
        fused = run(c, 0, 5, fusion=fusion).statevector()
        assert np.max(np.abs(fused - plain)) <= 1e-13
    # Same settings, same bits.
    assert run(c, 0, 5, fusion=True).statevector().tobytes() == run(c, 0, 5).statevector().tobytes()


def test_a_progress_meter_changes_no_fused_bit():
    # Long enough for the metered run to hand its gates over in several pieces.
    rng = np.random.default_rng(3)
    c = Circuit(14)
    for _ in range(9000):
        a, b = (int(q) for q in rng.choice(14, 2, replace=False))
        kind = int(rng.integers(4))
        if kind == 0:
            c.rx(float(rng.uniform(-3, 3)), a)
        elif kind == 1:
            c.t(a)
        elif kind == 2:
            c.h(a)
        else:
            c.cx(a, b)
    calls = []
    metered = _run_with_progress(c, 0, 2, fusion=True, progress=lambda done, total: calls.append(done))
    plain = run(c, 0, 2, fusion=True)
    assert calls and metered.fused and plain.fused
    assert metered.statevector().tobytes() == plain.statevector().tobytes()


def test_per_shot_runs_fuse_their_gate_stretches():
    # Noise puts the run shot by shot; the gates between channels are fused.
    c = layered(14, layers=2, measure=False)
    c.add_noise(NoiseChannel.depolarizing(0.2), 3)
    for q in range(14):
        c.h(q)
        c.t(q)
    c.measure_all()
    fused, plain = run(c, 20, 9), run(c, 20, 9, fusion=False)
    assert fused.fused and not plain.fused
    assert np.max(np.abs(fused.statevector() - plain.statevector())) <= 1e-13


@pytest.mark.parametrize("value, error", [("on", ValueError), ("yes", ValueError), (1, TypeError), (1.0, TypeError),
                                          (None, TypeError)])
def test_bad_fusion_values_are_refused(value, error):
    with pytest.raises(error, match="fusion"):
        run(layered(2), 10, 1, fusion=value)


def test_results_pickled_before_fusion_read_as_unfused():
    state = run(layered(2), 10, 1, fusion=True).__getstate__()
    assert len(state) == 10 and state[8] is True
    old = SimulationResult.__new__(SimulationResult)
    old.__setstate__(state[:8])
    assert old.fused is False and old.metadata == {"fused": False}
    assert old.counts() == run(layered(2), 10, 1, fusion=True).counts()


def test_cli_fusion_flag(tmp_path):
    f = tmp_path / "c.py"
    f.write_text("from morva_sim import Circuit\ncircuit = Circuit(2)\ncircuit.h(0)\ncircuit.t(0)\ncircuit.measure_all()\n")
    for flag, fused in (("on", True), ("off", False), ("auto", False)):
        proc = subprocess.run([sys.executable, "-m", "morva_sim", str(f), "--fusion", flag, "--format", "json",
                               "--seed", "1"], capture_output=True, text=True, timeout=120, cwd="/")
        assert proc.returncode == 0, proc.stderr
        assert json.loads(proc.stdout)["fused"] is fused
    proc = subprocess.run([sys.executable, "-m", "morva_sim", str(f), "--fusion", "maybe"], capture_output=True,
                          text=True, timeout=120, cwd="/")
    assert proc.returncode == 2
