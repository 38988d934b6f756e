#!/bin/sh
# The part of scripts/release.sh that runs inside the Debian 11 build root,
# with the project at /src. Builds the launcher for ARCH (x86_64, the
# default, natively in /src/build/release; aarch64 with the root's cross
# compiler, cmake/aarch64-linux-gnu.cmake, in /src/build/release-aarch64) and
# writes its tarball and package into /src/dist, with every time stamp at
# SOURCE_DATE_EPOCH (which cpack honours too).
#
#   SOURCE_DATE_EPOCH=SECONDS sh /src/scripts/release-build.sh APP_DIR [ARCH]
set -eu
: "${SOURCE_DATE_EPOCH:?release-build.sh: SOURCE_DATE_EPOCH must be set}"
# The modes of what is made here, the package's directories among them, are
# not left to the caller's umask.
umask 022
app_dir=$1
arch=${2:-x86_64}
case $arch in
  x86_64)
    build=/src/build/release toolchain='' binutils='' loader='ld-linux-x86-64\.so\.2'
    ;;
  aarch64)
    build=/src/build/release-aarch64 binutils=aarch64-linux-gnu- loader='ld-linux-aarch64\.so\.1'
    toolchain=-DCMAKE_TOOLCHAIN_FILE=/src/cmake/aarch64-linux-gnu.cmake
    # dpkg-shlibdeps reads the package's dependencies for this architecture
    # from the root's libc6:arm64.
    DEB_HOST_ARCH=arm64
    export DEB_HOST_ARCH
    ;;
  *) echo "release-build.sh: no architecture $arch (x86_64 aarch64)" >&2; exit 2 ;;
esac

# shellcheck disable=SC2086 # toolchain is empty or one word
MARENLODE_WERROR=ON sh /src/scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMARENLODE_TESTS=OFF -DMARENLODE_APP_DIR="$app_dir" $toolchain >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

# A binary that asks for a C library newer than 2.17, or for any library
# outside the C library, is not released. The binary is read with its
# architecture's binutils: others print nothing for it, and a reading
# without a single C library symbol is taken for what it is.
symbols=$("${binutils}objdump" -T "$build/marenlode")
if ! printf "%s\n" "$symbols" | grep -q 'GLIBC_[0-9]'; then
  echo "release-build.sh: ${binutils}objdump shows no C library symbol in $build/marenlode" >&2
  exit 1
fi
newer=$(printf "%s\n" "$symbols" | awk '/\*UND\*/ && match($0, /GLIBC_[0-9.]+/) {
  v = substr($0, RSTART + 6, RLENGTH - 6); split(v, p, ".")
  if (p[1] > 2 || (p[1] == 2 && p[2] > 17)) print $NF "@GLIBC_" v }')
foreign=$("${binutils}readelf" -d "$build/marenlode" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' |
  grep -Ev "^(libc\\.so\\.6|$loader|libm\\.so\\.6|libdl\\.so\\.2|libpthread\\.so\\.0|librt\\.so\\.1)\$" || true)
if [ -n "$newer$foreign" ]; then
  echo "release-build.sh: the launcher needs more than glibc 2.17: $(echo "$newer $foreign" | tr "\n" " ")" >&2
  exit 1
fi

# The package, and the tarball from the same stripped binary.
rm -rf "$build/cpack" "$build/stage"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/cpack" >/dev/null
deb=$(ls "$build"/cpack/*.deb)
dpkg-deb -x "$deb" "$build/stage"

top=marenlode-$version-linux-$arch
tree=$build/tarball/$top
usr=$build/stage/usr
rm -rf "$build/tarball"
mkdir -p "$tree"
cp "$usr/lib/marenlode/marenlode" "$usr/lib/marenlode/app_bundle.zip" \
  "$usr/share/applications/marenlode.desktop" \
  "$usr/share/icons/hicolor/scalable/apps/marenlode.svg" \
  "$usr/share/doc/marenlode/copyright" /src/packaging/LEIA-ME.txt "$tree/"
# Members in name order, owned by root, the modes 0644 and 0755, all at the
# one time; gzip without a name or a time in its header.
tar -C "$build/tarball" --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
  --mode=u=rwX,go=rX --mtime="@$SOURCE_DATE_EPOCH" -cf - "$top" |
  gzip -9n >"/src/dist/$top.tar.gz.new"
mv "/src/dist/$top.tar.gz.new" "/src/dist/$top.tar.gz"
cp "$deb" /src/dist/
