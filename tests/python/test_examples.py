"""Every file of examples/ on every single-process backend, against the CPU.

The files are found, not listed: every .qasm, and every .py that binds
`circuit` at top level (the command line's convention, loaded by its loader).
Where the run's generator is specified to give the same outcomes (the GPU state
vector and the CPU f32 state vector, shot by shot), counts must be equal; else
they must pass a two-sample chi-square bound. The seed is fixed, so every case
is deterministic. The distributed backend's part is in tests/mpi.
"""

import math
import sys
from functools import cache
from pathlib import Path

import pytest

from morva_sim import run
from morva_sim.__main__ import load_circuit

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from example_files import EXAMPLES, example_files  # noqa: E402

SHOTS = 1000
SEED = 2026

# name: (backend, precision)
BACKENDS = {
    "statevector-f64": ("statevector", "f64"),
    "statevector-f32": ("statevector", "f32"),
    "density_matrix-f64": ("density_matrix", "f64"),
    "density_matrix-f32": ("density_matrix", "f32"),
    "wgpu": ("wgpu", "f32"),
    "wgpu_density_matrix": ("wgpu_density_matrix", "f32"),
}


def cases():
    for example in example_files():
        for name in BACKENDS:
            yield pytest.param(example, name, id=f"{example}-{name}")


@cache
def circuit(example):
    return load_circuit(EXAMPLES / example)


@cache
def counts(example, name):
    backend, precision = BACKENDS[name]
    return run(circuit(example), SHOTS, SEED, precision, backend).counts()


def tags(entries) -> set[str]:
    """Instruction kinds at any depth, from the pickled state (which keeps control-flow bodies)."""
    found = set()
    for entry in entries:
        if isinstance(entry, tuple) and entry and isinstance(entry[0], str):
            found.add(entry[0])
        if isinstance(entry, (tuple, list)):
            found |= tags(entry)
    return found


def runs_per_shot(example) -> bool:
    c = circuit(example)
    return c.has_dynamic() or "noise" in tags(c.__getstate__()[4])


def chi_square_limit(df: int) -> float:
    # Upper 1e-4 point of chi-square with df degrees (Wilson-Hilferty; slightly above the exact one).
    z = 3.719
    return df * (1 - 2 / (9 * df) + z * math.sqrt(2 / (9 * df))) ** 3


def assert_same_distribution(got, want):
    keys = set(got) | set(want)
    stat = sum((got.get(k, 0) - want.get(k, 0)) ** 2 / (got.get(k, 0) + want.get(k, 0)) for k in keys)
    df = len(keys) - 1
    assert stat == 0 or stat <= chi_square_limit(df), f"chi-square {stat:.1f} over {df} degrees: {got} vs {want}"


def test_examples_are_found():
    found = example_files()
    assert {"bell.py", "rus.qasm", "teleport.qasm"} <= set(found)
    assert "fingerprint.py" not in found  # a script that builds its circuit in a function


@pytest.mark.parametrize("example, name", cases())
def test_example_runs_like_the_cpu(request, example, name):
    backend, precision = BACKENDS[name]
    if backend.startswith("wgpu"):
        request.getfixturevalue("gpu")
    got = counts(example, name)
    assert sum(got.values()) == SHOTS, got
    # Seeded runs repeat bit for bit.
    assert run(circuit(example), SHOTS, SEED, precision, backend).counts() == got
    want = counts(example, "statevector-f64")
    if backend == "wgpu" and runs_per_shot(example):
        assert got == counts(example, "statevector-f32")
    elif name != "statevector-f64":
        assert_same_distribution(got, want)
