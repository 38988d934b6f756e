#!/bin/sh
# Builds the unpacking fuzzer with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for SECONDS with JOBS processes.
#
#   fuzz/run.sh SECONDS [JOBS]
#
# FUZZ_BUILD_DIR (default build-fuzz) holds the binary and work/: the growing
# corpus, the seeds and artifacts/ with any input that crashed. Inputs to
# replay: build-fuzz/fuzz_extract FILE...  Run as root, the fuzzer drops to
# uid 65534, so that a write outside its sandbox is refused as well as caught.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
seconds=${1:?usage: fuzz/run.sh SECONDS [JOBS]}
jobs=${2:-4}
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
corpus=${MARENLODE_ZIP_CORPUS:-$top/tests/corpus/zip}
isal=${MARENLODE_ISAL_SOURCE:-$top/third_party/isa-l}
work=$build/work
CXX=${CXX:-clang++}

# The sandboxes (and libFuzzer's own temporary files) go to a memory file
# system when there is one: extraction creates and removes many files.
sandbox=${FUZZ_SANDBOX:-}
if [ -z "$sandbox" ]; then
  if [ -w /dev/shm ]; then sandbox=$(mktemp -d /dev/shm/marenlode-fuzz.XXXXXX); else sandbox=$work/tmp; fi
fi
mkdir -p "$build/obj" "$work/corpus" "$work/seeds" "$work/artifacts" "$sandbox"
[ -f "$isal/include/igzip_lib.h" ] || sh "$top/scripts/fetch-isal.sh" "$(dirname "$isal")"
# The codecs are linked as the launcher links them, uninstrumented: ISA-L
# built by its own makefile, libbz2 and liblzma from their static libraries.
make -s -C "$isal" -f Makefile.unx units=igzip O="$build/isa-l/obj" \
  lib_name="$build/isa-l/libisal.a" have_threads=n lib
flags="-std=c++17 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -I$top/src -I$isal/include"
for src in util zip_archive; do
  $CXX $flags -fsanitize=fuzzer-no-link -c "$top/src/$src.cc" -o "$build/obj/$src.o"
done
$CXX $flags -fsanitize=fuzzer "$here/fuzz_extract.cc" "$build/obj/util.o" "$build/obj/zip_archive.o" \
  "$build/isa-l/libisal.a" -l:libbz2.a -l:liblzma.a -lz -ldl -o "$build/fuzz_extract"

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
cd "$work"
# shellcheck disable=SC2086
TMPDIR=$sandbox $as_user "$build/fuzz_extract" -fork="$jobs" -ignore_crashes=1 \
  -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65600 \
  -dict="$here/zip.dict" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
  "$work/corpus" "$work/seeds" 2>&1 | tee -a "$work/fuzz.log" | grep -E '^#|crash|ERROR|DONE' || true
case $sandbox in /dev/shm/marenlode-fuzz.*) rm -rf "$sandbox" ;; esac
found=$(find "$work/artifacts" -type f | wc -l)
echo "fuzz/run.sh: $seconds s, $jobs jobs, corpus $(ls "$work/corpus" | wc -l) inputs, $found artifacts in $work/artifacts"
[ "$found" = 0 ]
