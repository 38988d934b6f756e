#!/bin/sh
# Tests what a release ships: builds the host build in build/ (as
# scripts/test.sh's suite step does) and the release (scripts/release.sh,
# the example application), makes the Debian roots (scripts/test-roots.sh:
# minimal Debian 11, 12 and 13 with nothing but python3 and python3-venv, of
# amd64 and of arm64, whose programs run through qemu-user: scripts/binfmt.sh
# registers the kernel's way to start them for the length of this script,
# where it can; Debian 12 and 13 ones with zenity too; a Debian 12 one with
# git alone) and runs tests/release on the tarballs, the packages and the
# host build: among them lintian on the package, a second release build from
# a clone elsewhere, in the same build root, that must give the same bytes,
# and, in the root with git alone, the README's commands on a clone of the
# tree, which run the suite, the sanitizers', the fuzzer's seeds and the
# arm64 build's suite there.
#
# That last test, the longest, starts at once in the background with its
# root, and the other roots are made in the background while the builds
# run; both log into build/ (test-readme.log, test-roots.log). When this
# script exits, or is ended by a signal that it can catch, they end with it
# (a SIGKILL leaves them to run to their end). The roots are kept in
# build/test-roots (or MARENLODE_TEST_ROOTS); every test works in an
# overlay of its own, so they stay as debootstrap left them.
#
#   sh scripts/test-release.sh [pytest arguments...]
#
# With arguments, every root is made first and one pytest runs them.
set -eu
cd "$(dirname "$0")/.."
if [ -z "${MARENLODE_BINFMT:-}${MARENLODE_NO_BINFMT:-}" ]; then
  exec sh scripts/binfmt.sh sh scripts/test-release.sh "$@"
fi
roots=${MARENLODE_TEST_ROOTS:-$(pwd)/build/test-roots}
MARENLODE_DIST=$(pwd)/dist MARENLODE_TEST_ROOTS=$roots MARENLODE_HOST_BUILD=$(pwd)/build \
  MARENLODE_BIN=$(pwd)/build/marenlode MARENLODE_DEB_CACHE=${MARENLODE_DEB_CACHE:-$(pwd)/build/debootstrap-cache}
export MARENLODE_DIST MARENLODE_TEST_ROOTS MARENLODE_HOST_BUILD MARENLODE_BIN MARENLODE_DEB_CACHE
mkdir -p build

# Each background job leads a session of its own (setsid, without a fork:
# a background job is no group leader), so that it ends whole, debootstrap
# and the roots' namespaces with it.
readme_job='' roots_job=''
end_jobs() {
  for pid in $readme_job $roots_job; do
    # dash's kill takes -s; a job that has ended already says so, harmlessly.
    kill -s TERM -- "-$pid" 2>/dev/null || true
  done
  for pid in $readme_job $roots_job; do
    wait "$pid" 2>/dev/null || true
  done
}
trap end_jobs EXIT
# dash runs the EXIT trap only on an exit, not on a fatal signal.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 131' QUIT
trap 'exit 141' PIPE
trap 'exit 143' TERM

# The slowest tests' times are printed, for the reader of a CI log.
pytest='/usr/bin/python3 -m pytest -q -p no:cacheprovider --durations=20'
# The host build as scripts/test.sh's suite step makes it, and the release.
builds() {
  MARENLODE_WERROR=${MARENLODE_WERROR:-ON} sh scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
  sh scripts/release.sh
}

if [ $# -gt 0 ]; then
  sh scripts/test-roots.sh "$roots"
  builds
  $pytest --basetemp="$(pwd)/build/pytest-release" tests/release "$@"
  exit 0
fi

# A background job starts with SIGINT and SIGQUIT ignored, which no shell
# can undo; env gives the test the dispositions a foreground one has.
# shellcheck disable=SC2086 # pytest is its words
setsid sh -c 'sh scripts/test-roots.sh "$0" bookworm-git && exec env --default-signal=INT,QUIT "$@"' \
  "$roots" $pytest --basetemp="$(pwd)/build/pytest-readme" tests/release/test_readme.py \
  >build/test-readme.log 2>&1 &
readme_job=$!
setsid sh scripts/test-roots.sh "$roots" >build/test-roots.log 2>&1 &
roots_job=$!
echo "test-release.sh: the README's test and the roots run in the background" \
  "(build/test-readme.log, build/test-roots.log)"

builds
if ! wait "$roots_job"; then
  roots_job=''
  echo "test-release.sh: the roots could not be made (build/test-roots.log):" >&2
  tail -n 40 build/test-roots.log >&2
  exit 1
fi
roots_job=''
cat build/test-roots.log
status=0
$pytest --basetemp="$(pwd)/build/pytest-release" --ignore=tests/release/test_readme.py tests/release ||
  status=$?
wait "$readme_job" || status=$?
readme_job=''
echo "test-release.sh: the README's test (build/test-readme.log):"
cat build/test-readme.log
# The times of the steps that it ran in its root.
grep '^test.sh: step' build/test-readme-steps.log 2>/dev/null || true
exit $status
