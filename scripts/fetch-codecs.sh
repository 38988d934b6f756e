#!/bin/sh
# Fetches the codecs' Debian source packages at the versions pinned in
# cmake/codec-sources.txt, checks every file against its SHA-256 there, and
# unpacks each with dpkg-source into DIR/SOURCE_VERSION/source, the files
# beside the tree (the .dsc for the build's own check, cmake/codecs.cmake). The files
# come straight from the pool of the Debian mirror that apt uses here
# (scripts/debian-root.sh mirror), or from its security archive, where an
# update lives until a point release takes it in. apt's download helper
# fetches them, so apt's proxy settings apply; apt's sources and state stay as
# they are. A package already unpacked at its pinned version is left alone.
# Needs dpkg-dev.
#
#   sh scripts/fetch-codecs.sh [DIR]        (default: the project's third_party)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
pins=$here/../cmake/codec-sources.txt
dir=${1:-$here/../third_party}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

work=
trap '[ -z "$work" ] || rm -rf "$work"' EXIT
mirror=
security=

for package in $(awk '/^[a-z]/ { print $1 }' "$pins" | uniq); do
  version=$(awk -v p="$package" '$1 == p { print $2; exit }' "$pins")
  sums=$(awk -v p="$package" '$1 == p { print $4 "  " $3 }' "$pins")
  dest=$dir/${package}_$version
  if [ -d "$dest/source" ] && (cd "$dest" && echo "$sums" | grep '\.dsc$' | sha256sum -c --status); then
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
  echo "fetch-codecs.sh: $package $version"
  work=$(mktemp -d "$dir/.fetch.XXXXXX")
  echo "$sums" | while read -r sum file; do
    # "+" as apt writes it: some mirrors would read a bare one as a blank.
    quoted=$(echo "$file" | sed 's/+/%2b/g')
    for pool in "$mirror/pool/main" ${security:+"$security/pool/updates/main"}; do
      rm -f "$work/$file"
      if /usr/lib/apt/apt-helper -o APT::Sandbox::User=root \
          download-file "$pool/$prefix/$package/$quoted" "$work/$file" >/dev/null 2>&1 &&
        echo "$sum  $work/$file" | sha256sum -c --status; then
        break
      fi
    done
    if [ ! -f "$work/$file" ] || ! echo "$sum  $work/$file" | sha256sum -c --status; then
      echo "fetch-codecs.sh: no $file with the pinned SHA-256 in $mirror${security:+ or $security}" >&2
      exit 1
    fi
  done
  dsc=$(echo "$sums" | awk '$2 ~ /\.dsc$/ { print $2 }')
  # dpkg-source checks the other files against the .dsc and applies Debian's
  # patches; it only warns that it cannot check the signature, which the
  # pinned checksum stands in for.
  if ! dpkg-source -x "$work/$dsc" "$work/source" >"$work/unpack.log" 2>&1; then
    cat "$work/unpack.log" >&2
    exit 1
  fi
  rm "$work/unpack.log"
  chmod 0755 "$work"
  rm -rf "$dest"
  mv "$work" "$dest"
  work=
done
