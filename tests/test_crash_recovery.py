"""A launcher killed with SIGKILL at any moment, then started again.

Unpacking: whatever moment the kill comes at, the next start leaves the
application directory exactly as one clean unpacking does (every file, its
content, the stamp). The moments are random (seeded) times over the length
of a clean start, plus the system calls where the order matters, hit
exactly with strace's fault injection: the file system flush, the stamp's
creation, write and flushes, and randomly chosen member writes.

Provisioning: killed at random moments (the stand-in environment creation
and pip are slow on purpose), the next start completes, also when the kill
left a half-made environment without its pip: the creation runs over it. The
same with the real venv module.

The launcher alone killed (SIGTERM or SIGKILL) while pip installs: pip ends
with it, so the next start installs alone, and what pip left behind does not
hold that start.
"""
import collections
import os
import pathlib
import random
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from support.archives import write_bundle
from support.layout import STAMP
from support.processes import HANG, ended, group_gone, process_gone, wait_for
from support.stand_ins import Provisioning, first_start
from support.strace import needs_strace, traced, traced_file_calls
from support.trees import read_tree

SEED = 20240611
STAMP_CUT_SHORT = (b"", b"o")


def kill_group(proc):
    """SIGKILL to the launcher and everything it started."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait(timeout=300)


@pytest.fixture
def memory_data_dir(scratch):
    """The data directory on a memory file system: a kill leaves the same
    state there as on a disk, and the flush before the stamp costs nothing
    there, however busy the machine's disk is."""
    if not os.access("/dev/shm", os.W_OK):
        yield
        return
    d = pathlib.Path(tempfile.mkdtemp(prefix="marenlode-crash-", dir="/dev/shm"))
    scratch.xdg = d
    scratch.env["XDG_DATA_HOME"] = str(d)
    yield
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def unpacking(scratch, memory_data_dir):
    """A bundle of 2,000 files, a stand-in interpreter that is ready (so a
    start that unpacks hands over at once), and the reference tree of a clean
    unpacking."""
    write_bundle(scratch.bundle_path, 2000, SEED)
    scratch.stand_in(scratch.bin / "python3")
    began = time.monotonic()
    r = scratch.run()
    took = time.monotonic() - began
    assert (r.returncode, r.stderr) == (0, b"")
    reference = read_tree(scratch.app_dir, skip=())
    assert len(reference) > 2000 and reference[STAMP] == b"ok"
    shutil.rmtree(scratch.data_root)
    return reference, took


def recovered(scratch, reference):
    """The next start after a kill completes; where its application
    directory differs from the clean unpacking's. A kill between the stamp's
    creation and its write leaves it shorter; only its presence counts, and
    the tree before it is on disk."""
    r = scratch.run()
    assert (r.returncode, r.stderr) == (0, b""), r.stderr
    got = read_tree(scratch.app_dir, skip=())
    if got.get(STAMP) in STAMP_CUT_SHORT:
        got[STAMP] = reference[STAMP]
    return sorted(k for k in set(got) | set(reference) if got.get(k) != reference.get(k))


def test_killed_at_random_moments_of_unpacking(scratch, unpacking):
    reference, took = unpacking
    rng = random.Random(SEED)
    wrong = []
    for trial in range(50):
        if scratch.data_root.exists():
            shutil.rmtree(scratch.data_root)
        delay = rng.uniform(0, took * 1.1)
        proc = scratch.start(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        time.sleep(delay)
        kill_group(proc)
        diff = recovered(scratch, reference)
        if diff:
            wrong.append(f"trial {trial} (killed after {delay:.3f} s): {diff[:5]}")
    assert not wrong, "\n".join(wrong)


def strace_kill(scratch, *rule):
    """Start the launcher under strace, which kills it with SIGKILL at the
    system call that the rule selects. Only the launcher is traced: it starts
    no child before the stamp is written."""
    traced(scratch, "-o", "/dev/null", *rule, stdout=subprocess.DEVNULL,
           stderr=subprocess.DEVNULL)


def kill_points(scratch):
    """From a clean traced start: each system call that orders the stamp, as
    (call, n) for "the n-th call of that name", which is how strace's fault
    injection counts; and the write calls into members."""
    r, calls = traced_file_calls(scratch)
    assert r.returncode == 0, r.stderr
    seen = collections.Counter()
    for c in calls:
        seen[c["call"]] += 1
        c["nth"] = seen[c["call"]]
    app = str(scratch.app_dir)
    stamp = app + "/" + STAMP
    first = lambda pred, after=0: next(i for i, c in enumerate(calls) if i > after and pred(c))
    sync = first(lambda c: c["call"] == "syncfs")
    write = first(lambda c: c["call"] == "write" and c["strings"][:1] == ["ok"], sync)
    stamp_file = calls[write]["fd_path"]
    points = {
        "syncfs": sync,
        "stamp creation": max(i for i, c in enumerate(calls[:write]) if c["ret_path"] == stamp_file),
        "stamp write": write,
        "stamp fsync": first(lambda c: c["call"] in ("fsync", "fdatasync")
                             and c["fd_path"] == stamp_file, write),
        "directory fsync": max(i for i, c in enumerate(calls) if c["call"] == "fsync"
                               and c["fd_path"] == app),
    }
    named = [i for i, c in enumerate(calls) if i > write and c["call"].startswith(("link", "rename"))
             and c["strings"][-1:] == [stamp]]
    if named:
        points["stamp naming"] = named[0]
    members = [c["nth"] for c in calls[:sync] if c["call"] == "write"
               and (c["fd_path"] or "").startswith(app + "/")]
    return {what: (calls[i]["call"], calls[i]["nth"]) for what, i in points.items()}, members


@needs_strace
def test_killed_at_the_system_calls_that_order_the_stamp(scratch, unpacking):
    reference, _ = unpacking
    points, members = kill_points(scratch)
    assert len(members) > 500  # every non-empty member is written
    rng = random.Random(SEED)
    for n in sorted(rng.sample(members, 5)):
        points[f"member write {members.index(n) + 1} of {len(members)}"] = ("write", n)
    wrong = []
    for what, (call, n) in points.items():
        if scratch.data_root.exists():
            shutil.rmtree(scratch.data_root)
        starts = len(scratch.calls(scratch.root / "calls.jsonl"))
        strace_kill(scratch, "-e", f"trace={call}", "-e", f"inject={call}:signal=KILL:when={n}")
        assert len(scratch.calls(scratch.root / "calls.jsonl")) == starts, f"{what}: not killed"
        diff = recovered(scratch, reference)
        if diff:
            wrong.append(f"killed at {what} ({call} #{n}): differs in {diff[:5]}")
    assert not wrong, "\n".join(wrong)


def test_killed_at_random_moments_of_provisioning(scratch, memory_data_dir):
    """The stand-in environment creation puts the interpreter in place and
    sleeps before the installer is there, as the real module does; a kill in
    between leaves an environment whose pip is missing."""
    p = Provisioning(scratch, venv_sleep=0.3, pip_sleep=0.3)
    p.bundle(files=20)
    rng = random.Random(SEED)
    for trial in range(12):
        if scratch.data_root.exists():
            shutil.rmtree(scratch.data_root)
        proc = p.start()
        time.sleep(rng.uniform(0.05, 0.9))
        if trial % 2:
            kill_group(proc)
        else:  # only the launcher: its tool lives on and is waited for here
            proc.kill()
            proc.wait()
            wait_for(lambda: group_gone(proc.pid), step=0.05)
        r = scratch.run()
        assert (r.returncode, r.stderr) == (0, b""), (trial, r.stderr)
        run = p.events("run")[-1]
        assert run["n_missing"] == 0 and run["installed"], (trial, run)

    # And once exactly in between: the interpreter is there, pip is not (the
    # creation waits at its gate until the kill).
    shutil.rmtree(scratch.data_root)
    p = Provisioning(scratch, venv_gate="interpreter")
    proc = p.start()
    p.at_gate("interpreter")
    assert (p.venv_dir / "bin" / "python").exists()
    kill_group(proc)
    assert not (p.venv_dir / "pip-ready").exists()
    p.open("interpreter")
    r = scratch.run()
    assert (r.returncode, r.stderr) == (0, b"")
    assert p.events("pip-missing") == []
    run = p.events("run")[-1]
    assert run["n_missing"] == 0 and run["installed"], run


def test_killed_while_the_real_venv_module_runs(scratch):
    """Killed once the environment's interpreter exists but before ensurepip
    has installed pip: the next start creates over the half-made environment
    and completes with the real venv and pip (the requirements file is empty;
    no index is used). The real module puts seconds between the two, and
    nothing here holds it in between: a kill that came after pip even so
    (this test not run in time to see the interpreter) did not make the
    case, and the start is made again, up to five times."""
    (scratch.bin / "python3").symlink_to("/usr/bin/python3")
    scratch.bundle({"main.py": "print('app ran')\n", "requirements.txt": ""})
    env = dict(scratch.env, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    venv_py = scratch.venv_py

    def pip_installed():
        return any(scratch.data_root.glob("runtime/.venv/lib/python3*/site-packages/pip/__init__.py"))
    for _ in range(5):
        shutil.rmtree(scratch.data_root, ignore_errors=True)
        proc = scratch.start(env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        wait_for(lambda: os.path.lexists(venv_py) or proc.poll() is not None, step=0.005)
        assert proc.poll() is None, "no environment appeared"
        kill_group(proc)
        if not pip_installed():
            break
    else:
        pytest.fail("every kill came after pip was installed")

    r = scratch.run(env=env, timeout=300)
    assert r.returncode == 0, r.stderr
    assert b"app ran" in r.stdout
    assert pip_installed()


# The environment's interpreter passes the probe once a requirements
# installation has ended (in the stand-ins' log).
ONCE_INSTALLED = {"exit": "0 if ROLE == 'venv' and '\"phase\": \"end\", \"op\": "
                          "\"requirements\"' in open(LOG).read() else 1"}


@pytest.mark.parametrize("desktop", [False, True], ids=["terminal", "desktop"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_a_killed_launcher_takes_its_installer_with_it(scratch, sig, desktop):
    """pip waits at a gate, having left a daemon behind that keeps every
    descriptor it inherited; the launcher alone is killed. pip ends too; the
    daemon lives on, and an immediate second start installs and hands over.
    Only the tools get the death signal: not the dialog, not the application,
    which keeps the launcher's process."""
    fakes = first_start(scratch, {"probe": ONCE_INSTALLED,
                                  "requirements": {"gate": "held", "daemon": True}})
    if desktop:
        scratch.env["MARENLODE_DESKTOP"] = "1"
    launcher = scratch.start(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    left = []
    try:
        fakes.at_gate("held")
        [pip] = fakes.events(op="requirements", phase="start")
        left = [e["left"] for e in fakes.events(op="requirements", phase="left")]
        assert pip["ppid"] == launcher.pid and pip["pdeathsig"] == signal.SIGKILL
        os.kill(launcher.pid, sig)
        launcher.wait(HANG)
        assert process_gone(pip["pid"]), "pip lived on after its launcher"
        assert left and not ended(left[0])

        fakes.configure({"probe": ONCE_INSTALLED})
        fakes.clear()
        r = scratch.run(stdin=subprocess.DEVNULL, timeout=HANG)
        assert r.returncode == 0, r.stderr
        # From the menu pip is asked its version once more after the upgrade.
        asked = ["pip-version"] if desktop else []
        assert fakes.tool_ops() == ["pip-version", "upgrade", *asked, "requirements", "run"]
        deaths = {e.get("op", "dialog"): e["pdeathsig"] for e in fakes.events(phase="start")
                  if e.get("op") != "probe"}
        assert deaths == {"pip-version": signal.SIGKILL, "upgrade": signal.SIGKILL,
                          "requirements": signal.SIGKILL, "run": 0, "dialog": 0}
    finally:
        if launcher.poll() is None:
            os.killpg(launcher.pid, signal.SIGKILL)
            launcher.wait()
        for pid in left:
            os.kill(pid, signal.SIGKILL)
