#!/bin/sh
# Brings in the codecs' Debian source packages at the versions pinned in
# cmake/codec-sources.txt: downloads each pinned file (the .dsc and its
# tarballs) that DIR lacks or holds with another SHA-256, and checks it
# against its pin. Builds need no network: the files are kept in the
# repository's codec-sources/, which the build unpacks (cmake/codecs.cmake).
# This script is only for a new pin: change the lines of a package in
# cmake/codec-sources.txt (version, file names, SHA-256 from the .dsc of the
# new version), run it, then commit the new files and remove the old ones.
#
# The files come straight from the pool of the Debian mirror that apt uses
# here (scripts/debian-root.sh mirror), or from its security archive, where
# an update lives until a point release takes it in. apt's download helper
# fetches them, so apt's proxy settings apply; apt's sources and state stay as
# they are. A file already there with its pinned SHA-256 is left alone.
#
#   sh scripts/fetch-codecs.sh [DIR]        (default: the project's codec-sources)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
pins=$here/../cmake/codec-sources.txt
dir=${1:-$here/../codec-sources}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

work=
trap '[ -z "$work" ] || rm -f "$work"' EXIT
mirror=
security=

# The loop reads a here-document, so it runs in this shell (and its exit and
# the trap's clean-up are this script's).
while read -r package file sum; do
  if echo "$sum  $dir/$file" | sha256sum -c --status 2>/dev/null; then
    continue
  fi
  if [ -z "$mirror" ]; then
    mirror=$(sh "$here/debian-root.sh" mirror)
    security=$(sh "$here/debian-root.sh" security-mirror)
  fi
  # The pool's directory: lib packages by their first four letters.
  case $package in
    lib*) prefix=$(echo "$package" | cut -c1-4) ;;
    *) prefix=$(echo "$package" | cut -c1) ;;
  esac
  echo "fetch-codecs.sh: $file"
  work=$dir/.$file.fetch
  # "+" as apt writes it: some mirrors would read a bare one as a blank.
  quoted=$(echo "$file" | sed 's/+/%2b/g')
  for pool in "$mirror/pool/main" ${security:+"$security/pool/updates/main"}; do
    rm -f "$work"
    if /usr/lib/apt/apt-helper -o APT::Sandbox::User=root \
        download-file "$pool/$prefix/$package/$quoted" "$work" >/dev/null 2>&1 &&
      echo "$sum  $work" | sha256sum -c --status; then
      break
    fi
  done
  if [ ! -f "$work" ] || ! echo "$sum  $work" | sha256sum -c --status; then
    echo "fetch-codecs.sh: no $file with the pinned SHA-256 in $mirror${security:+ or $security}" >&2
    exit 1
  fi
  chmod 0644 "$work"
  mv "$work" "$dir/$file"
  work=
done <<PINS
$(awk '/^[a-z]/ { print $1, $3, $4 }' "$pins")
PINS
