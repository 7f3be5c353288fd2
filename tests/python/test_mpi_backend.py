"""The "mpi_statevector" backend outside an MPI launch, the refusals of the
backends that stay single-process, and local_statevector on ordinary results.
The runs under mpirun are in tests/mpi."""

import os

import numpy as np
import pytest

from morva_sim import Circuit, run


def bell():
    c = Circuit(2)
    c.h(0)
    c.cx(0, 1)
    c.measure_all()
    return c


def test_without_a_launcher_the_backend_is_refused_and_nothing_changes(monkeypatch):
    for name in ("OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_SIZE", "PMI_RANK"):
        monkeypatch.delenv(name, raising=False)
    c = bell()
    before = c.instructions()
    with pytest.raises(ValueError) as err:
        run(c, 10, 1, backend="mpi_statevector")
    text = str(err.value)
    # Either the module was built without MPI or the process was not launched by mpirun.
    assert text.startswith("mpi_statevector: ")
    assert "mpirun" in text or "MPI" in text
    assert c.instructions() == before
    assert run(c, 10, 1).counts() == run(c, 10, 1, backend="cpu").counts()


@pytest.mark.parametrize("single", ["density_matrix", "density", "wgpu", "wgpu_statevector",
                                    "wgpu_density_matrix", "wgpu_density", "cuda"])
def test_single_process_backends_asked_for_over_mpi_are_refused_by_name(single):
    with pytest.raises(ValueError) as err:
        run(bell(), 10, 1, backend="mpi_" + single)
    assert str(err.value) == (f'backend "mpi_{single}": "{single}" 백엔드는 단일 프로세스 전용입니다. '
                              "MPI 분산 실행은 'mpi_statevector' 만 지원합니다")


@pytest.mark.parametrize("text", ["mpi", "mpi_", "mpi_cpu", "MPI_statevector", "mpi_statevector "])
def test_other_mpi_spellings_are_unknown_backends(text):
    with pytest.raises(ValueError, match="backend 는 'statevector'"):
        run(bell(), 10, 1, backend=text)


@pytest.mark.parametrize("precision, dtype", [("f64", np.complex128), ("f32", np.complex64)])
def test_local_statevector_of_a_single_process_result_is_the_whole_state(precision, dtype):
    r = run(bell(), 10, 1, precision)
    local, offset = r.local_statevector()
    assert offset == 0 and local.dtype == dtype
    assert local.tobytes() == r.statevector().tobytes()
    local[0] = 5  # a copy: the result keeps its state
    assert r.statevector()[0] != 5


def test_local_statevector_of_a_density_result_is_refused():
    with pytest.raises(ValueError, match="local_statevector\\(\\): density backend"):
        run(bell(), 10, 1, backend="density_matrix").local_statevector()
