"""Fixtures shared by the Python tests."""

import os

import pytest

from morva_sim import Circuit, run


@pytest.fixture(scope="session")
def gpu():
    """The GPU backends' platform: without a usable adapter the tests that ask
    for it skip with the reason; with the environment variable CI set they fail."""
    c = Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.measure_all()
    try:
        run(c, shots=1, seed=0, backend="wgpu")
    except ValueError as exc:
        if os.environ.get("CI"):
            pytest.fail(f"CI needs a GPU adapter: {exc}")
        pytest.skip(f"no usable GPU adapter: {exc}")
