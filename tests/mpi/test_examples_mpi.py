"""Every file of examples/ on mpi_statevector under `mpirun -n 2`, in f64 and
f32: the counts equal the single-process CPU state vector's for the same seed.

The files are found as in tests/python/test_examples.py: every .qasm, and
every .py that binds `circuit` at top level. One launch runs them all.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from morva_sim import run
from morva_sim.__main__ import load_circuit

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from example_files import EXAMPLES, example_files  # noqa: E402

PROCESSES = 2
SHOTS = 1000
SEED = 2026
PRECISIONS = ("f64", "f32")

# Each process runs every example; the first prints one JSON line per run.
PROGRAM = """
import json, os, sys
from pathlib import Path
from morva_sim import run
from morva_sim.__main__ import load_circuit
shots, seed = int(sys.argv[1]), int(sys.argv[2])
first = os.environ["OMPI_COMM_WORLD_RANK"] == "0"
for path in sys.argv[3:]:
    circuit = load_circuit(Path(path))
    for precision in ("f64", "f32"):
        try:
            out = {"counts": run(circuit, shots, seed, precision, "mpi_statevector").counts()}
        except ValueError as exc:
            out = {"refused": str(exc)}
        if first:
            print(json.dumps({"file": Path(path).name, "precision": precision, **out}), flush=True)
"""


@pytest.fixture(scope="module")
def launched(tmp_path_factory):
    program = tmp_path_factory.mktemp("examples") / "run_examples.py"
    program.write_text(PROGRAM, encoding="utf-8")
    flags = ["--oversubscribe"] + (["--allow-run-as-root"] if os.geteuid() == 0 else [])
    files = [str(EXAMPLES / name) for name in example_files()]
    proc = subprocess.run(["mpirun", *flags, "-n", str(PROCESSES), sys.executable, str(program), str(SHOTS),
                           str(SEED), *files], capture_output=True, text=True, timeout=300, cwd="/")
    assert proc.returncode == 0, proc.stderr
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    return {(line["file"], line["precision"]): line for line in lines}


@pytest.mark.parametrize("precision", PRECISIONS)
@pytest.mark.parametrize("example", example_files())
def test_example_counts_equal_one_process(launched, example, precision):
    got = launched[(example, precision)]
    circuit = load_circuit(EXAMPLES / example)
    want = run(circuit, SHOTS, SEED, precision, "statevector").counts()
    assert got.get("counts") == want, got
    assert sum(want.values()) == SHOTS
