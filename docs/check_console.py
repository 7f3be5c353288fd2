"""Runs the shell transcripts of the guide and compares what they print.

A transcript (docs/console/*.console) is what a reader types and sees:
lines starting with "$ " are commands, run from the repository root, and the
lines up to the next command are their expected output (stdout and stderr
together). The pages show the files with literalinclude, so what a page shows
is what this script checked.

    python docs/check_console.py [--update] [FILE ...]

--update rewrites the transcripts with what the commands print now. A
transcript whose name starts with "gpu-" needs a GPU adapter and one starting
with "mpi-" needs mpirun; without them they are skipped, except under CI=true,
where they fail.
"""

from __future__ import annotations

import argparse
import difflib
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
TIMEOUT = 180


def parse(path: Path) -> list[tuple[str, str]]:
    """(command, expected output) pairs, in order."""
    steps: list[tuple[str, list[str]]] = []
    for line in path.read_text(encoding="utf-8").splitlines(keepends=True):
        if line.startswith("$ "):
            steps.append((line[2:].rstrip("\n"), []))
        elif steps:
            steps[-1][1].append(line)
        else:
            raise SystemExit(f"{path}: the first line must be a command starting with '$ '")
    return [(command, "".join(output)) for command, output in steps]


def launch_env() -> dict[str, str]:
    env = dict(os.environ)
    # Let the shown `mpirun -n 2 ...` run as root and on machines with fewer cores.
    env.setdefault("OMPI_MCA_rmaps_base_oversubscribe", "1")
    if os.geteuid() == 0:
        env.setdefault("OMPI_ALLOW_RUN_AS_ROOT", "1")
        env.setdefault("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1")
    env.pop("PYTHONPATH", None)
    env["COLUMNS"] = "80"  # --help wraps to the terminal width
    return env


def run(command: str, cwd: Path) -> str:
    try:
        proc = subprocess.run(["bash", "-c", command], cwd=cwd, env=launch_env(), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired as exc:  # a hang fails the transcript, with what it printed
        out = exc.stdout.decode(errors="replace") if isinstance(exc.stdout, bytes) else (exc.stdout or "")
        return out + f"[no end after {TIMEOUT} s]\n"
    return proc.stdout


def workdir() -> tempfile.TemporaryDirectory:
    # Commands run in a scratch directory that looks like the repository root, so
    # files they write (e.g. --plot counts.png) do not land in the tree.
    tmp = tempfile.TemporaryDirectory(prefix="morva-console-")
    for name in ("examples", ".venv"):
        os.symlink(ROOT / name, Path(tmp.name) / name)
    return tmp


def gpu_missing() -> str | None:
    probe = ("from morva_sim import Circuit, run\nc = Circuit(1)\nc.measure_all()\n"
             "run(c, shots=1, seed=0, backend='wgpu')\n")
    proc = subprocess.run([str(ROOT / ".venv/bin/python"), "-c", probe], capture_output=True, text=True,
                          cwd="/", timeout=TIMEOUT)
    return proc.stderr.strip().splitlines()[-1] if proc.returncode else None


def missing_platform(path: Path) -> str | None:
    if path.name.startswith("mpi-") and shutil.which("mpirun") is None:
        return "mpirun not found"
    if path.name.startswith("gpu-"):
        return gpu_missing()
    return None


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--update", action="store_true", help="rewrite the transcripts with the current output")
    parser.add_argument("files", nargs="*", type=Path)
    args = parser.parse_args(argv)
    files = args.files or sorted((DOCS / "console").glob("*.console"))

    failed = 0
    with workdir() as cwd:
        for path in files:
            reason = missing_platform(path)
            if reason:
                if os.environ.get("CI"):
                    print(f"FAIL {path.name}: {reason}")
                    failed += 1
                else:
                    print(f"skip {path.name}: {reason}")
                continue
            steps = parse(path)
            got = [(command, run(command, Path(cwd))) for command, _ in steps]
            if args.update:
                path.write_text("".join(f"$ {c}\n{o}" for c, o in got), encoding="utf-8")
                print(f"wrote {path.name}")
                continue
            bad = [(c, want, out) for (c, want), (_, out) in zip(steps, got) if want != out]
            for command, want, out in bad:
                print(f"FAIL {path.name}: $ {command}")
                sys.stdout.writelines(difflib.unified_diff(want.splitlines(keepends=True),
                                                           out.splitlines(keepends=True), "shown", "printed"))
            failed += bool(bad)
            if not bad:
                print(f"ok   {path.name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
