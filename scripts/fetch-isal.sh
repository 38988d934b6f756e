#!/bin/sh
# Fetches ISA-L's Debian source package (libisal) with apt-get source and
# unpacks it into DIR/isa-l, which the build compiles into a static library
# (Debian ships ISA-L only as a shared one). When apt knows no source entry
# for the system's own suite, one is added beside its binary entry, from the
# same mirror. Needs root (or sudo) for that, and dpkg-dev for the unpacking.
# Works on Debian 12 and inside a Debian 11 root. Does nothing when DIR/isa-l
# is there already.
#
#   scripts/fetch-isal.sh DIR
set -eu
dir=${1:?usage: scripts/fetch-isal.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
[ -f "$dir/isa-l/include/igzip_lib.h" ] && exit 0

SUDO=
[ "$(id -u)" = 0 ] || SUDO=sudo
. /etc/os-release
suite=$VERSION_CODENAME
lists=/etc/apt/sources.list.d

has_source_entry() {
  grep -Eqs "^deb-src +(\[[^]]*\] +)?[^ ]+ +$suite( |\$)" /etc/apt/sources.list "$lists"/*.list ||
    awk -v suite="$suite" 'BEGIN { RS = ""; found = 1 }
      /(^|\n)Types:[^\n]*deb-src/ && $0 ~ "(^|\n)Suites:[^\n]*[ \t]" suite "([ \t]|\n|$)" { found = 0 }
      END { exit found }' "$lists"/*.sources 2>/dev/null
}

if ! has_source_entry; then
  entry=$(grep -Ehs "^deb +(\[[^]]*\] +)?[^ ]+ +$suite( |\$)" /etc/apt/sources.list "$lists"/*.list |
    head -n 1 | sed 's/^deb /deb-src /')
  if [ -n "$entry" ]; then
    echo "$entry" | $SUDO tee "$lists/marenlode-deb-src.list" >/dev/null
  else
    # deb822 form: the stanza whose Types hold deb and whose Suites hold the suite.
    stanza=$(awk -v suite="$suite" 'BEGIN { RS = ""; FS = "\n" }
      /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ && $0 ~ "(^|\n)Suites:[^\n]*[ \t]" suite "([ \t]|\n|$)" {
        for (i = 1; i <= NF; i++) if ($i ~ /^(URIs|Components|Signed-By):/) print $i
        exit }' "$lists"/*.sources 2>/dev/null || true)
    if [ -z "$stanza" ]; then
      echo "fetch-isal.sh: no apt entry for $suite to add a source entry beside" >&2
      exit 1
    fi
    printf 'Types: deb-src\nSuites: %s\n%s\n' "$suite" "$stanza" |
      $SUDO tee "$lists/marenlode-deb-src.sources" >/dev/null
  fi
  $SUDO apt-get update -qq
fi

work=$(mktemp -d "$dir/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt-get source downloads as the _apt user when it can; the directory must
# let it write.
chmod 0777 "$work"
(cd "$work" && apt-get source -qq libisal)
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libisal-*')
[ -f "$src/include/igzip_lib.h" ] || { echo "fetch-isal.sh: no ISA-L source in $work" >&2; exit 1; }
mv "$src" "$dir/isa-l"
