"""The hand-over: argument vector, application environment, process, open
descriptors, and a hand-over that fails."""
import os
import subprocess

import pytest

from support.launcher import failed, handed_over
from support.layout import STAMP
from support.stand_ins import PROBE_ARGS


@pytest.fixture
def s(scratch):
    scratch.bundle()
    scratch.log = scratch.root / "calls.jsonl"
    return scratch


def split(s):
    calls = s.calls(s.log)
    return ([c for c in calls if c["argv"][1:] == PROBE_ARGS],
            [c for c in calls if c["argv"][1:] != PROBE_ARGS])


def latin1(arg):
    return arg.decode("latin-1") if isinstance(arg, bytes) else os.fsencode(arg).decode("latin-1")


ARGS = [
    ("none", []),
    ("empty", [""]),
    ("blanks", [" ", "a b", "\t x \n"]),
    ("not-utf8", [b"\xff\xfe", b"caf\xe9", b"\xc3("]),
    ("interpreter-options", ["-c", "print(1)", "-m", "pip", "-I", "--", "-"]),
    ("mixed", ["main.py", "", "--help", b"\x80", "last"]),
]


@pytest.mark.parametrize("args", [a[1] for a in ARGS], ids=[a[0] for a in ARGS])
def test_arguments_are_forwarded_byte_for_byte(s, args):
    py = str(s.bin / "python3")
    s.stand_in(py)
    handed_over(s.run(*args))
    probes, runs = split(s)
    assert len(runs) == 1
    assert runs[0]["argv"] == [py, str(s.app_dir / "main.py"), *map(latin1, args)]


def test_relative_data_directory_gives_relative_paths(s):
    venv_py = "data/Marenlode/runtime/.venv/bin/python"
    s.stand_in(s.root / venv_py)
    handed_over(s.run(env={**s.env, "XDG_DATA_HOME": "data"}))
    probes, runs = split(s)
    # The probe runs in the application directory, so it is given the
    # interpreter's absolute path; the application gets the relative texts
    # and the launcher's working directory.
    assert [(p["argv"][0], p["cwd"]) for p in probes] == [(str(s.root / venv_py),
                                                           str(s.root / "data/Marenlode/app_v100"))]
    assert runs[0]["argv"] == [venv_py, "data/Marenlode/app_v100/main.py"]
    assert runs[0]["cwd"] == str(s.root)


# (id, LD_LIBRARY_PATH, LD_LIBRARY_PATH_ORIG, what the application gets for them; None = absent)
LIBRARY_PATHS = [
    ("both", "/launcher/lib", "/original/lib", "/original/lib", "/original/lib"),
    ("neither", None, None, None, None),
    ("orig-empty", "/launcher/lib", "", "", ""),
    ("orig-empty-only", None, "", "", ""),
    ("orig-only", None, "/original/lib", "/original/lib", "/original/lib"),
    ("launcher-only", "/launcher/lib", None, None, None),
    ("launcher-empty", "", None, None, None),
]


@pytest.mark.parametrize("ld,orig,app_ld,app_orig", [x[1:] for x in LIBRARY_PATHS],
                         ids=[x[0] for x in LIBRARY_PATHS])
def test_library_path_is_restored_for_the_application_only(s, ld, orig, app_ld, app_orig):
    """A failing candidate shows what the probe gets: the launcher's
    environment unchanged. The application gets it with only the library
    path rule applied."""
    s.stand_in(s.venv_py, probe_exit=1)
    s.stand_in(s.bin / "python3")
    env = dict(s.env)
    for name, value in (("LD_LIBRARY_PATH", ld), ("LD_LIBRARY_PATH_ORIG", orig)):
        if value is not None:
            env[name] = value
    handed_over(s.run(env=env))
    probes, runs = split(s)
    assert len(probes) == 2 and all(p["env"] == env for p in probes)
    want = {k: v for k, v in env.items() if not k.startswith("LD_LIBRARY_PATH")}
    for name, value in (("LD_LIBRARY_PATH", app_ld), ("LD_LIBRARY_PATH_ORIG", app_orig)):
        if value is not None:
            want[name] = value
    assert runs[0]["env"] == want


@pytest.mark.parametrize("status", [0, 37])
def test_application_keeps_the_process(s, status):
    s.stand_in(s.bin / "python3", run_exit=status)
    p = s.start(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = p.communicate(timeout=300)
    assert (p.returncode, out, err) == (status, b"", b"")
    probes, runs = split(s)
    assert runs[0]["pid"] == p.pid and runs[0]["ppid"] == os.getpid()
    assert probes[0]["ppid"] == p.pid


def first_start(s):
    s.stand_in(s.bin / "python3")


def stamped_start(s):
    first_start(s)
    handed_over(s.run())
    s.log.unlink()


def after_failed_probe(s):
    s.stand_in(s.venv_py, probe_exit=1)
    s.stand_in(s.bin / "python3")


@pytest.mark.parametrize("prepare", [first_start, stamped_start, after_failed_probe])
def test_application_gets_only_the_standard_streams(s, prepare):
    prepare(s)
    handed_over(s.run())
    probes, runs = split(s)
    assert sorted(runs[0]["fds"]) == ["0", "1", "2"], runs[0]["fds"]
    assert (s.app_dir / STAMP).is_file()


# The probe itself spoils the interpreter, so that the hand-over finds it so.
SPOILED = [
    ("removed", "os.remove(sys.argv[0]) or 0", "No such file or directory"),
    ("made-not-executable", "os.chmod(sys.argv[0], 0o644) or 0", "Permission denied"),
]


@pytest.mark.parametrize("spoil,error", [x[1:] for x in SPOILED], ids=[x[0] for x in SPOILED])
def test_failed_hand_over_tries_nothing_else(s, spoil, error):
    s.stand_in(s.venv_py, probe_exit=spoil)
    s.stand_in(s.bin / "python3")
    failed(s.run(), 74, f'"{s.venv_py}"', error)
    probes, runs = split(s)
    assert [p["argv"][0] for p in probes] == [str(s.venv_py)] and runs == []
    assert (s.app_dir / STAMP).is_file()
