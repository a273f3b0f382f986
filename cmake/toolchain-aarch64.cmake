# Cross build for AArch64 Linux with Debian's cross compiler and the arm64
# multiarch development packages (scripts/install-deps.sh installs both):
#   cmake -S . -B build/aarch64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
# Tests run under qemu-user; ctest prefixes every test with the emulator.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VORN_AARCH64_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VORN_AARCH64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VORN_AARCH64_TRIPLE}-g++)

# Debian puts the target's own libraries in /usr/lib/aarch64-linux-gnu of the
# host root, and the cross C library (for linking) in /usr/aarch64-linux-gnu.
# Pin the multiarch directory so find_package() looks in the arm64 one only,
# and keep the host's x86_64 package directories out of every search.
set(CMAKE_LIBRARY_ARCHITECTURE ${VORN_AARCH64_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${VORN_AARCH64_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake/jsoncpp /usr/lib/x86_64-linux-gnu/cmake/GTest
  /usr/lib/x86_64-linux-gnu/cmake/benchmark)

# qemu-user runs the test programs. The arm64 multiarch packages bring the
# target's own loader and C library (/lib/ld-linux-aarch64.so.1 and
# /lib/aarch64-linux-gnu), so the programs run against the host root as an
# arm64 Debian would. No -L /usr/aarch64-linux-gnu: that takes the loader from
# the cross sysroot but the C library from multiarch (the loader finds it in
# /lib/aarch64-linux-gnu), and the mismatched pair hangs in fork() and
# pthread_create(). VORN_UNDER_QEMU lets a test that needs what user-mode
# emulation lacks skip itself with its reason.
find_program(VORN_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static
  NO_CMAKE_FIND_ROOT_PATH)
if(NOT VORN_QEMU_AARCH64)
  set(VORN_QEMU_AARCH64 qemu-aarch64)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
  /usr/bin/env;-u;QEMU_LD_PREFIX;VORN_UNDER_QEMU=1;${VORN_QEMU_AARCH64})

# No arm64 Google Benchmark is installed; the benchmarks are measured on the
# build machine only.
set(VORN_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks")
