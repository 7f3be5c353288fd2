"""The command line: python -m morva_sim FILE [options]."""

import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

BELL_QASM = """OPENQASM 2.0;
include "qelib1.inc";
qreg q[2];
creg c[2];
h q[0];
cx q[0], q[1];
measure q -> c;
"""


DIRECTORY = object()  # the path is made a directory


def cli(*args, cwd="/"):
    proc = subprocess.run([sys.executable, "-m", "morva_sim", *map(str, args)], capture_output=True, text=True,
                          timeout=120, cwd=cwd)
    return proc.returncode, proc.stdout, proc.stderr


def table(stdout):
    rows = [line.split() for line in stdout.splitlines()[2:]]
    return {row[0]: int(row[1]) for row in rows}


@pytest.mark.parametrize(
    "example, outcomes",
    [("bell.py", {"00", "11"}), ("ghz.py", {"00000", "11111"}), ("teleport.py", {"000", "001", "010", "011"})],
)
def test_examples_print_a_sorted_counts_table(example, outcomes):
    rc, out, err = cli(EXAMPLES / example, "--shots", 1000, "--seed", 7)
    assert rc == 0, err
    lines = out.splitlines()
    assert lines[0].startswith(f"{example}: ") and "1000 shots" in lines[0] and "seed 7" in lines[0]
    assert lines[1].split() == ["outcome", "count", "share"]
    counts = table(out)
    assert set(counts) == outcomes and sum(counts.values()) == 1000
    assert list(counts) == sorted(counts)
    assert all(line.rstrip().endswith("#") for line in lines[2:])


def test_qasm_and_python_files_of_one_circuit_agree(tmp_path):
    qasm = tmp_path / "bell.qasm"
    qasm.write_text(BELL_QASM, encoding="utf-8")
    options = ["--shots", 500, "--seed", 3, "--backend", "density_matrix", "--precision", "f32"]
    rc_q, out_q, err_q = cli(qasm, *options)
    rc_p, out_p, err_p = cli(EXAMPLES / "bell.py", *options)
    assert rc_q == rc_p == 0, err_q + err_p
    assert "backend density_matrix, precision f32" in out_q
    assert table(out_q) == table(out_p)


NOTHING = "the circuit measures nothing (add measure or measure_all)"


@pytest.mark.parametrize(
    "body, shots, message",
    [
        ("circuit.h(0)\n", 10, f"no counts: {NOTHING}"),
        ("circuit.h(0)\n", 0, f"no counts: shots is 0, and {NOTHING}"),
        ("circuit.measure_all()\n", 0, "no counts: shots is 0"),
        # measured only inside a loop that never runs: not the same as measuring nothing
        ("body = Circuit(1)\nbody.measure(0, 0)\ncircuit.add_for_loop(0, body)\n", 0, "no counts: shots is 0"),
    ],
)
def test_no_counts_says_why(tmp_path, body, shots, message):
    f = tmp_path / "plain.py"
    f.write_text("from morva_sim import Circuit\ncircuit = Circuit(1)\n" + body, encoding="utf-8")
    rc, out, err = cli(f, "--shots", shots)
    assert rc == 0, err
    assert out.splitlines()[1] == message


def test_measurements_inside_control_flow_count_as_measuring():
    from morva_sim import Circuit
    from morva_sim.__main__ import measures_anything

    assert measures_anything(Circuit.from_qasm((EXAMPLES / "rus.qasm").read_text()))
    outer, inner = Circuit(1), Circuit(1)
    inner.measure(0, 0)
    outer.add_for_loop(2, inner)
    nested = Circuit(1)
    nested.add_if_else([0], 1, outer, None)
    assert measures_anything(nested)
    plain = Circuit(1)
    plain.add_for_loop(2, Circuit(1))
    plain.reset(0)
    assert not measures_anything(plain)


@pytest.mark.parametrize(
    "given, named",
    [("cpu", "statevector"), ("density", "density_matrix"), ("density_matrix", "density_matrix")],
)
def test_header_and_json_name_the_backend_that_ran(given, named):
    import json

    rc, out, err = cli(EXAMPLES / "bell.py", "--shots", 10, "--seed", 1, "--backend", given)
    assert rc == 0, err
    assert f", backend {named}, precision f64," in out.splitlines()[0]
    rc, out, err = cli(EXAMPLES / "bell.py", "--shots", 10, "--seed", 1, "--backend", given, "--format", "json")
    assert rc == 0 and json.loads(out)["backend"] == named


@pytest.mark.parametrize(
    "given, named",
    [("wgpu", "wgpu"), ("wgpu_statevector", "wgpu"), ("wgpu_density", "wgpu_density_matrix")],
)
def test_gpu_runs_are_named_as_the_gpu(gpu, given, named):
    import json

    rc, out, err = cli(EXAMPLES / "bell.py", "--shots", 10, "--seed", 1, "--backend", given, "--format", "json")
    assert rc == 0, err
    got = json.loads(out)
    assert (got["backend"], got["precision"]) == (named, "f32")


@pytest.mark.parametrize(
    "name, content, options, rc, message",
    [
        ("missing.qasm", None, [], 1, "no such file"),
        ("missing", None, [], 1, "no such file"),
        ("folder.qasm", DIRECTORY, [], 1, "is a directory"),
        ("latin1.qasm", b"OPENQASM 2.0;\n// \xe9\n", [], 1, "cannot read"),
        ("notes.txt", "h q[0];", [], 1, "unsupported file type"),
        ("broken.qasm", "OPENQASM 2.0;\nqreg q[1];\nfoo q[0];\n", [], 1, "broken.qasm: "),
        ("nothing.py", "x = 1\n", [], 1, "must bind a morva_sim.Circuit to the name `circuit`"),
        ("raises.py", "raise RuntimeError('boom')\n", [], 1, "RuntimeError: boom"),
        ("bell.qasm", BELL_QASM, ["--backend", "CPU"], 1, "backend 는 "),
        ("bell.qasm", BELL_QASM, ["--precision", "f16"], 1, "precision 은 "),
        ("bell.qasm", BELL_QASM, ["--shots", "-3"], 2, "must not be negative"),
        ("bell.qasm", BELL_QASM, ["--seed", "x"], 2, "not an integer"),
        ("bell.qasm", BELL_QASM, ["--seed", str(2**64)], 2, "must be below 2^64"),
        ("zero.py", "from morva_sim import Circuit\ncircuit = Circuit(0)\n", [], 3, "internal fault: "),
        ("huge.py", "from morva_sim import Circuit\ncircuit = Circuit(70)\ncircuit.h(0)\n", [], 1, "too large"),
        ("huge.qasm", "OPENQASM 2.0;\nqreg q[70];\nh q[0];\n", [], 1, "too large"),
    ],
)
def test_refusals_are_one_line_without_traceback(tmp_path, name, content, options, rc, message):
    f = tmp_path / name
    if content is DIRECTORY:
        f.mkdir()
    elif isinstance(content, bytes):
        f.write_bytes(content)
    elif content is not None:
        f.write_text(content, encoding="utf-8")
    got_rc, out, err = cli(f, *options)
    assert got_rc == rc
    assert message in err
    assert "Traceback" not in err and out == ""


def test_help_documents_the_python_file_convention():
    rc, out, _ = cli("--help")
    assert rc == 0
    assert "`circuit`" in out and "--shots" in out and "--backend" in out


def test_memory_refusal_of_the_importer_is_one_line(tmp_path, monkeypatch, capsys):
    from morva_sim import __main__ as cli_main

    class Exhausted:
        @staticmethod
        def from_qasm(text):
            raise MemoryError()

    f = tmp_path / "big.qasm"
    f.write_text(BELL_QASM, encoding="utf-8")
    monkeypatch.setattr(cli_main, "Circuit", Exhausted)
    assert cli_main.main([str(f)]) == 1
    assert capsys.readouterr().err == f"error: {f}: MemoryError\n"


def test_integer_options_read_decimal_with_leading_zeros():
    plain = cli(EXAMPLES / "bell.py", "--shots", 100, "--seed", 7)
    padded = cli(EXAMPLES / "bell.py", "--shots", "0100", "--seed", "007")
    assert plain[0] == padded[0] == 0
    assert plain[1] == padded[1]


# ---- progress, JSON and plots ----

# Long enough per shot (a reset makes it run shot by shot) that many shots take minutes.
LONG_PY = """from morva_sim import Circuit
circuit = Circuit(14)
for layer in range(200):
    for q in range(14):
        circuit.ry(0.1 * (q + layer), q)
    for q in range(0, 13, 2):
        circuit.cx(q, q + 1)
    circuit.reset(layer % 14)
circuit.measure(0, 0)
"""


def test_progress_shows_on_a_terminal_and_ctrl_c_stops_the_run(tmp_path):
    import os
    import pty
    import select
    import signal
    import time

    long_py = tmp_path / "long.py"
    long_py.write_text(LONG_PY, encoding="utf-8")
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "morva_sim", str(long_py), "--shots", "100000", "--seed", "1"],
                            stdout=subprocess.PIPE, stderr=slave, cwd="/")
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + 60
    try:
        while seen.count(b"operations") < 2 and time.monotonic() < deadline:
            if select.select([master], [], [], 0.5)[0]:
                seen += os.read(master, 4096)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
        while select.select([master], [], [], 0.2)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)
    text = seen.decode()
    assert "\rlong.py: " in text and " operations (" in text and "%), " in text, text
    # The last redraw is wiped before anything else is written.
    assert text.endswith("interrupted\r\n"), text
    assert "\r\x1b[K" in text
    assert proc.returncode == 130 and out == b""


def test_piped_stderr_shows_no_progress(tmp_path):
    long_py = tmp_path / "long.py"
    long_py.write_text(LONG_PY, encoding="utf-8")
    rc, out, err = cli(long_py, "--shots", 1, "--seed", 1)
    assert rc == 0 and err == ""
    assert sum(table(out).values()) == 1


def test_json_counts_equal_run(tmp_path):
    import json

    from morva_sim import Circuit, run

    qasm = tmp_path / "bell.qasm"
    qasm.write_text(BELL_QASM, encoding="utf-8")
    rc, out, err = cli(qasm, "--shots", 300, "--seed", 42, "--format", "json", "--precision", "f32")
    assert rc == 0, err
    got = json.loads(out)
    want = run(Circuit.from_qasm(BELL_QASM), 300, 42, "f32")
    assert got == {"counts": want.counts(), "shots": 300, "seed": 42, "backend": "statevector",
                   "precision": "f32", "qubits": 2, "fused": False}
    rc, out, err = cli(EXAMPLES / "bell.py", "--shots", 0, "--format", "json")
    assert rc == 0 and json.loads(out) == {"counts": {}, "shots": 0, "seed": None, "backend": "statevector",
                                           "precision": "f64", "qubits": 2, "fused": False}


def test_plot_writes_a_bar_chart(tmp_path):
    import matplotlib.image

    png = tmp_path / "counts.png"
    rc, out, err = cli(EXAMPLES / "ghz.py", "--shots", 100, "--seed", 1, "--plot", png)
    assert rc == 0, err
    assert set(table(out)) == {"00000", "11111"}
    assert matplotlib.image.imread(png).shape[:2] == (450, 800)
    rc, out, err = cli(EXAMPLES / "ghz.py", "--plot", tmp_path / "missing" / "counts.png")
    assert rc == 1 and out == "" and err.startswith("error: ") and "cannot write the plot" in err
    assert len(err.splitlines()) == 1


def test_plot_without_matplotlib_is_one_line(tmp_path):
    code = ("import sys; sys.modules['matplotlib'] = None; from morva_sim.__main__ import main; "
            f"sys.exit(main([{str(EXAMPLES / 'bell.py')!r}, '--plot', {str(tmp_path / 'x.png')!r}]))")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd="/")
    assert proc.returncode == 1 and proc.stdout == ""
    assert proc.stderr == ("error: --plot needs matplotlib, which is not installed "
                           "(Debian: apt-get install python3-matplotlib)\n")
    assert not (tmp_path / "x.png").exists()


def test_the_progress_route_runs_like_run():
    from morva_sim import Circuit, run
    from morva_sim.lumo_python import _run_with_progress

    c = Circuit(3)
    for k in range(40):
        c.ry(0.1 * k, k % 3)
        c.reset((k + 1) % 3)
    c.measure(0, 0)
    calls = []
    got = _run_with_progress(c, 5, 9, "f64", "statevector", lambda done, total: calls.append((done, total)))
    want = run(c, 5, 9)
    assert got.counts() == want.counts()
    assert (got.statevector() == want.statevector()).all()
    assert calls and calls[-1] == (5 * 81, 5 * 81)
    assert _run_with_progress(c, 5, 9).counts() == want.counts()
    with pytest.raises(TypeError, match="^argument 'progress': 'int' object cannot be converted to 'callable'$"):
        _run_with_progress(c, 5, 9, progress=3)

    def stop(done, total):
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        _run_with_progress(c, 5, 9, progress=stop)
    assert run(c, 5, 9).counts() == want.counts()  # the circuit is still usable
