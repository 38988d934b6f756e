#!/bin/sh
# Builds the release of the launcher with the application in APP_DIR
# (example/ unless given), for x86-64 and for 64-bit Arm, and writes into
# dist/:
#
#   marenlode-VERSION-linux-x86_64.tar.gz   one directory: the launcher with
#       app_bundle.zip beside it, the desktop entry, the icon, the notices
#       (copyright), LEIA-ME.txt
#   marenlode_VERSION-1_amd64.deb           the same binary, installed under /usr
#   marenlode-VERSION-linux-aarch64.tar.gz  the same two for arm64 (aarch64),
#   marenlode_VERSION-1_arm64.deb           built with the root's cross compiler
#   SHA256SUMS                              the checksums of the four
#
#   sh scripts/release.sh [APP_DIR]
#
# Every time stamp in them is SOURCE_DATE_EPOCH, the time of the last commit
# unless it is given: the same commit and APP_DIR give the same bytes,
# wherever the project is and whenever it is built.
#
# The build runs in a Debian 11 root made with debootstrap, so that the binary
# asks for no C library symbol newer than that system's headers give, and
# starts on every current desktop Linux; the code, the codecs and the way
# they are built and linked are those of the host build. The root is kept in
# build/release-root (or MARENLODE_RELEASE_ROOT): a second run reuses it and
# only builds. Runs as root on Debian 12, with the Debian mirror reachable.
set -eu
project=$(cd "$(dirname "$0")/.." && pwd)
# APP_DIR is taken from where the script was started.
app_dir=$(realpath "${1:-$project/example}")
cd "$project"
[ -f "$app_dir/main.py" ] || { echo "release.sh: $app_dir has no main.py" >&2; exit 2; }
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  # Run by root in a checkout of another user's, git would refuse to read it.
  SOURCE_DATE_EPOCH=$(git -c safe.directory='*' -C "$project" log -1 --format=%ct) ||
    { echo "release.sh: no commit to take the time from; set SOURCE_DATE_EPOCH" >&2; exit 2; }
fi
root=${MARENLODE_RELEASE_ROOT:-build/release-root}

# What building needs in the root. The codecs are built there from their
# pinned source packages, which the project holds (codec-sources/) and the
# build unpacks with dpkg-source (cmake/codecs.cmake). The arm64 build uses
# Debian 11's cross compiler and C library, and the arm64 C library as a
# package (libc6:arm64), from which the package's dependency on it is read.
sh scripts/debian-root.sh make "$root" bullseye \
  g++ make cmake python3 dpkg-dev file librsvg2-bin nasm \
  g++-aarch64-linux-gnu libc6:arm64

# The project is /src in the root; an application directory outside it is
# /app there.
case $app_dir/ in
  "$(pwd)"/*) app_bind='' app_in_root=/src${app_dir#"$(pwd)"} ;;
  *) app_bind="--bind $app_dir /app" app_in_root=/app ;;
esac
mkdir -p dist
for arch in x86_64 aarch64; do
  # shellcheck disable=SC2086 # app_bind is empty or three words
  sh scripts/debian-root.sh run --bind "$(pwd)" /src $app_bind "$root" \
    env SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" sh /src/scripts/release-build.sh "$app_in_root" "$arch"
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
(
  cd dist
  sha256sum "marenlode-$version-linux-x86_64.tar.gz" "marenlode_$version-1_amd64.deb" \
    "marenlode-$version-linux-aarch64.tar.gz" "marenlode_$version-1_arm64.deb" >SHA256SUMS.new
  mv SHA256SUMS.new SHA256SUMS
)
ls -l dist
