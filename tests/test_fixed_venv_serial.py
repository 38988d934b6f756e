"""Fixed paths in /tmp: the second interpreter candidate
/tmp/marenlode-venv/bin/python, and the fallback data directory /tmp/Marenlode.

Each test makes the path itself and removes it; an existing one is put aside
and restored. Launchers of other tests running meanwhile may probe the fixed
candidate: its stand-in passes only for this test's launchers (they carry a
token in their environment), and only their records are read."""
import os
import pathlib
import shutil
import uuid

import pytest

from support.launcher import NOBODY, failed, handed_over, open_to_others
from support.layout import STAMP
from support.stand_ins import PROBE_ARGS

FIXED = pathlib.Path("/tmp/marenlode-venv")
FIXED_PY = str(FIXED / "bin" / "python")


def remove(p):
    if os.path.islink(p) or os.path.isfile(p):
        os.unlink(p)
    elif os.path.isdir(p):
        shutil.rmtree(p)


@pytest.fixture
def set_aside():
    """Put any existing entry at a fixed path aside for the test, then restore it."""
    saved = {}

    def take(path):
        if os.path.lexists(path):
            saved[path] = path.with_name(f"{path.name}.saved-{uuid.uuid4().hex}")
            os.rename(path, saved[path])
        return path
    yield take
    for path, aside in saved.items():
        remove(path)
        os.rename(aside, path)


@pytest.fixture
def s(scratch, set_aside):
    set_aside(FIXED)
    scratch.token = uuid.uuid4().hex
    scratch.env["MARENLODE_FIXED_TOKEN"] = scratch.token
    scratch.bundle()
    scratch.log = scratch.root / "calls.jsonl"
    scratch.log.touch()
    scratch.log.chmod(0o666)
    scratch.stand_in(scratch.bin / "python3")
    yield scratch
    remove(FIXED)


def fixed_stand_in(s, passes=True):
    gate = f'(0 if os.environ.get("MARENLODE_FIXED_TOKEN") == "{s.token}" else 1)'
    s.stand_in(FIXED_PY, probe_exit=gate if passes else 1)


def good(s):
    fixed_stand_in(s)


def with_mode(mode, bin_mode=0o755):
    def make(s):
        fixed_stand_in(s)
        FIXED.chmod(mode)
        (FIXED / "bin").chmod(bin_mode)
    return make


def foreign(s):
    fixed_stand_in(s)
    os.chown(FIXED, 65534, 65534)


def link_to_good(s):
    real = s.root / "real-venv"
    s.stand_in(real / "bin" / "python")
    FIXED.symlink_to(real)


def python_is_a_directory(s):
    (FIXED / "bin" / "python").mkdir(parents=True)


# (id, set-up, candidates probed, the one handed over to)
CASES = [
    ("accepted", good, [FIXED_PY], FIXED_PY),
    ("mode-0700", with_mode(0o700), [FIXED_PY], FIXED_PY),
    ("only-top-dir-counts", with_mode(0o755, bin_mode=0o777), [FIXED_PY], FIXED_PY),
    ("mode-0775", with_mode(0o775), ["python3"], "python3"),
    ("mode-0757", with_mode(0o757), ["python3"], "python3"),
    ("other-owner", foreign, ["python3"], "python3"),
    ("symlink-to-good-dir", link_to_good, ["python3"], "python3"),
    ("regular-file", lambda s: FIXED.write_text("x"), ["python3"], "python3"),
    ("absent", lambda s: None, ["python3"], "python3"),
    ("python-is-a-directory", python_is_a_directory, ["python3"], "python3"),
    ("probe-fails", lambda s: fixed_stand_in(s, passes=False), [FIXED_PY, "python3"], "python3"),
]


def mine(s):
    calls = [c for c in s.calls(s.log) if c["env"].get("MARENLODE_FIXED_TOKEN") == s.token]
    return ([c["argv"][0] for c in calls if c["argv"][1:] == PROBE_ARGS],
            [c["argv"] for c in calls if c["argv"][1:] != PROBE_ARGS])


def short(s, path):
    return "python3" if path == str(s.bin / "python3") else path


@pytest.mark.parametrize("make,probed,chosen", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_fixed_candidate(s, make, probed, chosen):
    make(s)
    before = os.lstat(FIXED) if os.path.lexists(FIXED) else None
    handed_over(s.run())
    probes, runs = mine(s)
    assert [short(s, p) for p in probes] == probed
    assert [short(s, r[0]) for r in runs] == [chosen]
    assert runs[0][1] == str(s.app_dir / "main.py")
    if before:   # examined, never written
        after = os.lstat(FIXED)
        assert (after.st_mode, after.st_uid) == (before.st_mode, before.st_uid)


def test_private_venv_comes_before_the_fixed_candidate(s):
    fixed_stand_in(s)
    s.stand_in(s.venv_py)
    handed_over(s.run())
    assert mine(s) == ([str(s.venv_py)], [[str(s.venv_py), str(s.app_dir / "main.py")]])


@pytest.mark.parametrize("owner,chosen", [(65534, FIXED_PY), (0, "python3")],
                         ids=["own-dir", "roots-dir"])
def test_fixed_candidate_owner_is_the_effective_user(s, owner, chosen):
    fixed_stand_in(s)
    os.chown(FIXED, owner, owner)
    open_to_others(s.root)
    os.chown(s.xdg, 65534, 65534)
    handed_over(s.run(under=NOBODY))
    probes, runs = mine(s)
    assert [short(s, r[0]) for r in runs] == [chosen]


def test_fallback_in_slash_tmp(scratch, set_aside):
    """TMPDIR, TEMP and TMP unset: the fallback is /tmp/Marenlode, made 0700
    and reused by the next start."""
    fallback = set_aside(pathlib.Path("/tmp/Marenlode"))
    scratch.bundle()
    log = scratch.stand_in(scratch.bin / "python3")
    (scratch.root / "file").write_text("")
    env = {k: v for k, v in scratch.env.items() if k not in ("TMPDIR", "TEMP", "TMP")}
    env["XDG_DATA_HOME"] = str(scratch.root / "file" / "share")
    try:
        for _ in range(2):
            handed_over(scratch.run(env=env))
            st = os.lstat(fallback)
            assert oct(st.st_mode) == oct(0o040700) and st.st_uid == os.geteuid()
            assert (fallback / "app_v100" / STAMP).read_bytes() == b"ok"
        runs = [c["argv"] for c in scratch.calls(log) if c["argv"][1:] != PROBE_ARGS]
        assert runs == [[str(scratch.bin / "python3"), "/tmp/Marenlode/app_v100/main.py"]] * 2
        # A fallback entry that others may write is refused and left alone.
        fallback.chmod(0o777)
        failed(scratch.run(env=env), 70, '"/tmp/Marenlode"')
        assert oct(fallback.stat().st_mode & 0o7777) == "0o777"
    finally:
        remove(fallback)
