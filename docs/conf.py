"""Sphinx configuration of the user guide.

Built by scripts/docs.sh with the venv's interpreter, so autodoc and the
doctests import the installed package, not the source tree.
"""

import doctest
import os
import subprocess
import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent
sys.path.insert(0, str(DOCS / "_ext"))

project = "morva_sim"
author = "the morva_sim developers"
copyright = "the morva_sim developers"

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "stub_signatures",
]

exclude_patterns = ["_build"]
# A cross-reference that points nowhere is an error; NumPy's types have no
# pages here.
nitpicky = True
# Standard-library and NumPy types named in signatures have no pages here.
nitpick_ignore_regex = [("py:class", r"(npt?|numpy)\..*"), ("py:class", r"(collections\.abc|concurrent\.futures)\..*")]
html_theme = "furo"
html_title = "morva_sim user guide"
pygments_style = "sphinx"

# Docstrings mark names with single backticks.
default_role = "literal"
autodoc_default_options = {"members": True, "undoc-members": True}
autodoc_typehints = "signature"

# Outputs are compared exactly; "..." stands only where an example says so.
doctest_default_flags = doctest.ELLIPSIS | doctest.DONT_ACCEPT_TRUE_FOR_1
# Examples read files as a reader in the repository root would.
# Pages import what they use: only the working directory, NumPy's print
# options and whether a GPU is there come from here.
doctest_global_setup = f"""
import os as _os
_os.chdir({str(ROOT)!r})
import numpy as _np
_np.set_printoptions(precision=6, suppress=True)

def _gpu_usable():
    from morva_sim import Circuit, run
    probe = Circuit(1)
    probe.measure_all()
    try:
        run(probe, shots=1, seed=0, backend="wgpu")
    except ValueError:
        return False
    return True

# CI has a GPU (lavapipe): there a missing adapter fails the GPU examples.
gpu_missing = not _os.environ.get("CI") and not _gpu_usable()
"""

# The command line's bar chart in "Getting started" is drawn at build time.
PLOT = DOCS / "_generated" / "bell-counts.png"


def draw_counts_plot(app):
    PLOT.parent.mkdir(exist_ok=True)
    command = [sys.executable, "-m", "morva_sim", str(ROOT / "examples" / "bell.py"),
               "--shots", "1000", "--seed", "7", "--plot", str(PLOT)]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, cwd="/")


def setup(app):
    app.connect("builder-inited", draw_counts_plot)
