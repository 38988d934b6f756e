#!/bin/sh
# Builds the unpacking fuzzer, the CMake target fuzz_extract (clang,
# libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer; -DMARENLODE_FUZZ=ON),
# and runs it for SECONDS with JOBS processes. SECONDS 0 runs every seed once
# instead, and fails on any find among them.
#
#   fuzz/run.sh SECONDS [JOBS]
#
# FUZZ_BUILD_DIR (default build-fuzz) holds the build, the binary and work/:
# the growing corpus, the seeds and artifacts/ with any input that crashed.
# Inputs to replay: build-fuzz/fuzz_extract FILE...  Run as root, the fuzzer
# drops to uid 65534, so that a write outside its sandbox is refused as well
# as caught.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
seconds=${1:?usage: fuzz/run.sh SECONDS [JOBS]}
jobs=${2:-4}
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
corpus=${MARENLODE_ZIP_CORPUS:-$top/tests/corpus/zip}
work=$build/work

# The sandboxes (and libFuzzer's own temporary files) go to a memory file
# system when there is one: extraction creates and removes many files.
sandbox=${FUZZ_SANDBOX:-}
if [ -z "$sandbox" ]; then
  if [ -w /dev/shm ]; then sandbox=$(mktemp -d /dev/shm/marenlode-fuzz.XXXXXX); else sandbox=$work/tmp; fi
fi
mkdir -p "$work/corpus" "$work/seeds" "$work/artifacts" "$sandbox"
# The launcher's reader with the codecs as every build links them
# (cmake/codecs.cmake); the codecs are not instrumented.
MARENLODE_BUILD_TARGET=fuzz_extract sh "$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS=-O1 -DMARENLODE_FUZZ=ON -DMARENLODE_TESTS=OFF \
  -DCMAKE_C_COMPILER="${CC:-clang}" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" >/dev/null

# Seeds: the real-world archives, the tests' hostile archives, earlier finds.
if [ -d "$corpus" ]; then
  find "$corpus" -type f ! -name 'LICENSE*' ! -name 'NOTICE*' -size -65k \
    -exec cp {} "$work/seeds/" \;
fi
/usr/bin/python3 "$here/make_seeds.py" "$work/seeds"
if [ -d "$top/tests/fixtures/fuzz" ]; then
  cp "$top/tests/fixtures/fuzz/"* "$work/seeds/" 2>/dev/null || true
fi

as_user=""
if [ "$(id -u)" = 0 ]; then
  chown -R 65534:65534 "$work" "$sandbox"
  as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
fi
if [ "$seconds" = 0 ]; then
  mode="-runs=0"
else
  mode="-fork=$jobs -ignore_crashes=1 -max_total_time=$seconds"
fi
cd "$work"
# shellcheck disable=SC2086
TMPDIR=$sandbox $as_user "$build/fuzz_extract" $mode \
  -timeout=20 -rss_limit_mb=2048 -max_len=65600 \
  -dict="$here/zip.dict" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
  "$work/corpus" "$work/seeds" 2>&1 | tee -a "$work/fuzz.log" | grep -E '^#|crash|ERROR|DONE' || true
case $sandbox in /dev/shm/marenlode-fuzz.*) rm -rf "$sandbox" ;; esac
found=$(find "$work/artifacts" -type f | wc -l)
echo "fuzz/run.sh: $seconds s, $jobs jobs, corpus $(ls "$work/corpus" | wc -l) inputs, $found artifacts in $work/artifacts"
[ "$found" = 0 ]
