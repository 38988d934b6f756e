#!/bin/sh
# Makes the Debian roots that the release tests run in, in ROOTS_DIR, each
# timed (scripts/debian-root.sh make: a root already made is kept):
#
#   bullseye, bookworm, trixie        python3 and python3-venv alone
#   SUITE-arm64                       the same three for arm64, where
#                                     aarch64 programs can be started
#                                     (scripts/binfmt.sh)
#   trixie-zenity, bookworm-zenity    zenity too, copied from the first ones
#   bookworm-git                      git alone, for the README's commands
#
#   sh scripts/test-roots.sh ROOTS_DIR [ROOT...]   only those, in that order
#
# ROOTS_DIR is taken from the project's top. The arm64 roots need aarch64
# programs to start: run it under scripts/binfmt.sh, as
# scripts/test-release.sh does, or with MARENLODE_NO_BINFMT set to leave them
# out.
set -eu
cd "$(dirname "$0")/.."
python='python3 python3-venv'
roots=${1:?usage: sh scripts/test-roots.sh ROOTS_DIR [ROOT...]}
shift
if [ $# = 0 ]; then
  set -- bullseye bookworm trixie trixie-zenity bookworm-zenity bookworm-git
  [ -n "${MARENLODE_NO_BINFMT:-}" ] || set -- "$@" bullseye-arm64 bookworm-arm64 trixie-arm64
fi
# timed NAME MAKE_ARGUMENT...
timed() {
  started=$(date +%s) made=$1
  shift
  sh scripts/debian-root.sh make "$@"
  echo "test-roots.sh: $made ready after $(($(date +%s) - started)) s"
}
# shellcheck disable=SC2086 # python is two words, here and below
base() {
  sh scripts/debian-root.sh make "$roots/$1" "$1" $python
}
for name in "$@"; do
  # shellcheck disable=SC2086
  case $name in
    *-arm64) timed "$name" --arch arm64 "$roots/$name" "${name%-arm64}" $python ;;
    *-zenity)
      base "${name%-zenity}"
      timed "$name" --from "$roots/${name%-zenity}" "$roots/$name" "${name%-zenity}" $python zenity
      ;;
    *-git) timed "$name" "$roots/$name" "${name%-git}" git ;;
    *) timed "$name" "$roots/$name" "$name" $python ;;
  esac
done
