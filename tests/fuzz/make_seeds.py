"""Writes the committed seed inputs of fuzz_engine and fuzz_qasm_roundtrip.

Each seed is a small circuit spelled in the byte language of
circuit_decoder.hpp, so a fuzzing run starts from every instruction kind
instead of from nothing. Run it after a change of that language:

    /usr/bin/python3 tests/fuzz/make_seeds.py
"""

from __future__ import annotations

from pathlib import Path

HERE = Path(__file__).resolve().parent

# Gate kinds in GateKind order, with their qubit and parameter counts.
KINDS = [
    ("h", 1, 0), ("x", 1, 0), ("y", 1, 0), ("z", 1, 0), ("s", 1, 0), ("sdg", 1, 0), ("t", 1, 0), ("tdg", 1, 0),
    ("sx", 1, 0), ("sxdg", 1, 0), ("rx", 1, 1), ("ry", 1, 1), ("rz", 1, 1), ("p", 1, 1), ("u2", 1, 2),
    ("u", 1, 3), ("id", 1, 0), ("cx", 2, 0), ("cz", 2, 0), ("cy", 2, 0), ("ch", 2, 0), ("crx", 2, 1),
    ("cry", 2, 1), ("crz", 2, 1), ("cp", 2, 1), ("cu3", 2, 3), ("cu", 2, 4), ("swap", 2, 0), ("ccx", 3, 0),
    ("cswap", 3, 0),
]
CHANNELS = ["bit_flip", "phase_flip", "depolarizing", "amplitude_damping"]


class Seed:
    """Bytes for Decoder::decode; `exportable` adds the register width k."""

    def __init__(self, n: int, shots: int, seed: int, *, k: int | None = None, measure_all: bool = False,
                 phase: int | None = None):
        self.n, self.k = n, k
        self.out = bytearray([n - 1, shots, seed])
        if k is not None:
            self.out.append(k - 1)
        self.out.append(0 if measure_all else 1)
        # A byte divisible by 4, then the angle, sets a global phase.
        self.out += bytes([0, 0, phase & 0xFF]) if phase is not None else bytes([1])

    def angle(self, sixteenths: int) -> None:
        # Mode below 200: the next byte, as int8, times pi/16.
        self.out += bytes([0, sixteenths & 0xFF])

    def qubits(self, qs: list[int]) -> None:
        # distinct_qubits: pick i is pool[i + byte % (n - i)] of a pool swapped as it goes.
        pool = list(range(self.n))
        for i, q in enumerate(qs):
            j = pool.index(q)
            if self.n - i > 1:
                self.out.append(j - i)
            pool[i], pool[j] = pool[j], pool[i]

    def gate(self, name: str, qs: list[int], angles: tuple[int, ...] = ()) -> Seed:
        kind = next(i for i, k in enumerate(KINDS) if k[0] == name)
        _, arity, n_params = KINDS[kind]
        assert arity == len(qs) and n_params == len(angles), name
        self.out += bytes([0, kind])
        for a in angles:
            self.angle(a)
        self.qubits(qs)
        return self

    def noise(self, channel: str, q: int, p: int) -> Seed:
        self.out += bytes([110, q, CHANNELS.index(channel), p])  # strength p / 250
        return self

    def measure(self, q: int, cbit: int) -> Seed:
        self.out += bytes([125, q])
        # Exportable circuits draw the bit below k: nothing to read when k is 1.
        if self.k is None or self.k > 1:
            self.out.append(cbit)
        return self

    def measure_all(self) -> Seed:
        self.out.append(140)
        return self

    def reset(self, q: int) -> Seed:
        self.out += bytes([145, q])
        return self

    def cond(self, bits: list[int] | None, value: int) -> None:
        # Exportable circuits read the whole register and take no bit list.
        if bits is not None:
            self.out += bytes([1, len(bits), *bits])
            self.out += bytes([1, value])
        else:
            self.out.append(value)

    def c_if(self, name: str, qs: list[int], bits: list[int] | None, value: int, angles=()) -> Seed:
        self.out.append(155)
        self.out += self.gate_bytes(name, qs, angles)
        self.cond(bits, value)
        return self

    def gate_bytes(self, name: str, qs: list[int], angles=()) -> bytes:
        mark = len(self.out)
        self.gate(name, qs, angles)
        body = bytes(self.out[mark + 1:])  # without the op byte
        del self.out[mark:]
        return body

    def body(self, build) -> None:
        # A block of at most four instructions: the count, then each one.
        inner = Seed(self.n, 0, 0, k=self.k)
        inner.out = bytearray()
        count = build(inner)
        assert count <= 4
        self.out.append(count)
        self.out += inner.out

    def if_else(self, bits, value, then_body, else_body=None) -> Seed:
        self.out.append(170)
        self.cond(bits, value)
        self.body(then_body)
        self.out.append(1 if else_body else 0)
        if else_body:
            self.body(else_body)
        return self

    def while_loop(self, bits, value, cap: int, body) -> Seed:
        self.out.append(190)
        if bits is not None:
            self.out.append(cap)  # exportable loops take the importer's cap
        self.cond(bits, value)
        self.body(body)
        return self

    def for_loop(self, iterations: int, body) -> Seed:
        self.out += bytes([210, iterations])
        self.body(body)
        return self

    def switch(self, bits, cases) -> Seed:
        self.out.append(230)
        if bits is not None:
            self.out += bytes([1, len(bits), *bits])
        self.out.append(len(cases))
        for value, body in cases:
            if value is None:
                self.out.append(0)  # the default case
            else:
                self.out.append(1)
                if bits is not None:
                    self.out += bytes([1, value])
                else:
                    self.out.append(value)
            self.body(body)
        return self


def x_then_measure(q: int, cbit: int):
    def build(s: Seed) -> int:
        s.gate("x", [q]).measure(q, cbit)
        return 2
    return build


def one_gate(name: str, qs: list[int], angles=()):
    def build(s: Seed) -> int:
        s.gate(name, qs, angles)
        return 1
    return build


def every_kind(s: Seed) -> Seed:
    qs = {1: [2], 2: [0, 2], 3: [1, 2, 0]}
    for i, (name, arity, n_params) in enumerate(KINDS):
        s.gate(name, qs[arity], tuple(3 + i + j for j in range(n_params)))
    return s


def engine_seeds() -> dict[str, Seed]:
    bits = [0, 1]
    return {
        "bell-measure-all": Seed(2, 3, 7, measure_all=True).gate("h", [0]).gate("cx", [0, 1]),
        "every-gate-kind": every_kind(Seed(3, 2, 1, phase=5)).measure(0, 0).measure(2, 1),
        "every-channel": Seed(3, 3, 9).gate("h", [0]).gate("cx", [0, 2]).noise("bit_flip", 0, 50)
        .noise("phase_flip", 1, 100).noise("depolarizing", 2, 125).noise("amplitude_damping", 0, 250)
        .gate("ry", [1], (5,)).measure_all(),
        "mid-circuit-measure-reset": Seed(3, 3, 4).gate("h", [0]).measure(0, 0).reset(0).gate("h", [1])
        .measure(1, 1).c_if("x", [2], bits, 1).measure(2, 2),
        "if-else": Seed(3, 3, 5).gate("h", [0]).measure(0, 0)
        .if_else(bits, 1, x_then_measure(1, 1), one_gate("h", [2])).measure(2, 2),
        "while-loop": Seed(2, 3, 6).gate("h", [0]).measure(0, 0)
        .while_loop([0], 1, 5, lambda s: (s.gate("h", [0]).measure(0, 0), 2)[1]).measure(1, 1),
        "for-loop-noise": Seed(2, 2, 8).for_loop(3, lambda s: (s.gate("rx", [0], (4,)).noise("depolarizing", 1, 60),
                                                                2)[1]).measure_all(),
        "switch": Seed(3, 3, 3).gate("h", [0]).gate("h", [1]).measure(0, 0).measure(1, 1)
        .switch(bits, [(0, one_gate("x", [2])), (3, one_gate("h", [2])), (None, x_then_measure(2, 2))])
        .measure(2, 2),
        "nested-blocks": Seed(3, 3, 2).gate("h", [0]).measure(0, 0)
        .for_loop(2, lambda s: (s.if_else([0], 1, lambda t: (t.gate("cx", [0, 1]).reset(0), 2)[1]), 1)[1])
        .measure_all(),
    }


def roundtrip_seeds() -> dict[str, Seed]:
    # k is the register every condition reads; measurements write below it.
    return {
        "every-gate-kind": every_kind(Seed(3, 1, 1, k=3, phase=-3)),
        "c-if": Seed(3, 1, 2, k=2).gate("h", [0]).measure(0, 0).c_if("x", [1], None, 1)
        .c_if("rz", [2], None, 3, (6,)),
        "if-else": Seed(3, 1, 3, k=2).gate("h", [0]).measure(0, 0)
        .if_else(None, 1, x_then_measure(1, 1), one_gate("ry", [2], (7,))),
        "while-loop": Seed(2, 1, 4, k=1).gate("h", [0]).measure(0, 0)
        .while_loop(None, 1, 0, lambda s: (s.gate("h", [0]).measure(0, 0), 2)[1]),
        "for-loop": Seed(2, 1, 5, k=1).gate("h", [1]).measure(1, 0)
        .for_loop(3, one_gate("u", [0], (1, 2, 3))),
        "switch": Seed(3, 1, 6, k=2).gate("h", [0]).gate("h", [1]).measure(0, 0).measure(1, 1)
        .switch(None, [(2, one_gate("x", [2])), (None, one_gate("cu", [2, 0], (1, 2, 3, 4)))]),
    }


def main() -> None:
    for target, seeds in (("fuzz_engine", engine_seeds()), ("fuzz_qasm_roundtrip", roundtrip_seeds())):
        folder = HERE / "corpus" / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.iterdir():
            old.unlink()
        for name, seed in seeds.items():
            (folder / name).write_bytes(bytes(seed.out))


if __name__ == "__main__":
    main()
