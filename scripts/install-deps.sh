#!/bin/sh
# Installs the Debian packages that building, the demo and the tests need.
set -eu
cd "$(dirname "$0")/.."
SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
grep -v '^#' .ci/packages.txt | xargs $SUDO apt-get install -y -qq --no-install-recommends
# ISA-L is built from its Debian source package (cmake/codecs.cmake).
sh scripts/fetch-isal.sh third_party
