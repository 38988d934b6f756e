#!/bin/sh
# Runs COMMAND with the kernel starting aarch64 programs through qemu-user,
# so that arm64 Debian roots can be made and used on an x86-64 host
# (scripts/debian-root.sh make --arch arm64, tests/release).
#
#   sh scripts/binfmt.sh COMMAND [ARG...]
#
# A binfmt_misc entry for aarch64 programs that is already there and works
# in a chroot (flag F: the interpreter is opened when it is registered), such
# as the one of Debian's qemu-user-static with binfmt-support, is used and
# left alone. Otherwise one entry of a name of this run's own is registered,
# with /usr/bin/qemu-aarch64-static and flag F, and that entry alone is
# removed when COMMAND ends, however it ends. binfmt_misc is mounted at its
# usual place when it is not (and stays mounted: the kernel's other entries
# live there too). COMMAND sees the entry's name in MARENLODE_BINFMT; where
# no entry can be registered (a container, say), it runs all the same with
# MARENLODE_NO_BINFMT saying why, and the tests that need one skip with that
# reason.
#
# Runs as root.
set -eu
[ $# -gt 0 ] || { sed -n '2,20p' "$0" >&2; exit 2; }
dir=/proc/sys/fs/binfmt_misc
qemu=/usr/bin/qemu-aarch64-static
# The ELF header of a 64-bit little-endian aarch64 executable or shared
# object, and the bits of it that are compared (qemu's own values).
magic='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
name=marenlode-aarch64-$$

# An enabled entry that matches aarch64 programs and has flag F; not one of
# another run of this script, which that run removes when it ends.
existing() {
  [ "$(cat "$dir/status" 2>/dev/null)" = enabled ] || return 1
  for entry in "$dir"/*; do
    case ${entry##*/} in register | status | marenlode-aarch64-*) continue ;; esac
    if grep -qx enabled "$entry" 2>/dev/null &&
      grep -q '^magic 7f454c460201010000000000000000000200b700' "$entry" &&
      grep -q '^flags: .*F' "$entry"; then
      echo "${entry##*/}"
      return 0
    fi
  done
  return 1
}

# Entries of runs that were killed before they could remove theirs
# (SIGKILL): the process of the name's number is gone or is another program.
remove_left_behind() {
  for entry in "$dir"/marenlode-aarch64-*; do
    [ -e "$entry" ] || continue
    case $(tr '\0' ' ' 2>/dev/null <"/proc/${entry##*-}/cmdline") in
      *binfmt.sh*) ;;
      *) echo -1 >"$entry" 2>/dev/null || true ;;
    esac
  done
}

registered=
cleanup() {
  if [ -n "$registered" ] && [ -e "$dir/$registered" ]; then
    echo -1 >"$dir/$registered" || echo "binfmt.sh: could not remove $dir/$registered" >&2
  fi
}
trap cleanup EXIT
# dash runs the EXIT trap only on an exit, not on a fatal signal.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 131' QUIT
trap 'exit 141' PIPE
trap 'exit 143' TERM

why=
if [ ! -x "$qemu" ]; then
  why="$qemu is not installed (qemu-user-static)"
elif [ ! -e "$dir/register" ] && ! mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null; then
  why="binfmt_misc cannot be mounted at $dir here"
elif remove_left_behind && found=$(existing); then
  MARENLODE_BINFMT=$found
  echo "binfmt.sh: aarch64 programs start through the entry $found"
elif [ "$(cat "$dir/status")" != enabled ]; then
  why="binfmt_misc is disabled on this host"
elif printf ':%s:M::%s:%s:%s:F' "$name" "$magic" "$mask" "$qemu" >"$dir/register" 2>/dev/null; then
  registered=$name MARENLODE_BINFMT=$name
  echo "binfmt.sh: registered $dir/$name ($qemu, flag F) until the command ends"
else
  why="no binfmt_misc entry can be registered here"
fi
if [ -n "$why" ]; then
  echo "binfmt.sh: $why: the tests in arm64 roots skip" >&2
  MARENLODE_NO_BINFMT=$why
  export MARENLODE_NO_BINFMT
else
  export MARENLODE_BINFMT
fi
status=0
"$@" || status=$?
exit $status
