"""Launchers of one user starting together on one fresh data directory: one
unpacks while the others wait on the application directory's lock, and a
start that finds the stamp takes no lock at all."""
import fcntl
import hashlib
import os
import random
import subprocess
import zipfile

import pytest

from support.launcher import handed_over
from support.layout import STAMP
from support.processes import FLOCK, HANG, blocked_in, wait_for
from support.stand_ins import Provisioning
from support.trees import read_tree


@pytest.fixture
def s(scratch):
    """A bundle of a few thousand members, the biggest of them main.py, and as
    python3 on PATH an interpreter that passes the probe and, as the
    application, checks that every member of the bundle is in place with its
    full content (failing when one is not)."""
    rnd = random.Random(7)
    members = {"main.py": b"# start script\n" + rnd.randbytes(2 << 20)}
    for i in range(3000):
        members[f"pkg/m{i % 40}/f{i}.py"] = rnd.randbytes(rnd.randrange(100, 6000))
    members["requirements.txt"] = b""
    scratch.bundle(members)
    scratch.checker = Provisioning(scratch)
    scratch.checker.ready_python3()
    scratch.checker.expect({n: hashlib.sha256(d).hexdigest() for n, d in members.items()})
    return scratch


def test_eight_launchers_on_a_fresh_data_directory(s):
    for round_ in range(3):
        env = {**s.env, "XDG_DATA_HOME": str(s.root / f"xdg{round_}")}
        procs = [s.start(env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for _ in range(8)]
        results = [(p.pid, *p.communicate(timeout=HANG), p.returncode) for p in procs]
        records = {e["pid"]: e["missing"] for e in s.checker.events("run")}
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
        handed_over(s.run(timeout=300))
    finally:
        os.close(fd)


@pytest.mark.parametrize("other_finished", [True, False], ids=["stamp-meanwhile", "no-stamp"])
def test_waiting_launcher_tests_the_stamp_again(s, other_finished):
    """While another holder of the lock works, the launcher waits; once it
    has the lock it unpacks only if the stamp is still missing."""
    s.app_dir.mkdir(parents=True)
    fd = lock(s.app_dir)
    try:
        p = s.start(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_for(lambda: blocked_in(p.pid, FLOCK) or p.poll() is not None)
        assert p.poll() is None, "the launcher did not wait for the lock"
        assert os.listdir(s.app_dir) == []
        if other_finished:
            (s.app_dir / STAMP).write_bytes(b"ok")
    finally:
        os.close(fd)
    out, err = p.communicate(timeout=300)
    assert (p.returncode, out, err) == ((1 if other_finished else 0), b"", b"")
    assert p.pid in {e["pid"] for e in s.checker.events("run")}
    if other_finished:
        # The application found nothing: nothing was unpacked after the wait.
        assert read_tree(s.app_dir, skip=()) == {STAMP: b"ok"}
    else:
        with zipfile.ZipFile(s.bundle_path) as z:
            assert len(read_tree(s.app_dir)) >= len(z.infolist())
        assert (s.app_dir / STAMP).read_bytes() == b"ok"
