#!/bin/sh
# Installs what is needed, builds the launcher twice (optimised, and with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test on both;
# then builds the release and tests what it ships on fresh Debian 11, 12 and 13
# systems (scripts/test-release.sh).
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMARENLODE_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
sh scripts/test-release.sh
