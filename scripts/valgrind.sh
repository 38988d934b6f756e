#!/bin/sh
# Runs the suite with every start of the launcher under valgrind's memcheck.
# The launcher finds its bundle beside the file it was started as, so no
# wrapper script can take its place beside a test's bundle: the tests put the
# command in MARENLODE_WRAPPER in front of every start instead
# (tests/support/launcher.py). valgrind does not follow the hand-over
# (--trace-children=no): it checks the launcher up to its execve, and the
# application runs natively.
#
#   scripts/valgrind.sh [BUILD_DIR] [ctest arguments...]
#
# The verdict is memcheck's: the script fails when a launcher start (or the
# unit tests) had a memory error or a definite leak; each start's report is
# kept in its own log file, so valgrind's output never mixes with what the
# tests read. The tests' own results are shown too, but some cannot hold
# under valgrind, whatever the launcher does: valgrind adds LD_PRELOAD,
# GLIBCXX_FORCE_NEW, PWD and a LD_LIBRARY_PATH entry to the environment that
# the launcher passes on, leaves its log file open in the program that the
# launcher hands over to, cannot start when TMPDIR is not a usable directory
# (also for another user), and ends the process when an execve fails. Tests
# in test_discovery, test_handover and test_data_dir fail for these reasons
# alone; the checks that cannot hold elsewhere skip behind a wrapper.
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
[ $# -gt 0 ] && shift
jobs=$(nproc)
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
sh scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
logs=$(mktemp -d /tmp/marenlode-valgrind.XXXXXX)
chmod 1777 "$logs"  # some tests start the launcher as another user
# By its absolute path (the tests give the launcher a PATH of their own), and
# without the gdb server, whose pipes would appear in the tests' TMPDIR.
vg="$(command -v valgrind) --log-file=$logs/%p.log --vgdb=no --error-exitcode=99"
vg="$vg --trace-children=no --leak-check=full --errors-for-leak-kinds=definite"
vg="$vg --show-leak-kinds=definite"
$vg "$build/tests/unit_tests" --gtest_brief=1 >/dev/null || true
tests=0
MARENLODE_WRAPPER="$vg" ctest --test-dir "$build" --output-on-failure -j "$jobs" \
  -R '^test_' "$@" || tests=$?
bad=$(grep -l 'ERROR SUMMARY: [1-9]' "$logs"/*.log 2>/dev/null || true)
starts=$(ls "$logs" | wc -l)
if [ -n "$bad" ]; then
  for f in $bad; do echo "== $f"; cat "$f"; done
  echo "valgrind.sh: memcheck errors in $(echo "$bad" | wc -l) of $starts runs (logs in $logs)"
  exit 1
fi
echo "valgrind.sh: no memcheck errors in $starts runs; ctest status $tests"
rm -rf "$logs"
