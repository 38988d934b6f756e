"""The launcher's own extras, refused by the system one by one.

The locks between launchers, the write-back hints and the flushes are
additions to the plain launch sequence; where
the system does not offer one (strace's fault injection answers the system
call with an error), the start still ends as the plain sequence would: every
member in place, the stamp "ok", provisioning beside a dialog that is closed
and waited for, and the hand-over. Only errors that mean lost data (EIO,
ENOSPC) fail the start, with one message, and the next start then completes.

Every start here unpacks and provisions (stand-in tools and dialog), so that
each injection meets every call of its kind in both steps. Only the launcher
is traced; after the hand-over the trace follows the application stand-in.
"""
import re
import shutil
import subprocess

import pytest

from support.launcher import launcher_lines
from support.layout import STAMP
from support.stand_ins import first_start
from support.strace import needs_strace, traced
from support.trees import read_tree

pytestmark = needs_strace

# Which call an injection hits: every call of its name, or the first or last
# one whose line in a clean trace (strace -y) matches the pattern; APP stands
# for the application directory.
EVERY = None
LOCK_OPEN = ("first", r'"APP", O_RDONLY\|O_CLOEXEC\|O_DIRECTORY')
DIR_FSYNC = ("last", r"^fsync\(\d+<APP>\)")
STAMP_FSYNC = ("first", r"^fsync\(")
MEMBER_WRITE = ("first", r"^write\(\d+<APP/")

# (id, [(system call, errno, which)], outcome)
CASES = [
    ("flock-ENOLCK", [("flock", "ENOLCK", EVERY)], "ok"),
    ("flock-EINVAL", [("flock", "EINVAL", EVERY)], "ok"),
    ("flock-EOPNOTSUPP", [("flock", "EOPNOTSUPP", EVERY)], "ok"),
    ("flock-ENOSYS", [("flock", "ENOSYS", EVERY)], "ok"),
    ("lock-directory-open-EACCES", [("openat", "EACCES", LOCK_OPEN)], "ok"),
    ("sync_file_range-EINVAL", [("sync_file_range", "EINVAL", EVERY)], "ok"),
    ("sync_file_range-ENOSYS", [("sync_file_range", "ENOSYS", EVERY)], "ok"),
    ("sync_file_range-EIO", [("sync_file_range", "EIO", EVERY)], "Input/output error"),
    ("syncfs-ENOSYS", [("syncfs", "ENOSYS", EVERY)], "ok"),
    ("syncfs-EPERM", [("syncfs", "EPERM", EVERY)], "ok"),
    ("syncfs-EINVAL", [("syncfs", "EINVAL", EVERY)], "ok"),
    ("syncfs-EIO", [("syncfs", "EIO", EVERY)], "Input/output error"),
    ("syncfs-ENOSPC", [("syncfs", "ENOSPC", EVERY)], "No space left on device"),
    ("syncfs-ENOSYS-fsync-EINVAL", [("syncfs", "ENOSYS", EVERY), ("fsync", "EINVAL", EVERY)],
     "ok"),
    ("syncfs-ENOSYS-fsync-EIO", [("syncfs", "ENOSYS", EVERY), ("fsync", "EIO", EVERY)],
     "Input/output error"),
    ("stamp-fsync-EINVAL", [("fsync", "EINVAL", STAMP_FSYNC)], "ok"),
    ("stamp-fsync-EIO", [("fsync", "EIO", STAMP_FSYNC)], "Input/output error"),
    ("directory-fsync-EINVAL", [("fsync", "EINVAL", DIR_FSYNC)], "ok"),
    ("directory-fsync-EBADF", [("fsync", "EBADF", DIR_FSYNC)], "ok"),
    ("directory-fsync-EIO", [("fsync", "EIO", DIR_FSYNC)], "Input/output error"),
    ("member-write-ENOSPC", [("write", "ENOSPC", MEMBER_WRITE)], "No space left on device"),
]


class Start:
    def __init__(self, scratch):
        self.scratch = scratch
        members = {f"pkg/sub{i % 3}/m{i}.py": f"x = {i}\n" * 40 for i in range(30)}
        members.update({"main.py": "print('app')\n", "requirements.txt": "", "pkg/empty": ""})
        # Write-back hints come only within a member larger than 8 MiB.
        members["assets/model.bin"] = bytes(range(256)) * (40 << 10)
        self.fakes = first_start(scratch, {"dialog": {"mode": "eof", "linger": 0.3}}, members)

    def traced(self, *options):
        return traced(self.scratch, *options, stdin=subprocess.DEVNULL)

    def reset(self):
        shutil.rmtree(self.scratch.data_root)
        self.fakes.clear()

    def nth(self, call, which):
        """The number of the call that `which` picks, counted as strace's
        `when` counts, from a clean traced start."""
        log = self.scratch.root / "clean.log"
        assert self.traced("-y", "-e", f"trace={call}", "-o", str(log)).returncode == 0
        self.reset()
        lines = [line for line in log.read_text().splitlines() if line.startswith(call + "(")]
        pattern = re.compile(which[1].replace("APP", re.escape(str(self.scratch.app_dir))))
        hits = [i + 1 for i, line in enumerate(lines) if pattern.search(line)]
        assert hits, f"no {call} matching {which[1]} in a clean start"
        return hits[0] if which[0] == "first" else hits[-1]

    def completed(self, r, reference):
        assert r.returncode == 0 and launcher_lines(r.stderr) == [], r.stderr
        assert read_tree(self.scratch.app_dir, skip=()) == reference
        self.fakes.provisioned_beside_the_dialog()


@pytest.mark.parametrize("rules, outcome", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refused_extra(scratch, rules, outcome):
    start = Start(scratch)
    r = scratch.run()
    assert r.returncode == 0, r.stderr
    reference = read_tree(scratch.app_dir, skip=())
    assert reference[STAMP] == b"ok"
    start.reset()

    options = ["-e", "trace=" + ",".join(call for call, _, _ in rules)]
    for call, errno_name, which in rules:
        when = "" if which is EVERY else f":when={start.nth(call, which)}"
        options += ["-e", f"inject={call}:error={errno_name}{when}"]
    r = start.traced("-o", "/dev/null", *options)
    if outcome == "ok":
        start.completed(r, reference)
        return
    assert r.returncode == 71, r.stderr
    lines = r.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith("marenlode: ") and outcome in lines[0], lines
    start.fakes.clear()
    start.completed(scratch.run(), reference)


def test_temporary_directory_tested_by_a_named_file_that_is_removed(scratch):
    """The usual place blocked, so the fallback in TMPDIR is tested for use
    by creating a file there, which is gone again before the start ends."""
    (scratch.root / "file").write_text("")
    scratch.env["XDG_DATA_HOME"] = str(scratch.root / "file" / "share")
    scratch.bundle()
    scratch.stand_in(scratch.bin / "python3")
    log = scratch.root / "trace.log"
    r = traced(scratch, "-e", "trace=openat", "-o", str(log))
    assert (r.returncode, r.stderr) == (0, b""), r.stderr
    created = [line for line in log.read_text().splitlines()
               if f'"{scratch.tmp}/.marenlode-' in line and "O_CREAT" in line]
    assert created, log.read_text()
    assert (scratch.tmp / "Marenlode/app_v100" / STAMP).read_bytes() == b"ok"
    assert sorted(p.name for p in scratch.tmp.iterdir()) == ["Marenlode"]
