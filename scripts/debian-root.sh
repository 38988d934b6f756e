#!/bin/sh
# Minimal Debian roots made with debootstrap, kept between runs, and commands
# run inside them. The release is built in one (an old Debian, so that the
# binary asks only for old C library symbols) and tested in others (fresh
# systems with nothing but Python on them).
#
# What each command does: usage() below.
#
# Runs as root.
set -eu

usage() {
  cat >&2 <<'USAGE'
  sh scripts/debian-root.sh make [--arch ARCH] [--from BASE] DIR SUITE [PACKAGE...]
      Makes DIR a minbase root of SUITE with PACKAGE... installed by apt,
      unless DIR already is one of exactly that suite and those packages.
      A root that is not finished (an interrupted run) is never used, and
      two makes of one DIR take turns. --arch makes a root of another
      architecture than the host's (arm64: its programs run through
      qemu-user, scripts/binfmt.sh); a PACKAGE NAME:ARCH adds ARCH to the
      root's architectures first. --from starts from a copy of BASE, a root
      of the same suite and architecture made so, instead of debootstrap.
      The packages debootstrap fetches are kept in MARENLODE_DEB_CACHE
      (default: DIR's parent/debootstrap-cache), a folder per suite and
      architecture, for the next root of that suite.
  sh scripts/debian-root.sh run [OPTION...] DIR COMMAND [ARG...]
      Runs COMMAND chrooted into DIR, in private mount and process
      namespaces (no mount outlives the command, and no process of it
      either), with /proc, /dev and an empty /tmp. Options:
        --offline          in a network namespace of its own: no network
        --overlay SCRATCH  DIR stays untouched: every change goes to SCRATCH,
                           which later runs with the same SCRATCH see
        --bind SRC DEST    SRC on the host appears at DEST in the root
  sh scripts/debian-root.sh mirror
      Prints the Debian mirror that roots are made from: the host's own
      (the first archive in its apt sources), or MARENLODE_MIRROR.
  sh scripts/debian-root.sh security-mirror
      Prints the host's security archive (or MARENLODE_SECURITY_MIRROR),
      or nothing when it has none.
USAGE
  exit 2
}

# The host's security archive, or nothing.
security_mirror() {
  if [ -n "${MARENLODE_SECURITY_MIRROR:-}" ]; then
    echo "$MARENLODE_SECURITY_MIRROR"
    return
  fi
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" && /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }'
  cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '$1 == "URIs:" && $2 ~ /security/ { print $2; exit }'
}

mirror() {
  if [ -n "${MARENLODE_MIRROR:-}" ]; then
    echo "$MARENLODE_MIRROR"
    return
  fi
  # The first archive (not security) source, one-line or deb822 style.
  found=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }')
  if [ -z "$found" ]; then
    found=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk '$1 == "URIs:" && $2 !~ /security/ { print $2; exit }')
  fi
  [ -n "$found" ] || { echo "debian-root.sh: no Debian mirror in the apt sources; set MARENLODE_MIRROR" >&2; exit 1; }
  echo "$found"
}

# Runs a command of the making with its output in the root's log; when it
# fails, shows the log's end and ends the script. In a subshell, so that a
# function's own exit (run_root's) is seen here too.
logged() {
  ("$@") >>"$log" 2>&1 || { tail -n 30 "$log" >&2; exit 1; }
}

make_root() {
  arch='' base=''
  while :; do
    case ${1:-} in
      --arch) arch=${2:?no architecture}; shift 2 ;;
      --from) base=${2:?no base root}; shift 2 ;;
      *) break ;;
    esac
  done
  root=${1:?no root directory} suite=${2:?no suite}
  shift 2
  kind=$suite
  [ -z "$arch" ] || kind=$suite/$arch
  want="$kind $*"
  mkdir -p "$(dirname "$root")"
  # Two makes of one root (scripts/test-release.sh's background jobs both ask
  # for the README's) take turns: the second finds the root made.
  exec 9>"$root.lock"
  flock 9
  if [ -f "$root/.debian-root" ] && [ "$(cat "$root/.debian-root")" = "$want" ]; then
    return
  fi
  rm -rf "$root.new"
  log=$root.new.log
  if [ -n "$base" ]; then
    exec 8>"$base.lock"
    flock 8
    case $(cat "$base/.debian-root" 2>/dev/null) in
      "$kind" | "$kind "*) ;;
      *) echo "debian-root.sh: $base is not a root of $kind" >&2; exit 1 ;;
    esac
    echo "debian-root.sh: making $root ($want) from $base"
    : >"$log"
    cp -a --reflink=auto "$base" "$root.new"
    exec 8>&-
    # The base's lists may name files that the mirror has since replaced.
    logged run_root "$root.new" apt-get update -qq
  else
    url=$(mirror)
    cache=${MARENLODE_DEB_CACHE:-$(dirname "$root")/debootstrap-cache}/$suite-${arch:-host}
    mkdir -p "$cache"
    echo "debian-root.sh: making $root ($want)"
    : >"$log"
    # In namespaces of its own, as the runs inside are: the file systems it
    # mounts in the root go with it however it ends. One debootstrap at a
    # time writes a cache.
    logged flock "$cache.lock" unshare --mount --propagation private --pid --fork --kill-child \
      debootstrap --variant=minbase ${arch:+--arch="$arch"} --cache-dir="$(realpath "$cache")" \
      "$suite" "$root.new" "$url"
  fi
  foreign=$(printf '%s\n' "$@" | sed -n 's/^[^:]*:\([a-z0-9]*\)$/\1/p' | sort -u)
  if [ -n "$foreign" ]; then
    for a in $foreign; do
      logged run_root "$root.new" dpkg --add-architecture "$a"
    done
    logged run_root "$root.new" apt-get update -qq
  fi
  if [ $# -gt 0 ]; then
    logged run_root "$root.new" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      --no-install-recommends "$@"
  fi
  logged run_root "$root.new" apt-get clean
  rm -f "$log"
  echo "$want" >"$root.new/.debian-root"
  rm -rf "$root"
  mv "$root.new" "$root"
}

run_root() {
  net='' overlay='' binds=''
  while :; do
    case $1 in
      --offline) net=--net; shift ;;
      --overlay) overlay=$2; shift 2 ;;
      --bind)
        case "$2$3" in *[[:space:]]*) echo "debian-root.sh: --bind paths must have no blanks" >&2; exit 2 ;; esac
        binds="$binds $2 $3"
        shift 3
        ;;
      *) break ;;
    esac
  done
  dir=$1
  shift
  [ -x "$dir/bin/sh" ] || { echo "debian-root.sh: $dir is not a root" >&2; exit 1; }
  if [ -z "$net" ]; then
    cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  fi
  # The namespaces' first process mounts and then becomes the command, so
  # its exit status is the command's.
  unshare --mount --propagation private --pid --fork --kill-child $net -- \
    sh "$0" inside "$dir" "$overlay" "$binds" "$@"
}

inside() {
  dir=$1 overlay=$2 binds=$3
  shift 3
  if [ -n "$overlay" ]; then
    mkdir -p "$overlay/upper" "$overlay/work" "$overlay/merged"
    mount -t overlay overlay \
      -o "lowerdir=$dir,upperdir=$overlay/upper,workdir=$overlay/work" "$overlay/merged"
    dir=$overlay/merged
  fi
  mount -t proc proc "$dir/proc"
  mount --rbind /dev "$dir/dev"
  mount -t tmpfs tmpfs "$dir/tmp"
  # binds holds "SRC DEST" pairs of paths without blanks (run_root checks).
  set -f
  src=
  for path in $binds; do
    if [ -z "$src" ]; then
      src=$path
      continue
    fi
    mkdir -p "$dir$path"
    mount --bind "$src" "$dir$path"
    src=
  done
  set +f
  exec chroot "$dir" "$@"
}

case ${1:-} in
  mirror) mirror ;;
  security-mirror) security_mirror | head -n 1 ;;
  make) shift; make_root "$@" ;;
  run) shift; run_root "$@" ;;
  inside) shift; inside "$@" ;;
  *) usage ;;
esac
