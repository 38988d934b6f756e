"""The order that makes an unpacking survive a power loss, read from strace.

The stamp says the application is on disk, so the members must reach the
disk before the stamp can: after the last write to a member the launcher
flushes the file system (syncfs), only then creates and writes the stamp,
and then flushes the stamp (fsync) and the directory that names it (fsync
on the directory). A stamp written under another name and renamed into
place (or an unnamed file linked to its name) is accepted, provided the
flushes keep that order. When a flush fails, the unpacking fails and no
stamp is left.
"""
import errno
import os

import pytest

from support.layout import STAMP
from support.strace import needs_strace, traced_file_calls

pytestmark = needs_strace


@pytest.fixture
def bundled(scratch):
    members = {f"pkg/m{i}.py": f"x = {i}\n" * 50 for i in range(200)}
    members.update({"main.py": "print('app')\n", "requirements.txt": "", "pkg/empty.txt": ""})
    scratch.bundle(members)
    scratch.stand_in(scratch.bin / "python3")
    return scratch


def index_of(calls, pred, what, last=False):
    found = [i for i, c in enumerate(calls) if pred(c)]
    assert found, f"no {what} in the trace"
    return found[-1] if last else found[0]


def test_members_then_syncfs_then_stamp_then_its_flushes(bundled):
    scratch = bundled
    r, calls = traced_file_calls(scratch)
    assert (r.returncode, r.stderr) == (0, b"")
    app = str(scratch.app_dir)
    stamp = app + "/" + STAMP
    assert (scratch.app_dir / STAMP).read_bytes() == b"ok"

    # The stamp's descriptor is the one "ok" is written to: the stamp itself,
    # a file renamed to it afterwards, or an unnamed file (O_TMPFILE) linked
    # to its name afterwards.
    is_write = lambda c: c["call"] in ("write", "pwrite64", "writev") and c["ret"] >= 0
    stamp_write = index_of(calls, lambda c: is_write(c) and c["strings"][:1] == ["ok"]
                           and (c["fd_path"] or "").startswith(app + "/"), "write of the stamp")
    stamp_file = calls[stamp_write]["fd_path"]
    stamp_open = max(i for i, c in enumerate(calls[:stamp_write])
                     if c["call"] in ("openat", "open", "creat") and c["ret_path"] == stamp_file)
    published = [i for i, c in enumerate(calls) if c["call"].startswith(("rename", "link"))
                 and c["ret"] == 0 and c["strings"] and c["strings"][-1] == stamp]
    assert stamp_file == stamp or published, "the stamp's data never got the stamp's name"
    member_write = lambda c: (is_write(c) and (c["fd_path"] or "").startswith(app + "/")
                              and c["fd_path"] not in (stamp, stamp_file))

    last_member = index_of(calls, member_write, "member write", last=True)
    sync = index_of(calls, lambda c: c["call"] == "syncfs" and c["ret"] == 0, "syncfs")
    assert (calls[sync]["fd_path"] or "").startswith(str(scratch.data_root)), calls[sync]["line"]
    stamp_sync = index_of(calls, lambda c: c["call"] in ("fsync", "fdatasync")
                          and c["fd_path"] == stamp_file and c["ret"] == 0, "fsync of the stamp")
    dir_sync = index_of(calls, lambda c: c["call"] == "fsync" and c["fd_path"] == app
                        and c["ret"] == 0, "fsync of the application directory", last=True)
    order = [("last member write", last_member), ("syncfs", sync), ("stamp creation", stamp_open),
             ("stamp write", stamp_write), ("stamp fsync", stamp_sync)]
    if published:
        order.append(("stamp named", published[-1]))
    order.append(("directory fsync", dir_sync))
    assert [name for name, _ in sorted(order, key=lambda x: x[1])] == [name for name, _ in order], \
        "\n".join(f"{i:6d} {name}: {calls[i]['line']}" for name, i in order)
    assert not any(member_write(c) for c in calls[sync:]), "a member was written after syncfs"


def test_warm_start_flushes_nothing(bundled):
    scratch = bundled
    assert scratch.run().returncode == 0
    r, calls = traced_file_calls(scratch)
    assert r.returncode == 0
    assert [c["line"] for c in calls if c["call"] in ("syncfs", "fsync", "fdatasync")] == []


@pytest.mark.parametrize("call", ["syncfs", "fsync"])
def test_failed_flush_fails_the_unpacking(bundled, call):
    """syncfs or the stamp's fsync answering EIO: the launcher ends with the
    system's text; when the members may not be on disk (syncfs failed), no
    stamp is written."""
    scratch = bundled
    r, _ = traced_file_calls(scratch, "-e", f"inject={call}:error=EIO:when=1")
    assert r.returncode == 71
    lines = r.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith("marenlode: ") and "Input/output error" in lines[0]
    if call == "syncfs":
        assert not (scratch.app_dir / STAMP).exists()


# (error that sync_file_range answers, whether it fails the unpacking)
HINT_ERRORS = [("EINVAL", False), ("ENOSYS", False), ("ESPIPE", False), ("EPERM", False),
               ("EIO", True), ("ENOSPC", True)]


@pytest.mark.parametrize("err, fatal", HINT_ERRORS, ids=[e for e, _ in HINT_ERRORS])
def test_refused_writeback_hint(scratch, err, fatal):
    """The write-back started while members are written is a hint: a system
    that refuses it costs that file its further hints and nothing else; only
    a real data failure (EIO, ENOSPC) fails the unpacking, with its text."""
    big = bytes(range(256)) * (96 << 12)  # 24 MiB: several hints in one file
    scratch.bundle({"big.bin": big, "main.py": "print('app')\n", "requirements.txt": ""})
    scratch.stand_in(scratch.bin / "python3")
    r, calls = traced_file_calls(scratch, "-e", f"inject=sync_file_range:error={err}")
    hints = [c for c in calls if c["call"] == "sync_file_range"
             and (c["fd_path"] or "").endswith("/big.bin")]
    stamp = scratch.app_dir / STAMP
    if fatal:
        assert r.returncode == 71
        lines = r.stderr.decode().splitlines()
        assert len(lines) == 1 and lines[0].startswith("marenlode: ") and "big.bin" in lines[0]
        assert os.strerror(getattr(errno, err)) in lines[0], lines[0]
        assert not stamp.exists()
    else:
        assert (r.returncode, r.stderr) == (0, b"")
        assert stamp.read_bytes() == b"ok"
        assert (scratch.app_dir / "big.bin").read_bytes() == big
        assert len(hints) == 1, [c["line"] for c in hints]


def test_without_syncfs_each_member_is_flushed_before_the_stamp(bundled):
    """A sandbox that refuses syncfs: the members are flushed one by one, all
    of them before the stamp is written."""
    scratch = bundled
    r, calls = traced_file_calls(scratch, "-e", "inject=syncfs:error=ENOSYS")
    assert (r.returncode, r.stderr) == (0, b"")
    app = str(scratch.app_dir)
    stamp_write = index_of(calls, lambda c: c["call"] == "write" and c["strings"][:1] == ["ok"]
                           and (c["fd_path"] or "").startswith(app + "/"), "write of the stamp")
    flushed = {c["fd_path"] for c in calls[:stamp_write] if c["call"] == "fsync" and c["ret"] == 0}
    members = {str(p) for p in scratch.app_dir.rglob("*") if p.is_file()
               and p.name != STAMP}
    assert len(members) == 203 and members <= flushed, sorted(members - flushed)[:5]
