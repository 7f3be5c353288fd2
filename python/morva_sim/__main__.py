"""Command line: simulate a circuit file and print its measurement counts.

    python -m morva_sim FILE [--shots N] [--seed S] [--backend B] [--precision P] [--fusion auto|on|off]
                             [--format table|json] [--plot FILE.png]
                             [--observable "1.0*ZZI + 0.5*XIX" ...]
    mpirun -n 4 python -m morva_sim FILE --backend mpi_statevector
"""

from __future__ import annotations

import argparse
import json
import os
import runpy
import sys
import time
from pathlib import Path

from .lumo_python import Circuit, InternalFault, Observable, _run_with_progress

BAR_WIDTH = 40

# --fusion's spellings as run() takes them.
_FUSION = {"auto": "auto", "on": True, "off": False}

DESCRIPTION = """\
Simulate a circuit file and print its counts as a table sorted by outcome,
with a bar per outcome.

FILE is either
  *.qasm  an OpenQASM 2.0 or 3.0 program (read as UTF-8), or
  *.py    a Python file that builds a circuit and binds it to the name
          `circuit` (a morva_sim.Circuit), for example:

              from morva_sim import Circuit
              circuit = Circuit(2)
              circuit.h(0)
              circuit.cx(0, 1)
              circuit.measure_all()

          The file runs as a script with its own globals (not as __main__).

Outcome keys are bit strings with bit 0 rightmost: over all qubits after
measure_all, over the classical bits after measure.

--format json prints one JSON object instead of the table:
  {"counts": {...}, "shots": N, "seed": S or null, "backend": ...,
   "precision": ..., "qubits": N, "fused": true/false}
where "backend" is the backend that ran, with aliases resolved (wgpu for
wgpu_statevector, density_matrix for density, ...).
--fusion auto|on|off joins consecutive gates into fewer operations: auto
(default) fuses state-vector runs of 14 qubits or more. Fused runs are
reproducible to the bit but differ from gate by gate (off) by rounding;
"fused" in the JSON report says whether the run fused.
--plot FILE.png also writes a bar chart of the counts (needs matplotlib).

--observable "1.0*ZZI + 0.5*XIX" (repeatable) also prints the expectation
value of a weighted sum of Pauli strings (letters I X Y Z, qubit 0 rightmost;
a weight may be a complex literal in parentheses, e.g. "(0.5+1j)*XY"): the
exact value of the final state for a circuit simulated once, the mean over
the shots with its standard error for a run shot by shot. JSON output carries
them under "observables" (a complex value as [re, im], NaN as null).

When standard error is a terminal, a run that lasts more than a second shows
its progress there (operations done, elapsed time); piped, it shows nothing.

With --backend mpi_statevector the state is spread over the processes of an
mpirun launch (a power-of-two count); every process runs the file and the
first one prints the table.
"""

EPILOG = """\
exit status: 0 on success, 1 when the file or the circuit is refused (the
reason is printed on stderr), 2 for bad options, 3 for an internal fault,
130 when interrupted.
"""

# Spellings of one backend. The report names the backend that ran: the result's
# own `backend` names the state's representation, which several backends share.
BACKEND_ALIASES = {
    "cpu": "statevector",
    "density": "density_matrix",
    "wgpu_statevector": "wgpu",
    "wgpu_density": "wgpu_density_matrix",
    "custatevec": "cuda",
    "cuda_statevector": "cuda",
}

# The chart shows at most this many outcomes, the most frequent ones.
PLOT_MAX_BARS = 64
PLOT_SIZE_INCHES = (8.0, 4.5)
PLOT_DPI = 100


class UserFacingError(Exception):
    """A refusal reported as one line on stderr, without a traceback."""


def _non_negative_int(text: str) -> int:
    # Decimal first, so that "007" is seven; then 0x / 0o / 0b prefixes.
    try:
        value = int(text, 10)
    except ValueError:
        try:
            value = int(text, 0)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    if value >= 2**64:
        raise argparse.ArgumentTypeError(f"must be below 2^64: {text}")
    return value


def parse_observable(text: str) -> Observable:
    """'1.0*ZZI + 0.5*XIX' (terms joined by + or -, weight 1 when omitted)."""
    terms = []
    depth, start, sign = 0, 0, 1.0
    pieces = []
    for i, ch in enumerate(text):
        depth += ch == "("
        depth -= ch == ")"
        # A sign starts a new term unless it belongs to a number's exponent or a parenthesised weight.
        exponent = i > 1 and text[i - 1] in "eE" and (text[i - 2].isdigit() or text[i - 2] == ".")
        if ch in "+-" and depth == 0 and not exponent:
            pieces.append((sign, text[start:i]))
            sign, start = (1.0 if ch == "+" else -1.0), i + 1
    pieces.append((sign, text[start:]))
    for k, (sign, piece) in enumerate(pieces):
        piece = piece.strip()
        if not piece:
            if k == 0:
                continue  # a leading sign
            raise argparse.ArgumentTypeError(f"empty term in observable {text!r}")
        weight_text, _, label = piece.rpartition("*")
        label = label.strip()
        try:
            weight = complex(weight_text.strip().replace(" ", "")) if weight_text else 1.0
        except ValueError:
            raise argparse.ArgumentTypeError(f"bad weight {weight_text.strip()!r} in observable {text!r}") from None
        if isinstance(weight, complex) and weight.imag == 0:
            weight = weight.real
        terms.append((label, sign * weight))
    try:
        return Observable.from_list(terms)
    except (ValueError, TypeError) as exc:
        raise argparse.ArgumentTypeError(f"{text!r}: {exc}") from None


def _json_number(value):
    if isinstance(value, complex):
        return [_json_number(value.real), _json_number(value.imag)]
    return None if value != value else value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m morva_sim",
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("file", metavar="FILE", type=Path, help="circuit file (.qasm or .py)")
    parser.add_argument("--shots", type=_non_negative_int, default=1024, help="number of shots (default 1024)")
    parser.add_argument("--seed", type=_non_negative_int, default=None,
                        help="seed of the run's generator, 0 .. 2^64-1 (default: fresh entropy)")
    parser.add_argument("--backend", default="statevector",
                        help="statevector (default), density_matrix, wgpu, wgpu_density_matrix, cuda, "
                             "mpi_statevector (under mpirun); also cpu, density, wgpu_statevector, wgpu_density")
    parser.add_argument("--precision", default="f64", help="f64 (default) or f32")
    parser.add_argument("--fusion", choices=("auto", "on", "off"), default="auto",
                        help="gate fusion: auto (default, from 14 qubits on the state vector), on or off")
    parser.add_argument("--format", choices=("table", "json"), default="table",
                        help="table (default) or json")
    parser.add_argument("--plot", metavar="FILE.png", type=Path, default=None,
                        help="also write a bar chart of the counts as a PNG image")
    parser.add_argument("--observable", metavar="SUM", action="append", default=[], type=_observable_arg,
                        help='print the expectation value of a sum of Pauli strings, e.g. "1.0*ZZI + 0.5*XIX" '
                             "(repeatable)")
    return parser


def _observable_arg(text: str):
    return text, parse_observable(text)


def load_circuit(path: Path) -> Circuit:
    suffix = path.suffix.lower()
    try:
        is_dir, is_file = path.is_dir(), path.is_file()
    except OSError as exc:  # e.g. a parent directory without search permission
        raise UserFacingError(f"{path}: cannot read: {exc}") from None
    if is_dir:
        raise UserFacingError(f"{path}: is a directory, not a circuit file")
    if not is_file:
        raise UserFacingError(f"{path}: no such file")
    if suffix not in (".qasm", ".py"):
        raise UserFacingError(f"{path}: unsupported file type (expected .qasm or .py)")
    if suffix == ".qasm":
        try:
            text = path.read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError, MemoryError) as exc:
            raise UserFacingError(f"{path}: cannot read: {exc}") from None
        try:
            return Circuit.from_qasm(text)
        except (ValueError, MemoryError) as exc:
            raise UserFacingError(f"{path}: {str(exc) or type(exc).__name__}") from None
    try:
        namespace = runpy.run_path(str(path), run_name="__morva_sim_circuit__")
    except (Exception, SystemExit) as exc:  # the file is the user's program: report, don't trace
        raise UserFacingError(f"{path}: {type(exc).__name__}: {exc}") from None
    circuit = namespace.get("circuit")
    if not isinstance(circuit, Circuit):
        raise UserFacingError(f"{path}: the file must bind a morva_sim.Circuit to the name `circuit`")
    return circuit


def launch_rank() -> int:
    """This process's rank in an MPI launch (0 outside one)."""
    for name in ("OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"):
        value = os.environ.get(name, "")
        if value.isdigit():
            return int(value)
    return 0


def backend_name(text: str) -> str:
    return BACKEND_ALIASES.get(text, text)


def _state_measures(entries) -> bool:
    # The pickled state keeps control-flow bodies, which `instructions()` leaves out.
    for entry in entries:
        if isinstance(entry, tuple) and entry and entry[0] in ("measure", "measure_all"):
            return True
        if isinstance(entry, (tuple, list)) and _state_measures(entry):
            return True
    return False


def measures_anything(circuit: Circuit) -> bool:
    """Whether any measurement sits in the circuit, at any depth of control flow."""
    return _state_measures(circuit.__getstate__()[4])  # the instruction list


def no_counts_reason(measures: bool, shots: int) -> str:
    nothing = "the circuit measures nothing (add measure or measure_all)"
    if shots == 0:
        return "no counts: shots is 0" + ("" if measures else f", and {nothing}")
    if not measures:
        return f"no counts: {nothing}"
    return "no counts: the circuit measures, but no shot recorded an outcome"


def format_counts(counts: dict[str, int], shots: int, measures: bool = True) -> str:
    if not counts:
        return no_counts_reason(measures, shots)
    width = max(len("outcome"), max(len(key) for key in counts))
    count_width = max(len("count"), len(str(max(counts.values()))))
    peak = max(counts.values())
    lines = [f"{'outcome':<{width}}  {'count':>{count_width}}  {'share':>7}"]
    for key in sorted(counts):
        count = counts[key]
        share = 100.0 * count / shots if shots else 0.0
        bar = "#" * max(1, round(BAR_WIDTH * count / peak)) if count else ""
        lines.append(f"{key:<{width}}  {count:>{count_width}}  {share:>6.2f}%  {bar}")
    return "\n".join(lines)


def _quiet(done: int, total: int) -> None:
    pass


class ProgressLine:
    """Progress of a long run on a terminal's stderr, redrawn a few times a second."""

    DELAY = 1.0      # seconds before the first line: short runs show nothing
    INTERVAL = 0.25  # seconds between redraws

    def __init__(self, stream, label: str):
        self.stream = stream
        self.label = label
        self.start = time.monotonic()
        self.last = 0.0
        self.shown = False

    def __call__(self, done: int, total: int) -> None:
        now = time.monotonic()
        elapsed = now - self.start
        if elapsed < self.DELAY or now - self.last < self.INTERVAL:
            return
        self.last = now
        share = 100.0 * done / total if total else 100.0
        self.stream.write(f"\r{self.label}: {done}/{total} operations ({share:.1f}%), {elapsed:.1f} s\x1b[K")
        self.stream.flush()
        self.shown = True

    def clear(self) -> None:
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


def load_pyplot():
    """matplotlib's pyplot drawing to files only, or a one-line refusal."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise UserFacingError("--plot needs matplotlib, which is not installed "
                              "(Debian: apt-get install python3-matplotlib)") from None
    return plt


def write_plot(plt, path: Path, counts: dict[str, int], title: str) -> None:
    shown = sorted(sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:PLOT_MAX_BARS])
    if len(counts) > PLOT_MAX_BARS:
        title += f" (the {PLOT_MAX_BARS} most frequent of {len(counts)} outcomes)"
    fig, ax = plt.subplots(figsize=PLOT_SIZE_INCHES, dpi=PLOT_DPI)
    try:
        ax.bar(range(len(shown)), [count for _, count in shown], color="#4c72b0")
        ax.set_xticks(range(len(shown)), [key for key, _ in shown], rotation=90 if len(shown) > 8 else 0,
                      fontfamily="monospace", fontsize=8 if len(shown) > 16 else 10)
        ax.set_xlabel("outcome")
        ax.set_ylabel("count")
        ax.set_title(title, fontsize=10)
        if not shown:
            ax.text(0.5, 0.5, "no counts", ha="center", va="center", transform=ax.transAxes)
        fig.tight_layout()
        fig.savefig(path, format="png", dpi=PLOT_DPI)
    except (OSError, ValueError) as exc:
        raise UserFacingError(f"{path}: cannot write the plot: {exc}") from None
    finally:
        plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    # File names that are not valid text must not end the report in a traceback.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    args = build_parser().parse_args(argv)
    try:
        plt = load_pyplot() if args.plot is not None else None  # refused before a long run, not after
        circuit = load_circuit(args.file)
        progress = ProgressLine(sys.stderr, args.file.name) if sys.stderr.isatty() else None
        try:
            # Piped, the engine still calls back now and then, so Ctrl-C stops a long run.
            result = _run_with_progress(circuit, shots=args.shots, seed=args.seed, precision=args.precision,
                                        backend=args.backend, progress=progress or _quiet,
                                        observables=[obs for _, obs in args.observable],
                                        fusion=_FUSION[args.fusion])
        except (ValueError, TypeError, OverflowError, MemoryError) as exc:
            raise UserFacingError(f"{args.file}: {str(exc) or type(exc).__name__}") from None
        finally:
            if progress is not None:
                progress.clear()
        counts = result.counts()
        backend = backend_name(args.backend)
        # An observable with real weights has a real value, whatever the others have.
        values = [v.item() if any(isinstance(w, complex) for _, w in obs.terms()) else v.real.item()
                  for v, (_, obs) in zip(result.expectation_values(), args.observable)]
        errors = [e.item() for e in result.expectation_standard_errors()]
        if plt is not None:
            write_plot(plt, args.plot, counts,
                       f"{args.file.name}: {args.shots} shots, {backend}, {result.precision}")
    except UserFacingError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    except InternalFault as exc:
        print(f"internal fault: {exc}", file=sys.stderr)
        return 3
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130

    if args.backend == "mpi_statevector" and launch_rank() != 0:
        return 0  # every process holds the same counts; one report is enough
    if args.format == "json":
        report = {"counts": dict(sorted(counts.items())), "shots": args.shots, "seed": args.seed,
                  "backend": backend, "precision": result.precision, "qubits": circuit.num_qubits(),
                  "fused": result.fused}
        if args.observable:
            report["observables"] = [{"observable": text, "value": _json_number(v), "standard_error": _json_number(e)}
                                     for (text, _), v, e in zip(args.observable, values, errors)]
        print(json.dumps(report))
        return 0
    seed = "entropy" if args.seed is None else str(args.seed)
    print(f"{args.file.name}: {circuit.num_qubits()} qubits, {args.shots} shots, "
          f"backend {backend}, precision {result.precision}, seed {seed}")
    print(format_counts(counts, args.shots, bool(counts) or measures_anything(circuit)))
    for (text, _), value, error in zip(args.observable, values, errors):
        # A standard error only where shots were averaged.
        spread = f" ± {error!r}" if error != 0.0 else ""
        print(f"<{text}> = {value!r}{spread}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
