#!/bin/sh
# Installs the Debian packages that building, the demo and the tests need
# (.ci/packages.txt). The codecs' pinned source packages are in the
# repository (codec-sources/): nothing else is fetched. Shows one line; what
# apt prints goes to build/install-deps.log, whose end is shown when it fails.
# apt runs as root, through sudo for a user.
set -eu
cd "$(dirname "$0")/.."
SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo
mkdir -p build
log=build/install-deps.log
: >"$log"
printf 'install-deps.sh: the packages of .ci/packages.txt (log: %s)... ' "$log"
if ! {
  $SUDO apt-get update -q &&
    grep -v '^#' .ci/packages.txt | xargs $SUDO env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends
} >>"$log" 2>&1; then
  echo "failed"
  tail -n 30 "$log" >&2
  exit 1
fi
echo "done"
