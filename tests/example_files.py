"""The example files every backend runs: every .qasm, and every .py that binds
`circuit` at top level (the command line's convention, loaded by its loader)."""

import ast
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def binds_circuit(path: Path) -> bool:
    for node in ast.parse(path.read_text(encoding="utf-8")).body:
        targets = node.targets if isinstance(node, ast.Assign) else [getattr(node, "target", None)]
        if any(isinstance(t, ast.Name) and t.id == "circuit" for t in targets):
            return True
    return False


def example_files() -> list[str]:
    return [p.name for p in sorted(EXAMPLES.iterdir())
            if p.suffix == ".qasm" or (p.suffix == ".py" and binds_circuit(p))]
