"""Run under mpirun: random circuits on "mpi_statevector" against one process.

Every process runs each case both ways (the single-process run is small) and
checks, bit for bit, that the counts are equal and that its own slice equals
the same slice of the single-process state, and that the gathered state is the
whole single-process state. Each process must hold len(whole)/size amplitudes
at offset rank * len(local), so a backend keeping the whole state everywhere
fails. Any mismatch exits with status 1, which ends the whole launch with that
status.

    mpirun -n 4 python tests/mpi/mpi_equivalence.py [CASES_PER_KIND]
"""

from __future__ import annotations

import math
import os
import random
import sys

import numpy as np

from morva_sim import Circuit, NoiseChannel, run

# (method, qubits, parameters) for every gate kind.
GATES = [
    ("h", 1, 0), ("x", 1, 0), ("y", 1, 0), ("z", 1, 0), ("s", 1, 0), ("sdg", 1, 0), ("t", 1, 0),
    ("tdg", 1, 0), ("sx", 1, 0), ("sxdg", 1, 0), ("p", 1, 1), ("u2", 1, 2), ("u", 1, 3), ("rx", 1, 1),
    ("ry", 1, 1), ("rz", 1, 1), ("id", 1, 0), ("cx", 2, 0), ("cz", 2, 0), ("swap", 2, 0), ("cy", 2, 0),
    ("ch", 2, 0), ("crx", 2, 1), ("cry", 2, 1), ("crz", 2, 1), ("cp", 2, 1), ("cu3", 2, 3), ("cu", 2, 4),
    ("ccx", 3, 0), ("cswap", 3, 0),
]
CHANNELS = [NoiseChannel.bit_flip, NoiseChannel.phase_flip, NoiseChannel.depolarizing,
            NoiseChannel.amplitude_damping]


def world_size() -> int:
    for name in ("OMPI_COMM_WORLD_SIZE", "PMIX_SIZE", "PMI_SIZE"):
        if name in os.environ:
            return int(os.environ[name])
    return 1


def rank() -> int:
    for name in ("OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"):
        if name in os.environ:
            return int(os.environ[name])
    return 0


def qubits_for(rng: random.Random, n: int, k: int) -> list[int]:
    # Half the picks favour the top qubits, which select the process.
    if rng.random() < 0.5:
        pool = list(range(n - 1, -1, -1))
        rng.shuffle(pool[:3])
        first = pool[:max(k, 2)]
        rng.shuffle(first)
        rest = [q for q in range(n) if q not in first]
        return (first + rest)[:k]
    return rng.sample(range(n), k)


def add_gate(c: Circuit, rng: random.Random, n: int, name: str | None = None) -> None:
    name, arity, n_params = next(g for g in GATES if g[0] == name) if name else rng.choice(GATES)
    params = [rng.uniform(-math.pi, math.pi) for _ in range(n_params)]
    getattr(c, name)(*params, *qubits_for(rng, n, arity))


def add_gates(c: Circuit, rng: random.Random, n: int, count: int) -> None:
    for _ in range(count):
        add_gate(c, rng, n)


def body(rng: random.Random, n: int, cbits: int, gates: int = 2, measure: bool = True) -> Circuit:
    b = Circuit(n)
    add_gates(b, rng, n, gates)
    if measure:
        b.measure(rng.randrange(n), rng.randrange(cbits))
    return b


def static_case(rng: random.Random, n: int) -> Circuit:
    c = Circuit(n)
    for name, _, _ in GATES:  # every kind at least once
        add_gate(c, rng, n, name)
    add_gates(c, rng, n, 20)
    if rng.random() < 0.5:
        c.global_phase = rng.uniform(-3, 3)
    if rng.random() < 0.5:
        c.measure_all()
    else:
        for q in rng.sample(range(n), 3):
            c.measure(q, rng.randrange(4))
    return c


def noisy_case(rng: random.Random, n: int) -> Circuit:
    c = Circuit(n)
    for _ in range(12):
        add_gate(c, rng, n)
        ch = rng.choice(CHANNELS)(rng.uniform(0.05, 0.6))
        c.add_noise(ch, qubits_for(rng, n, 1)[0])
    for q in (n - 1, 0):  # amplitude damping on a global and a local qubit
        c.add_noise(NoiseChannel.amplitude_damping(0.4), q)
    if rng.random() < 0.5:
        c.measure_all()
    else:
        c.measure(n - 1, 0)
        c.measure(0, 1)
    return c


def dynamic_case(rng: random.Random, n: int) -> Circuit:
    cbits = 3
    c = Circuit(n)
    add_gates(c, rng, n, 6)
    c.measure(qubits_for(rng, n, 1)[0], 0)  # mid-circuit
    add_gates(c, rng, n, 3)
    c.reset(qubits_for(rng, n, 1)[0])
    c.measure(qubits_for(rng, n, 1)[0], 1)
    add_gate(c, rng, n)
    c.c_if_last([0, 1], rng.randrange(4))
    c.add_if_else([0], rng.randrange(2), body(rng, n, cbits), body(rng, n, cbits))
    c.add_while_loop([1], rng.randrange(2), body(rng, n, cbits), 4)
    c.add_for_loop(2, body(rng, n, cbits))
    c.add_switch([0, 1], [(0, body(rng, n, cbits)), (2, body(rng, n, cbits)), (None, body(rng, n, cbits))])
    reset_body = Circuit(n)
    reset_body.reset(n - 1)
    c.add_for_loop(1, reset_body)
    only_in_loop = body(rng, n, cbits, measure=False)
    only_in_loop.measure(qubits_for(rng, n, 1)[0], cbits)  # a bit no other instruction names
    c.add_for_loop(2, only_in_loop)
    add_gates(c, rng, n, 4)
    if rng.random() < 0.5:
        c.global_phase = 0.75
    if rng.random() < 0.5:
        c.measure_all()
    else:
        c.measure(n - 1, 2)
    return c


def collapse_case(rng: random.Random, n: int) -> Circuit:
    # Measurements and damping with gates after them: the renormalisation
    # factors depend on the last bit of sums over the whole state, so a sum
    # taken in another order shows in the final state.
    c = Circuit(n)
    for layer in range(2):
        for q in range(n):
            c.ry(rng.uniform(0.2, 2.9), q)
            c.rz(rng.uniform(0.2, 2.9), q)
        for q in range(n - 1):
            c.cx(q, q + 1)
        c.measure(n - 1 - layer, layer)
        c.measure(layer, 2 + layer)
        c.add_noise(NoiseChannel.amplitude_damping(0.7), n - 2 + layer)
    c.h(0)
    return c


def random_isometry(rng: random.Random, rows: int, cols: int) -> np.ndarray:
    a = np.array([[complex(rng.uniform(-1, 1), rng.uniform(-1, 1)) for _ in range(cols)] for _ in range(rows)])
    q, _ = np.linalg.qr(a)
    return q


def wide_channel(rng: random.Random, k: int, mixture: bool) -> tuple:
    """The pickled state of a random k-qubit channel (channels beyond the named
    four have no constructor yet): Kraus operators from a random isometry, or
    a mixture of a random unitary and the identity."""
    d = 1 << k
    if mixture:
        u = random_isometry(rng, d, d)
        p = rng.uniform(0.2, 0.8)
        return ("unitary_mixture", k, [p, 1.0 - p], [u.tobytes(), np.eye(d, dtype=np.complex128).tobytes()])
    v = random_isometry(rng, 3 * d, d)
    return ("kraus", k, [np.ascontiguousarray(v[i * d:(i + 1) * d]).tobytes() for i in range(3)])


def with_noise(c: Circuit, noise: list) -> Circuit:
    """c followed by ("noise", channel state, qubits) instructions, built through its pickled state."""
    version, n, n_cbits, phase, body, *rest = c.__getstate__()
    out = Circuit.__new__(Circuit)
    out.__setstate__((version, n, n_cbits, phase, body + noise, *rest))
    return out


def wide_case(rng: random.Random, n: int) -> Circuit:
    # Kraus channels and three-qubit mixtures on the qubits every process
    # holds; two-qubit mixtures anywhere, the process-selecting qubits too.
    local = n - (world_size().bit_length() - 1)
    instructions = []
    for _ in range(3):
        gates = Circuit(n)
        add_gates(gates, rng, n, 3)
        instructions += gates.__getstate__()[4]
        instructions += [("noise", wide_channel(rng, 2, True), qubits_for(rng, n, 2)),
                         ("noise", wide_channel(rng, 2, False), rng.sample(range(local), 2)),
                         ("noise", wide_channel(rng, 3, rng.random() < 0.5), rng.sample(range(local), 3))]
    c = with_noise(Circuit(n), instructions)
    c.add_noise(NoiseChannel.amplitude_damping(0.3), n - 1)
    c.measure_all()
    return c


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def check(label: str, circuit: Circuit, shots: int, seed: int, precision: str, fusion=False) -> list[str]:
    one = run(circuit, shots, seed, precision, fusion=fusion)
    dist = run(circuit, shots, seed, precision, backend="mpi_statevector", fusion=fusion)
    whole = one.statevector()
    local, offset = dist.local_statevector()
    problems = []
    # Each process holds its own share only, at its rank's offset.
    if len(local) * world_size() != len(whole) or offset != rank() * len(local):
        problems.append(f"{label}: {len(local)} amplitudes at {offset} of {len(whole)} on rank {rank()} "
                        f"of {world_size()}")
    if dist.counts() != one.counts():
        problems.append(f"{label}: counts differ")
    if not same_bits(local, whole[offset:offset + len(local)]):
        problems.append(f"{label}: slice at {offset} differs")
    if not same_bits(dist.statevector(), whole):
        problems.append(f"{label}: gathered state differs")
    if dist.precision != one.precision or dist.backend != "statevector":
        problems.append(f"{label}: labels {dist.backend}/{dist.precision}")
    if dist.fused != one.fused or (fusion is not False and fusion != "auto" and not dist.fused):
        problems.append(f"{label}: fused {dist.fused}, one process {one.fused}")
    return problems


def main() -> int:
    per_kind = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    problems: list[str] = []
    checked = 0
    # The smallest states leave 4 amplitudes per process.
    k = world_size().bit_length() - 1
    sizes = [max(k + 2, 3), k + 3, 8, 9]  # static cases measure 3 qubits
    for case in range(per_kind):
        for kind, make, shots in (("static", static_case, 3000), ("noisy", noisy_case, 40),
                                  ("dynamic", dynamic_case, 40), ("collapse", collapse_case, 3),
                                  ("wide channels", wide_case, 20)):
            rng = random.Random(1000 * case + len(kind))
            n = rng.choice(sizes[1:] if make is wide_case else sizes)  # three local qubits
            circuit = make(rng, n)
            for precision in ("f64", "f32"):
                for fusion in (False, True):
                    problems += check(f"{kind}#{case} n={n} {precision} fusion={fusion}", circuit, shots, 11 + case,
                                      precision, fusion)
                    checked += 1
    # Shots 0 still returns the state; no measurement gives empty counts.
    c = Circuit(6)
    add_gates(c, random.Random(5), 6, 30)
    problems += check("no measurement", c, 100, 3, "f64")
    problems += check("shots 0", c, 0, 3, "f64")
    checked += 2
    # Fused by default from 14 qubits, on one process and on all.
    c = collapse_case(random.Random(6), 14)
    c.measure_all()
    problems += check("auto fusion n=14", c, 50, 4, "f64", "auto")
    checked += 1
    # A Kraus channel of several qubits on a process-selecting qubit is refused
    # alike everywhere, before the run; the world stays usable.
    if world_size() > 1:
        n = k + 3
        c = with_noise(Circuit(n), [("noise", wide_channel(random.Random(7), 2, False), [0, n - 1])])
        try:
            run(c, 10, 1, backend="mpi_statevector")
            problems.append("a 2-qubit Kraus channel on a global qubit ran")
        except ValueError as e:
            if "프로세스를 나누는 qubit" not in str(e):
                problems.append(f"refusal: {e}")
        after = Circuit(n)
        after.h(n - 1)
        after.measure_all()
        problems += check("after a refusal", after, 50, 1, "f64")
        checked += 1
    for p in problems:
        print(f"rank {rank()}: {p}", flush=True)
    if rank() == 0:
        print(f"mpi equivalence: {checked} runs, {len(problems)} problems on rank 0", flush=True)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
