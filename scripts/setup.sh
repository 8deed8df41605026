#!/usr/bin/env bash
# Installs the Debian packages the project needs; installs nothing that is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache clang-14 libclang-rt-14-dev python3
  libsecp256k1-dev libssl-dev libcrypto++-dev libboost-dev libtomlplusplus-dev
  libsimdjson-dev nlohmann-json3-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libjemalloc-dev
  libimgui-dev libglfw3-dev libx11-dev libstb-dev libqrencode-dev libsdl2-mixer-dev fonts-dejavu-core fonts-wqy-microhei
  ocl-icd-libopencl1 ocl-icd-opencl-dev opencl-headers
)

# Packages only the tests use (a headless browser for the explorer's page test; a virtual X
# display with software OpenGL, the X property tools and real X input for the desktop window
# tests): added by `scripts/setup.sh --tests`, which scripts/test.sh runs.
test_packages=(chromium xvfb libgl1-mesa-dri x11-utils xdotool pocl-opencl-icd)
# The HTTPS requests of the desktop program and its updater's downloads run curl, and the
# updater unpacks releases with tar; the tests' loopback HTTPS servers make their certificates
# and signing keys with the openssl command.
packages+=(curl tar)
test_packages+=(openssl)
if [ "${1:-}" = "--tests" ]; then
  packages+=("${test_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
