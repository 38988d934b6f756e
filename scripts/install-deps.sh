#!/bin/sh
# Installs the Debian packages that building, the demo and the tests need
# (.ci/packages.txt) and fetches the codecs' pinned source packages
# (scripts/fetch-codecs.sh). Shows one line; what apt and the fetch print
# goes to build/install-deps.log, whose end is shown when a step fails.
# apt runs as root, through sudo for a user.
set -eu
cd "$(dirname "$0")/.."
SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo
mkdir -p build
log=build/install-deps.log
: >"$log"
printf 'install-deps.sh: the packages of .ci/packages.txt and the codecs'"'"' sources (log: %s)... ' "$log"
if ! {
  $SUDO apt-get update -q &&
    grep -v '^#' .ci/packages.txt | xargs $SUDO env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends &&
    sh scripts/fetch-codecs.sh
} >>"$log" 2>&1; then
  echo "failed"
  tail -n 30 "$log" >&2
  exit 1
fi
echo "done"
