#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite:
#   1. g++ build (library, tests, benchmarks, samples) and its tests, plus a
#      program built against the installed library, and the format
#      converter's portable fallback (VORN_CONV_NO_SIMD) with its tests;
#   2. clang build with AddressSanitizer + UndefinedBehaviorSanitizer, its
#      tests and the bounded fuzz run;
#   3. AArch64 cross build (library, emulated device, tests; no sanitizers,
#      which would make the emulated run too slow) run under qemu-user, then
#      once more with a 64 KiB CPU page;
#   4. clang build with ThreadSanitizer of the concurrency tests.
# VORN_WITH_AARCH64=0 leaves out stage 3.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${VORN_BUILD_ROOT:-$root/build}
jobs=$(nproc)

bash scripts/install-deps.sh

# Each heading also says how long the stage before it took.
stage_start=$SECONDS
section() {
  printf '\n=== %s === (previous stage: %d s)\n' "$*" $((SECONDS - stage_start))
  stage_start=$SECONDS
}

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

# The vector paths run wherever SSE2 or NEON is there, so nothing else runs
# the scalar fallback: build only what its tests need (the converter's, and
# those of the layout operations whose transposes and block splits have one).
section "g++ build of the portable fallbacks, their tests"
cmake -S . -B "$out/nosimd" -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_CONV_NO_SIMD=ON \
  -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_SAMPLES=OFF
fallback_tests="format_converter|ext_transpose|datastrideconv|permute|spacetobatch|batchtospace"
mapfile -t nosimd_tests < <(find tests -name '*_test.cpp' -printf '%f\n' | grep -E "$fallback_tests" |
  sed 's/\.cpp$//' | sort)
# A renamed or removed test must not drop out unnoticed.
for t in ${fallback_tests//|/ }; do
  [[ " ${nosimd_tests[*]} " == *"$t"* ]] || { echo "no fallback test for $t" >&2; exit 1; }
done
cmake --build "$out/nosimd" -j "$jobs" --target "${nosimd_tests[@]}"
ctest --test-dir "$out/nosimd" --output-on-failure -j "$jobs" -R "$fallback_tests" \
  --no-tests=error

section "clang build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B "$out/asan" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE="address;undefined" -DVORN_FUZZ=ON \
  -DVORN_BUILD_BENCH=OFF
cmake --build "$out/asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$out/asan" --output-on-failure -j "$jobs"

if [[ "${VORN_WITH_AARCH64:-1}" != "0" ]]; then
  section "AArch64 cross build, tests under qemu-user"
  cmake -S . -B "$out/aarch64" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-aarch64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_SAMPLES=OFF
  cmake --build "$out/aarch64" -j "$jobs"
  ctest --test-dir "$out/aarch64" --output-on-failure -j "$jobs"
  # ctest hides the output of passing programs; list what skipped itself
  # under the emulator, with its reason.
  awk '/: Skipped$/ { getline why; reason = why; next }
       /^\[  SKIPPED \] [^ ]+ \(/ {
         print "skipped under qemu-user: " $4 ": " (reason == "" ? "(no reason given)" : reason)
         reason = "" }' \
    "$out/aarch64/Testing/Temporary/LastTest.log" | sort -u

  # AArch64 kernels may use 64 KiB pages: qemu then reports that page size to
  # the programs (sysconf, the real seam) and aligns their mappings to it.
  section "AArch64 tests again with a 64 KiB CPU page"
  QEMU_PAGESIZE=65536 ctest --test-dir "$out/aarch64" --output-on-failure -j "$jobs"
fi

section "clang build with ThreadSanitizer (concurrency tests)"
cmake -S . -B "$out/tsan" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=thread \
  -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_SAMPLES=OFF
cmake --build "$out/tsan" -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$out/tsan" --output-on-failure -j "$jobs" \
  --no-tests=ignore
