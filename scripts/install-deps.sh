#!/usr/bin/env bash
# Installs what the build, the tests and the peers they compare with need,
# when it is missing. Safe to run again; needs root (or sudo) only to install.
set -euo pipefail

packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev liblcms2-dev libpng-dev
          zlib1g-dev libdeflate-dev libspng-dev libisal-dev libjpeg-dev pybind11-dev python3-dev python3-pytest
          libstb-dev python3-psd-tools python3-numpy python3-pil imagemagick time
          man-db bsdextrautils dpkg-dev python3-venv python3-pip python3-setuptools python3-wheel)
if [ "${PSDFILTER_FULL_DEPS:-0}" = 1 ]; then
  # clang 14 and its runtimes build the fuzz harnesses; llvm-14 symbolizes their reports.
  # GIMP and Chromium are peers of the tool's tests, which skip without them;
  # zsh checks the tool's zsh completion; Dask's distributed scheduler (with
  # pandas) runs the Python batch module's test, GNU parallel the README's
  # example of it.
  packages+=(clang-14 libclang-rt-14-dev llvm-14 gimp chromium zsh python3-distributed python3-pandas parallel)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
