#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Safe to run again: it only calls apt-get when something is missing.
# VORN_WITH_AARCH64=0 leaves out the AArch64 cross build (cross compiler,
# qemu-user and the arm64 multiarch libraries).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  libjsoncpp-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
)

with_aarch64=0
if [[ "${VORN_WITH_AARCH64:-1}" != "0" ]]; then
  with_aarch64=1
  packages+=(g++-aarch64-linux-gnu qemu-user)
  # The target's own libraries for the cross build, from Debian's arm64 archive.
  packages+=(libjsoncpp-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if (( ${#missing[@]} )); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  if (( with_aarch64 )) && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${sudo_cmd[@]}" dpkg --add-architecture arm64
  fi
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
