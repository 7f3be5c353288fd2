"""Signatures of the API reference from the package's type stubs.

The compiled module only knows its parameter names; the stub next to it
(lumo_python.pyi) also knows their types. This extension reads the stub and
gives autodoc its signatures, with the stub's private aliases (``_Float``,
``_Index``) written out. A documented function or method that the stub lacks
is reported as a warning, so a stub that falls behind fails the -W build.
Docstrings are plain text, so characters that reStructuredText would read as
markup (the bars of a ket) are escaped.
"""

from __future__ import annotations

import ast
import importlib.util
from pathlib import Path

from sphinx.util import logging

logger = logging.getLogger(__name__)

PACKAGE = "morva_sim"
STUB_MODULE = "lumo_python"


class _ExpandAliases(ast.NodeTransformer):
    def __init__(self, aliases: dict[str, ast.expr]):
        self.aliases = aliases

    def visit_Name(self, node: ast.Name) -> ast.expr:
        if node.id in self.aliases:
            return self.visit(self.aliases[node.id])
        return node


def _stub_path() -> Path:
    spec = importlib.util.find_spec(PACKAGE)
    if spec is None or not spec.submodule_search_locations:
        raise RuntimeError(f"{PACKAGE} is not installed in this interpreter")
    return Path(next(iter(spec.submodule_search_locations))) / f"{STUB_MODULE}.pyi"


def _format(args: ast.arguments, returns: ast.expr | None, expand: _ExpandAliases, drop_first: bool):
    args = expand.visit(args)
    if drop_first:
        args.posonlyargs = args.posonlyargs[1:] if args.posonlyargs else args.posonlyargs
        if not args.posonlyargs and args.args:
            args.args = args.args[1:]
    text = f"({ast.unparse(args)})"
    ret = ast.unparse(expand.visit(returns)) if returns is not None else None
    return text, ret


def read_stub(path: Path) -> dict[str, tuple[str, str | None]]:
    """Qualified name ("Circuit.h", "run") -> (signature, return annotation)."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    aliases = {
        node.targets[0].id: node.value
        for node in tree.body
        if isinstance(node, ast.Assign) and len(node.targets) == 1
        and isinstance(node.targets[0], ast.Name) and node.targets[0].id.startswith("_")
    }
    expand = _ExpandAliases(aliases)
    out: dict[str, tuple[str, str | None]] = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            out[node.name] = _format(node.args, node.returns, expand, drop_first=False)
        elif isinstance(node, ast.ClassDef):
            out[node.name] = ("", None)  # made by the module only, unless the stub has __init__
            for item in node.body:
                if not isinstance(item, ast.FunctionDef):
                    continue
                decorators = {ast.unparse(d) for d in item.decorator_list}
                if "property" in decorators or any(d.endswith(".setter") for d in decorators):
                    continue
                static = "staticmethod" in decorators
                sig, ret = _format(item.args, item.returns, expand, drop_first=not static)
                if item.name == "__init__":
                    out[node.name] = (sig, None)  # the class line shows the constructor
                else:
                    out[f"{node.name}.{item.name}"] = (sig, ret)
    return out


def _qualified(name: str) -> str:
    for prefix in (f"{PACKAGE}.{STUB_MODULE}.", f"{PACKAGE}."):
        if name.startswith(prefix):
            return name[len(prefix):]
    return name


def process_signature(app, what, name, obj, options, signature, return_annotation):
    if what not in ("function", "method", "class"):
        return None
    # Functions written in Python carry their own signatures.
    if getattr(obj, "__module__", "").startswith(PACKAGE + ".") and not obj.__module__.endswith(STUB_MODULE):
        return None
    stubs = app.env.morva_stub_signatures
    key = _qualified(name)
    if key not in stubs:
        logger.warning(f"{name}: documented, but missing from {STUB_MODULE}.pyi")
        return None
    return stubs[key]


def plain_text_to_rst(lines: list[str]) -> list[str]:
    """The module's docstrings as reStructuredText: bars escaped (a ket such as
    |0⟩ is no substitution) and "- " lists set apart by blank lines."""
    out: list[str] = []
    for line in lines:
        item = line.startswith("- ")
        previous = out[-1] if out else ""
        if previous and (item != previous.startswith("- ")):
            out.append("")
        out.append(line.replace("|", "\\|"))
    return out


def escape_docstring(app, what, name, obj, options, lines):
    lines[:] = plain_text_to_rst(lines)


def load(app):
    app.env.morva_stub_signatures = read_stub(_stub_path())


def setup(app):
    app.connect("builder-inited", load)
    app.connect("autodoc-process-signature", process_signature)
    app.connect("autodoc-process-docstring", escape_docstring)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
