#!/bin/sh
# Installs what is needed (scripts/install-deps.sh), builds the launcher and
# runs every test on it; runs them again under AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitize.sh); builds the fuzzer and
# runs each of its seeds once (fuzz/run.sh 0); builds the launcher for arm64
# with the host's cross compiler (cmake/aarch64-linux-gnu.cmake, in
# build-arm64) and runs the suite on it under qemu-user; builds the release of
# both architectures and tests what it ships on fresh Debian 11, 12 and 13
# systems of each (scripts/test-release.sh). STEP... runs only those steps,
# in the order given, here.
#
# Without a STEP it runs deps and release: the release's tests run the README's
# commands in a fresh Debian 12 root from a clone of this tree, and with them
# the steps suite, sanitize, fuzz and arm64 there (tests/release/test_readme.py),
# which would only be run a second time here.
#
#   sh scripts/test.sh [STEP...]      deps suite sanitize fuzz arm64 release
#
# The tests need root: they start the launcher as another user and make
# Debian roots. Started by a user, the script raises itself with sudo.
set -eu
if [ "$(id -u)" != 0 ]; then
  echo "test.sh: the tests run as root; starting again with sudo" >&2
  exec sudo sh "$0" "$@"
fi
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- deps release
jobs=$(nproc)
# The tests hold the code to no warnings (scripts/build.sh).
MARENLODE_WERROR=ON
export MARENLODE_WERROR
for step in "$@"; do
  started=$(date +%s)
  case $step in
    deps) sh scripts/install-deps.sh ;;
    suite)
      sh scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
      ctest --test-dir build --output-on-failure -j "$jobs"
      ;;
    sanitize) sh scripts/sanitize.sh ;;
    arm64)
      sh scripts/build.sh build-arm64 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
      ctest --test-dir build-arm64 --output-on-failure -j "$jobs"
      ;;
    fuzz) sh fuzz/run.sh 0 ;;
    release) sh scripts/test-release.sh ;;
    *) echo "test.sh: no step $step (deps suite sanitize fuzz arm64 release)" >&2; exit 2 ;;
  esac
  # What a CI log's reader looks for first: where the time went.
  echo "test.sh: step $step took $(($(date +%s) - started)) s"
done
