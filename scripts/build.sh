#!/bin/sh
# The one recipe by which every script builds the project: configures
# BUILD_DIR with the CMake options given, then builds it with a job per
# processor (MARENLODE_BUILD_TARGET alone, when set). Warnings are errors
# where MARENLODE_WERROR is ON, as the tests (scripts/test.sh, which CI runs)
# and the release set it; the demo's build, and one by hand in a new build
# directory, only report them. The option is passed on every call, so a
# build directory that the demo and the tests share is rebuilt whenever it
# changes hands.
#
#   sh scripts/build.sh BUILD_DIR [CMAKE_OPTION...]
set -eu
usage() {
  echo "usage: sh scripts/build.sh BUILD_DIR [CMAKE_OPTION...]" >&2
  exit 2
}
[ $# -gt 0 ] || usage
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
cmake -S "$top" -B "$build" -DMARENLODE_WERROR="${MARENLODE_WERROR:-OFF}" "$@"
cmake --build "$build" -j "$(nproc)" ${MARENLODE_BUILD_TARGET:+--target "$MARENLODE_BUILD_TARGET"}
