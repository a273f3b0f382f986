#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the sample program.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${VORN_BUILD_ROOT:-$PWD/build}

VORN_WITH_AARCH64=0 bash scripts/install-deps.sh
cmake -S . -B "$out/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF
cmake --build "$out/release" -j "$(nproc)" --target vorn_sample
"$out/release/samples/vorn_sample/vorn_sample"
