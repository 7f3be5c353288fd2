#!/usr/bin/env bash
# Installs the package into .venv (sees Debian's NumPy and pytest), from this tree.
# Incremental: meson keeps its build directory in build/python, so a changed file
# recompiles only what depends on it; and when no file that goes into the package
# changed since the last install, pip is not called at all.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -x .venv/bin/python ]]; then
  /usr/bin/python3 -m venv --system-site-packages .venv
fi

# Everything the build reads: sources, build files and package metadata. Names
# are part of the sum, so an added or removed file counts as a change.
source_sum() {
  find meson.build meson_options.txt pyproject.toml README.md src python \
    -type f ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 |
    LC_ALL=C sort -z | xargs -0 sha1sum | sha1sum | cut -d' ' -f1
}

stamp=.venv/morva-sim-installed.sha1
sum=$(source_sum)
installed() {
  compgen -G ".venv/lib/python3*/site-packages/morva_sim/lumo_python*.so" >/dev/null
}
if [[ -f $stamp && $(<"$stamp") == "$sum" ]] && installed; then
  exit 0
fi

rm -f "$stamp"
mkdir -p build/python  # meson-python makes only the last level
# meson-python reconfigures the build directory whenever its native file is
# already there; a missing or emptied build directory then fails to set up.
if [[ ! -f build/python/meson-private/coredata.dat ]]; then
  rm -f .mesonpy-native-file.ini
fi
.venv/bin/pip install -q --no-build-isolation --no-index --no-deps \
  --config-settings=builddir="$PWD/build/python" .
echo "$sum" >"$stamp"
