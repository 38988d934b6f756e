#!/bin/sh
# Tests what a release ships: builds it (scripts/release.sh, the example
# application), makes minimal Debian 11 and Debian 12 roots with nothing but
# python3 and python3-venv, and runs tests/release on the tarball, the
# package and the host build in build/ (which scripts/test.sh makes first);
# and, in a minimal Debian 12 root with git alone, the README's commands on a
# clone of the project.
# The roots are kept in build/test-roots (or MARENLODE_TEST_ROOTS); every test
# works in an overlay of its own, so they stay as debootstrap left them.
#
#   sh scripts/test-release.sh [pytest arguments...]
set -eu
cd "$(dirname "$0")/.."
sh scripts/release.sh
roots=${MARENLODE_TEST_ROOTS:-$(pwd)/build/test-roots}
for suite in bullseye bookworm; do
  sh scripts/debian-root.sh make "$roots/$suite" "$suite" python3 python3-venv
done
# A fresh Debian 12 for the README's commands (tests/release/test_readme.py).
sh scripts/debian-root.sh make "$roots/bookworm-git" bookworm git
MARENLODE_DIST=$(pwd)/dist MARENLODE_TEST_ROOTS=$roots MARENLODE_HOST_BUILD=$(pwd)/build \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/release "$@"
