#!/bin/sh
# Builds the launcher with AddressSanitizer and UndefinedBehaviorSanitizer
# (-DMARENLODE_SANITIZE=ON) in build-asan and runs the whole suite on it: the
# unit tests and every black-box test, each start of the launcher included.
# A sanitizer report ends the launcher abnormally, so the test that started it
# fails; the report is in that test's output.
#
#   scripts/sanitize.sh [BUILD_DIR] [ctest arguments...]
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-asan}
[ $# -gt 0 ] && shift
jobs=$(nproc)
sh scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Debug -DMARENLODE_SANITIZE=ON
# The tests hand these to the launcher (tests/support/launcher.py).
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS UBSAN_OPTIONS
ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
