"""The distributed backend through real mpirun launches: the command line,
refusals that every process reports alike, and a process that dies.

Each launch runs under a time limit, so a hang fails the test instead of the
whole run. The interpreter is the one running pytest; the package must be
installed (run from outside the source tree).
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap

import pytest

LAUNCH_TIMEOUT = 60


def mpirun(n: int, *args: str, timeout: float = LAUNCH_TIMEOUT) -> subprocess.CompletedProcess[str]:
    flags = ["--oversubscribe"]
    if os.geteuid() == 0:
        flags.append("--allow-run-as-root")
    return subprocess.run(["mpirun", *flags, "-n", str(n), sys.executable, *args], capture_output=True,
                          text=True, timeout=timeout, cwd="/")


def script(tmp_path, body: str) -> str:
    path = tmp_path / "prog.py"
    path.write_text("import os, sys\nfrom morva_sim import Circuit, run\n"
                    "rank = int(os.environ['OMPI_COMM_WORLD_RANK'])\n" + textwrap.dedent(body))
    return str(path)


GHZ = """OPENQASM 2.0;
include "qelib1.inc";
qreg q[6];
creg c[6];
h q[0];
cx q[0], q[5];
rx(0.3) q[5];
cx q[5], q[1];
swap q[4], q[1];
ccx q[5], q[4], q[2];
measure q -> c;
"""


def test_command_line_prints_the_single_process_table_once(tmp_path):
    path = tmp_path / "ghz.qasm"
    path.write_text(GHZ)
    args = ["-m", "morva_sim", str(path), "--seed", "5", "--shots", "700"]
    single = subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=LAUNCH_TIMEOUT, cwd="/")
    assert single.returncode == 0, single.stderr
    for n in (2, 4):
        launch = mpirun(n, *args, "--backend", "mpi_statevector")
        assert launch.returncode == 0, launch.stderr
        # the header names the backend that ran; the rest is the same
        assert launch.stdout == single.stdout.replace(", backend statevector,", ", backend mpi_statevector,", 1)


@pytest.mark.parametrize(
    "n, qubits, message",
    [
        (3, 5, "mpi_statevector: 프로세스 수 3 는 2의 거듭제곱 (1, 2, 4, 8, ...) 이어야 합니다"),
    ],
)
def test_refused_launches_fail_alike_on_every_process(tmp_path, n, qubits, message):
    prog = script(tmp_path, f"""
        c = Circuit({qubits})
        c.h(0)
        c.measure_all()
        try:
            run(c, 10, 1, backend="mpi_statevector")
        except ValueError as e:
            print(f"refused: {{e}}", flush=True)
        # the refusal leaves the process usable for other backends
        print(f"single: {{sum(run(c, 10, 1).counts().values())}}", flush=True)
    """)
    launch = mpirun(n, prog)
    assert launch.returncode == 0, launch.stderr
    assert launch.stdout.count("refused: " + message) == n
    assert launch.stdout.count("single: 10") == n


def test_processes_know_their_rank_and_the_world_size_and_for_bodies_are_counted(tmp_path):
    # the rank from the module, not from the launcher's environment; and a for
    # body's measurement (bit 2, named nowhere else) reaches every process's counts
    prog = script(tmp_path, """
        from morva_sim import mpi_rank, mpi_size
        body = Circuit(4)
        body.x(3)
        body.measure(3, 2)
        c = Circuit(4)
        c.h(0)
        c.add_for_loop(3, body)
        c.measure(0, 0)
        r = run(c, 64, seed=7, backend="mpi_statevector")
        single = run(c, 64, seed=7)
        # One file a process: mpirun may interleave the processes' output within a line.
        with open(os.path.join(os.path.dirname(__file__), f"rank{rank}.txt"), "w") as out:
            out.write(f"rank {mpi_rank()} of {mpi_size()} env {rank} same {r.counts() == single.counts()} "
                      f"keys {sorted(r.counts())}")
    """)
    launch = mpirun(2, prog)
    assert launch.returncode == 0, launch.stderr
    assert [(tmp_path / f"rank{k}.txt").read_text() for k in range(2)] == [
        f"rank {k} of 2 env {k} same True keys ['100', '101']" for k in range(2)]


def test_states_too_small_to_split_run_whole_on_every_process(tmp_path):
    # 1 and 3 qubits cannot give each of 4 processes 4 amplitudes: every
    # process holds the whole state, equal to one process's run.
    prog = script(tmp_path, """
        from morva_sim import NoiseChannel
        for qubits in (1, 3):
            c = Circuit(qubits)
            c.h(0)
            c.ry(0.3, qubits - 1)
            c.add_noise(NoiseChannel.bit_flip(0.2), 0)
            c.measure_all()
            for seed in (5, None):
                got = run(c, 200, seed, backend="mpi_statevector")
                if seed is not None:
                    want = run(c, 200, seed)
                    assert got.counts() == want.counts(), qubits
                    assert got.statevector().tobytes() == want.statevector().tobytes()
                local, offset = got.local_statevector()
                assert offset == 0 and local.tobytes() == got.statevector().tobytes()
                # One write per record: the processes' output interleaves.
                sys.stdout.write(f"<{qubits} {seed} {sorted(got.counts().items())}>")
                sys.stdout.flush()
    """)
    launch = mpirun(4, prog)
    assert launch.returncode == 0, launch.stderr
    records = re.findall(r"<[^<>]*>", launch.stdout)
    assert len(records) == 16
    # without a seed too, every process holds the same run
    assert len(set(records)) == 4


def test_processes_that_disagree_on_the_run_are_refused(tmp_path):
    prog = script(tmp_path, """
        c = Circuit(4)
        c.h(3)
        c.measure_all()
        try:
            run(c, 10, seed=rank, backend="mpi_statevector")
        except ValueError as e:
            print(f"refused: {e}", flush=True)
        r = run(c, 10, seed=1, backend="mpi_statevector")
        print(f"agreed: {sum(r.counts().values())}", flush=True)
    """)
    launch = mpirun(2, prog)
    assert launch.returncode == 0, launch.stderr
    assert launch.stdout.count("refused: mpi_statevector: 프로세스마다 회로나 인자") == 2
    assert launch.stdout.count("agreed: 10") == 2


def test_processes_with_different_observables_are_refused(tmp_path):
    prog = script(tmp_path, """
        from morva_sim import Observable
        c = Circuit(4)
        c.h(3)
        mine = Observable.from_list([("XIII", 1.0 + rank)])
        try:
            run(c, 10, seed=1, backend="mpi_statevector", observables=[mine])
        except ValueError as e:
            print(f"refused: {e}", flush=True)
        same = Observable.from_list([("XIII", 1.0)])
        r = run(c, 10, seed=1, backend="mpi_statevector", observables=[same])
        print(f"agreed: {r.expectation_values()[0]:.6f}", flush=True)
    """)
    launch = mpirun(2, prog)
    assert launch.returncode == 0, launch.stderr
    assert launch.stdout.count("refused: mpi_statevector: the processes were given different observables") == 2
    assert launch.stdout.count("agreed: 1.000000") == 2


@pytest.mark.parametrize(
    "death, report",
    [
        ("crash", "Exit code:    3"),
        ("kill", "signal 9"),
        # a clean exit while the others run: they learn of it instead of waiting
        ("leave", "mpi_statevector: 프로세스 1 가 이 분산 호출에 참여하지 않고 종료했습니다"),
    ],
)
def test_a_dying_process_ends_the_launch_with_an_error(tmp_path, death, report):
    prog = script(tmp_path, f"""
        import signal
        c = Circuit(18)
        for layer in range(40):
            for q in range(18):
                c.rx(0.1, q)
            for q in range(17):
                c.cx(q, q + 1)
        c.measure_all()
        run(c, 1, 1, backend="mpi_statevector")  # every process has joined once
        if rank == 1 and "{death}" == "crash":
            os._exit(3)
        if rank == 1 and "{death}" == "leave":
            sys.exit(0)
        if rank == 1:
            # Killed outright while its partner is entering the run: a timer
            # meant to fire mid-run can fire after a fast run is over.
            os.kill(os.getpid(), signal.SIGKILL)
        run(c, 100, 1, backend="mpi_statevector")
        print("finished", flush=True)
    """)
    launch = mpirun(2, prog)
    assert launch.returncode != 0
    assert "finished" not in launch.stdout
    assert report in launch.stderr
