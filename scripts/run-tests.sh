#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite:
#   1. g++ build (library, tests, benchmarks, samples) and its tests, plus a
#      program built against the installed library;
#   2. clang build with AddressSanitizer + UndefinedBehaviorSanitizer, its
#      tests and the bounded fuzz run;
#   3. clang build with ThreadSanitizer of the concurrency tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${VORN_BUILD_ROOT:-$root/build}
jobs=$(nproc)

bash scripts/install-deps.sh

section() { printf '\n=== %s ===\n' "$*"; }

section "g++ build"
cmake -S . -B "$out/gcc" -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$out/gcc" -j "$jobs"
ctest --test-dir "$out/gcc" --output-on-failure -j "$jobs"

section "program built against the installed library"
rm -rf "$out/install" "$out/consumer"
cmake --install "$out/gcc" --prefix "$out/install" >/dev/null
cmake -S tests/consumer -B "$out/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$out/install"
cmake --build "$out/consumer"
LD_LIBRARY_PATH="$out/install/lib" "$out/consumer/vorn_consumer"
PKG_CONFIG_PATH="$out/install/lib/pkgconfig" pkg-config --exists vornsession

section "clang build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B "$out/asan" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE="address;undefined" -DVORN_FUZZ=ON \
  -DVORN_BUILD_BENCH=OFF
cmake --build "$out/asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$out/asan" --output-on-failure -j "$jobs"

section "clang build with ThreadSanitizer (concurrency tests)"
cmake -S . -B "$out/tsan" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=thread \
  -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_SAMPLES=OFF
cmake --build "$out/tsan" -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$out/tsan" --output-on-failure -j "$jobs" \
  --no-tests=ignore
