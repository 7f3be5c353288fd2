"""Memory limits of the process (ulimit -v / -d, prlimit) are honoured: a state
that cannot fit raises MemoryError naming the limit before anything is allocated."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

GiB = 1 << 30

# Runs in a child under the limit; prints the error and the peak resident size.
# The peak is this address space's own (VmHWM): getrusage's maximum also counts
# what the forking parent (pytest, after large runs) held before the exec.
CHILD = textwrap.dedent("""
    import sys
    from morva_sim import Circuit, run
    n, backend, precision = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    c = Circuit(n)
    c.h(0)
    c.measure_all()
    try:
        r = run(c, 4, 1, precision, backend)
        print("ran", sum(r.counts().values()))
    except MemoryError as exc:
        print("MemoryError", exc)
    with open("/proc/self/status") as status:
        peak = next(line.split()[1] for line in status if line.startswith("VmHWM:"))
    print("peak_kib", peak)
""")

pytestmark = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reserves terabytes of address space and cannot start under ulimit -v")


def run_limited(shell_limit, *args):
    script = f'{shell_limit} && exec "$0" -c "$1" "${{@:2}}"'
    proc = subprocess.run(["bash", "-c", script, sys.executable, CHILD, *map(str, args)], capture_output=True,
                          text=True, timeout=120, cwd="/")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    return lines[0], int(lines[-1].split()[1])


@pytest.mark.parametrize(
    "limit, n, backend, precision, named",
    [
        # 28 qubits: 4 GiB of amplitudes against 2 GiB of address space.
        (f"ulimit -v {2 * GiB // 1024}", 28, "statevector", "f64", "address-space limit RLIMIT_AS of 2147483648 bytes"),
        (f"ulimit -v {2 * GiB // 1024}", 28, "statevector", "f32", "address-space limit RLIMIT_AS of 2147483648 bytes"),
        (f"ulimit -v {2 * GiB // 1024}", 14, "density_matrix", "f64",
         "address-space limit RLIMIT_AS of 2147483648 bytes"),
        (f"ulimit -d {GiB // 1024}", 27, "statevector", "f64", "data-segment limit RLIMIT_DATA of 1073741824 bytes"),
    ],
)
def test_state_beyond_an_rlimit_raises_memory_error_naming_it(limit, n, backend, precision, named):
    first, peak_kib = run_limited(limit, n, backend, precision)
    what = "state vector" if backend == "statevector" else "density matrix"
    assert first.startswith(f"MemoryError {what} of {n} qubits needs "), first
    assert first.endswith(named), first
    assert " bytes left under the " in first
    assert peak_kib * 1024 < 512 << 20, "the state was allocated before the check"


def test_state_within_the_limit_still_runs():
    first, _ = run_limited(f"ulimit -v {2 * GiB // 1024}", 20, "statevector", "f64")
    assert first == "ran 4"


@pytest.mark.skipif(shutil.which("prlimit") is None, reason="prlimit (util-linux) is not installed")
def test_prlimit_on_the_interpreter():
    proc = subprocess.run(["prlimit", f"--as={2 * GiB}", sys.executable, "-c", CHILD, "28", "statevector", "f64"],
                          capture_output=True, text=True, timeout=120, cwd="/")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("MemoryError state vector of 28 qubits needs 4294967296 bytes, more than the ")
    assert "RLIMIT_AS" in proc.stdout.splitlines()[0]
