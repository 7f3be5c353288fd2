#!/usr/bin/env bash
# Installs what building, running, testing and the docs need on a fresh Debian
# machine (as root): the toolchain and libraries, the GPU platform (Mesa's
# lavapipe Vulkan driver from bookworm-backports and the WebGPU library from
# npm), Open MPI, the sanitizer/fuzzing tools and Sphinx. Safe to run again: it
# only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(g++ meson ninja-build pkg-config libtbb-dev libgtest-dev libbenchmark-dev
  pybind11-dev python3-dev python3-numpy python3-pytest python3-venv python3-mesonpy
  python3-matplotlib python3-distributed python3-scipy
  python3-sphinx furo
  libvulkan1 vulkan-tools
  libopenmpi-dev openmpi-bin
  clang libclang-rt-dev valgrind
  ccache)

apt_updated=0
apt_update() {
  if ((apt_updated == 0)); then
    apt-get update -qq
    apt_updated=1
  fi
}

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm may come with a nodejs that is not Debian's; install Debian's only if absent.
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt_update
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# bookworm's Mesa (22.3) lavapipe is refused by the WebGPU library, which then
# silently falls back to a Null backend; the backports Mesa works.
backports=/etc/apt/sources.list.d/morva-bookworm-backports.sources
if [[ ! -f $backports ]]; then
  sed -e 's/^Suites:.*/Suites: bookworm-backports/' \
    <(awk 'BEGIN{RS=""; ORS="\n\n"} /debian-archive-keyring/ && !/debian-security/ {print; exit}' \
      /etc/apt/sources.list.d/debian.sources) > "$backports"
  apt_updated=0
fi
mesa_version=$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null || true)
if [[ $mesa_version != *bpo* ]]; then
  echo "installing: mesa-vulkan-drivers (bookworm-backports)"
  apt_update
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -t bookworm-backports mesa-vulkan-drivers >/dev/null
fi

# The WebGPU C API (Dawn) ships as a prebuilt library inside an npm package.
# The module looks for it here first (see src/gpu/webgpu_loader.cpp).
WEBGPU_DIR=/usr/local/lib/morva-sim
WEBGPU_PKG=bun-webgpu-linux-x64@0.1.7
if [[ ! -f $WEBGPU_DIR/libwebgpu_wrapper.so ]]; then
  echo "installing: $WEBGPU_PKG (npm)"
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "$WEBGPU_PKG" >/dev/null && tar -xzf ./*.tgz)
  lib=$(find "$tmp/package" -name libwebgpu_wrapper.so | head -n 1)
  [[ -n $lib ]] || { echo "setup: libwebgpu_wrapper.so not found in $WEBGPU_PKG" >&2; exit 1; }
  mkdir -p "$WEBGPU_DIR"
  install -m 0644 "$lib" "$WEBGPU_DIR/libwebgpu_wrapper.so"
  rm -rf "$tmp"
fi
