#!/bin/sh
# Tests what a release ships: builds it (scripts/release.sh, the example
# application), makes minimal Debian 11, 12 and 13 roots with nothing but
# python3 and python3-venv, of amd64 and of arm64 (whose programs run through
# qemu-user: scripts/binfmt.sh registers the kernel's way to start them for
# the length of this script, where it can), and Debian 12 and 13 ones with
# zenity too, and runs tests/release on the tarballs, the packages and the
# host build in build/
# (which scripts/test.sh makes first): among them lintian on the package, and
# a second release build from a clone elsewhere, in the same build root, that
# must give the same bytes; and, in a minimal Debian 12 root with git alone,
# the README's commands on a clone of the project.
# The roots are kept in build/test-roots (or MARENLODE_TEST_ROOTS); every test
# works in an overlay of its own, so they stay as debootstrap left them.
#
#   sh scripts/test-release.sh [pytest arguments...]
set -eu
cd "$(dirname "$0")/.."
if [ -z "${MARENLODE_BINFMT:-}${MARENLODE_NO_BINFMT:-}" ]; then
  exec sh scripts/binfmt.sh sh scripts/test-release.sh "$@"
fi
sh scripts/release.sh
roots=${MARENLODE_TEST_ROOTS:-$(pwd)/build/test-roots}
for suite in bullseye bookworm trixie; do
  sh scripts/debian-root.sh make "$roots/$suite" "$suite" python3 python3-venv
done
if [ -z "${MARENLODE_NO_BINFMT:-}" ]; then
  for suite in bullseye bookworm trixie; do
    sh scripts/debian-root.sh make --arch arm64 "$roots/$suite-arm64" "$suite" python3 python3-venv
  done
fi
sh scripts/debian-root.sh make "$roots/trixie-zenity" trixie python3 python3-venv zenity
sh scripts/debian-root.sh make "$roots/bookworm-zenity" bookworm python3 python3-venv zenity
# A fresh Debian 12 for the README's commands (tests/release/test_readme.py).
sh scripts/debian-root.sh make "$roots/bookworm-git" bookworm git
MARENLODE_DIST=$(pwd)/dist MARENLODE_TEST_ROOTS=$roots MARENLODE_HOST_BUILD=$(pwd)/build \
  MARENLODE_BIN=$(pwd)/build/marenlode \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/release "$@"
