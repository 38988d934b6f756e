"""Launchers of one user starting together on one fresh data directory: one
unpacks while the others wait on the application directory's lock, and a
start that finds the stamp takes no lock at all."""
import fcntl
import hashlib
import json
import os
import random
import subprocess
import time
import zipfile

import pytest

from zips import STAMP, handed_over, read_tree

# An interpreter that passes the probe and, as the application, checks that
# every member of the bundle is in place with its full content.
CHECKER = r'''#!/usr/bin/python3 -S
import hashlib, json, os, sys
if sys.argv[1:2] == ["-c"]:
    sys.exit(0)
app = os.path.dirname(sys.argv[1])
with open(EXPECTED) as f:
    expected = json.load(f)
bad = []
for name, digest in expected.items():
    try:
        with open(os.path.join(app, name), "rb") as f:
            if hashlib.sha256(f.read()).hexdigest() != digest:
                bad.append(name)
    except OSError:
        bad.append(name)
with open(LOG, "a") as log:
    log.write(json.dumps({"pid": os.getpid(), "bad": bad[:20]}) + "\n")
sys.exit(1 if bad else 0)
'''


@pytest.fixture
def s(scratch):
    """A bundle of a few thousand members, the biggest of them main.py, and
    the checking interpreter as python3 on PATH."""
    rnd = random.Random(7)
    members = {"main.py": b"# start script\n" + rnd.randbytes(2 << 20)}
    for i in range(3000):
        members[f"pkg/m{i % 40}/f{i}.py"] = rnd.randbytes(rnd.randrange(100, 6000))
    members["requirements.txt"] = b""
    scratch.bundle(members)
    expected = scratch.root / "expected.json"
    expected.write_text(json.dumps({n: hashlib.sha256(d).hexdigest() for n, d in members.items()}))
    scratch.log = scratch.root / "calls.jsonl"
    checker = scratch.bin / "python3"
    checker.write_text(CHECKER.replace("EXPECTED", repr(str(expected)))
                       .replace("LOG", repr(str(scratch.log))))
    checker.chmod(0o755)
    return scratch


def test_eight_launchers_on_a_fresh_data_directory(s):
    for round_ in range(3):
        env = {**s.env, "XDG_DATA_HOME": str(s.root / f"xdg{round_}")}
        procs = [subprocess.Popen([s.launcher], env=env, cwd=s.root, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for _ in range(8)]
        results = [(p.pid, *p.communicate(timeout=120), p.returncode) for p in procs]
        records = {r["pid"]: r["bad"] for r in s.calls(s.log)}
        for pid, out, err, status in results:
            assert (status, out, err) == (0, b"", b""), (round_, pid, status, err)
            assert records.get(pid) == [], (round_, pid, records.get(pid))
        app_dir = s.root / f"xdg{round_}" / "Marenlode" / "app_v100"
        assert (app_dir / STAMP).read_bytes() == b"ok"


def lock(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def test_stamped_start_takes_no_lock(s):
    handed_over(s.run())
    fd = lock(s.app_dir)
    try:
        handed_over(s.run(timeout=20))
    finally:
        os.close(fd)


@pytest.mark.parametrize("other_finished", [True, False], ids=["stamp-meanwhile", "no-stamp"])
def test_waiting_launcher_tests_the_stamp_again(s, other_finished):
    """While another holder of the lock works, the launcher waits; once it
    has the lock it unpacks only if the stamp is still missing."""
    s.app_dir.mkdir(parents=True)
    fd = lock(s.app_dir)
    try:
        p = subprocess.Popen([s.launcher], env=s.env, cwd=s.root, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        time.sleep(1.5)
        assert p.poll() is None, "the launcher did not wait for the lock"
        assert os.listdir(s.app_dir) == []
        if other_finished:
            (s.app_dir / STAMP).write_bytes(b"ok")
    finally:
        os.close(fd)
    out, err = p.communicate(timeout=60)
    assert (p.returncode, out, err) == ((1 if other_finished else 0), b"", b"")
    assert p.pid in {r["pid"] for r in s.calls(s.log)}
    if other_finished:
        # The application found nothing: nothing was unpacked after the wait.
        assert read_tree(s.app_dir, skip=()) == {STAMP: b"ok"}
    else:
        with zipfile.ZipFile(s.bundle_path) as z:
            assert len(read_tree(s.app_dir)) >= len(z.infolist())
        assert (s.app_dir / STAMP).read_bytes() == b"ok"
