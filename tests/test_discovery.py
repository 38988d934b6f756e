"""Interpreter discovery: the candidates in order, the import probe, the
executable search, and candidates that are skipped or end the launcher.
The fixed candidate in /tmp is covered by test_fixed_venv_serial.py."""
import os

import pytest

from support.launcher import EMULATOR, NOBODY, failed, handed_over, open_to_others
from support.layout import STAMP
from support.stand_ins import PROBE_ARGS
from support.strace import traced

SIGNAL = "os.kill(os.getpid(), 9)"   # a probe status that ends the stand-in by SIGKILL


@pytest.fixture
def s(scratch):
    scratch.bundle()
    scratch.log = scratch.root / "calls.jsonl"
    scratch.stdin = scratch.root / "stdin.txt"
    scratch.stdin.write_text("input\n")
    return scratch


def paths(s):
    return {"venv": str(s.venv_py), "python3": str(s.bin / "python3"),
            "python": str(s.bin / "python")}


def start(s, env=None, cwd=None):
    with open(s.stdin) as stdin:
        return s.run(env=env, cwd=cwd, stdin=stdin)


def probes_and_runs(s):
    calls = s.calls(s.log)
    return ([c for c in calls if c["argv"][1:] == PROBE_ARGS],
            [c for c in calls if c["argv"][1:] != PROBE_ARGS])


# (id, probe status of each present candidate, candidates probed in order)
ORDER = [
    ("all-pass", {"venv": 0, "python3": 0, "python": 0}, ["venv"]),
    ("venv-fails", {"venv": 1, "python3": 0, "python": 0}, ["venv", "python3"]),
    ("two-fail", {"venv": 1, "python3": 255, "python": 0}, ["venv", "python3", "python"]),
    ("venv-killed", {"venv": SIGNAL, "python3": 0}, ["venv", "python3"]),
    ("no-venv", {"python3": 0, "python": 0}, ["python3"]),
    ("only-python", {"python": 0}, ["python"]),
    ("python3-fails", {"python3": 2, "python": 0}, ["python3", "python"]),
]


@pytest.mark.parametrize("present,probed", [o[1:] for o in ORDER], ids=[o[0] for o in ORDER])
def test_candidates_in_order(s, present, probed):
    where = paths(s)
    for name, status in present.items():
        s.stand_in(where[name], probe_exit=status)
    work = s.root / "work"
    work.mkdir()
    handed_over(start(s, cwd=work))
    probes, runs = probes_and_runs(s)
    assert [p["argv"][0] for p in probes] == [where[n] for n in probed]
    for p in probes:
        assert p["fds"]["1"] == p["fds"]["2"] == "/dev/null"
        assert p["fds"]["0"] == str(s.stdin)
        # The probe runs in the application directory, which main.py's
        # import path starts with; the application gets the launcher's.
        assert p["env"] == s.env and p["cwd"] == str(s.app_dir)
    assert len(runs) == 1
    assert runs[0]["argv"] == [where[probed[-1]], str(s.app_dir / "main.py")]
    assert runs[0]["fds"]["0"] == str(s.stdin) and runs[0]["cwd"] == str(work)


def make_dir(p):
    p.mkdir(parents=True)


def make_dangling(p):
    p.parent.mkdir(parents=True, exist_ok=True)
    p.symlink_to(p.parent / "gone")


@pytest.mark.parametrize("make", [make_dir, make_dangling], ids=["directory", "dangling-link"])
def test_venv_candidate_that_is_no_regular_file_is_skipped(s, make):
    make(s.venv_py)
    s.stand_in(s.bin / "python3")
    handed_over(start(s))
    probes, runs = probes_and_runs(s)
    assert [p["argv"][0] for p in probes] == [str(s.bin / "python3")]


def test_links_are_not_resolved(s):
    """A venv candidate that is a link, reached through a linked PATH entry:
    the same text is probed and handed over."""
    s.stand_in(s.root / "real" / "python", probe_exit=1)
    s.venv_py.parent.mkdir(parents=True)
    s.venv_py.symlink_to(s.root / "real" / "python")
    s.stand_in(s.root / "realbin" / "python3")
    (s.root / "linkbin").symlink_to(s.root / "realbin")
    env = {**s.env, "PATH": f"{s.root}/linkbin"}
    handed_over(start(s, env=env))
    probes, runs = probes_and_runs(s)
    assert [p["argv"][0] for p in probes] == [str(s.venv_py), f"{s.root}/linkbin/python3"]
    assert runs[0]["argv"][0] == f"{s.root}/linkbin/python3"


def search_dirs(s):
    b1, b2 = s.root / "b1", s.root / "b2"
    b1.mkdir()
    s.stand_in(b2 / "python3")
    return b1, b2


# (id, how the first PATH directory spoils python3, PATH)
SEARCH = [
    ("directory-first", lambda b1: (b1 / "python3").mkdir(), "{b1}:{b2}"),
    ("not-executable-first", lambda b1: (b1 / "python3").write_text("#!/bin/sh\n"), "{b1}:{b2}"),
    ("missing-dir-first", lambda b1: b1.rmdir(), "{b1}:{b2}"),
]


@pytest.mark.parametrize("spoil,path", [x[1:] for x in SEARCH], ids=[x[0] for x in SEARCH])
def test_executable_search_skips_unusable_entries(s, spoil, path):
    b1, b2 = search_dirs(s)
    spoil(b1)
    handed_over(start(s, env={**s.env, "PATH": path.format(b1=b1, b2=b2)}))
    probes, runs = probes_and_runs(s)
    assert [p["argv"][0] for p in probes] == [str(b2 / "python3")]
    assert runs[0]["argv"][0] == str(b2 / "python3")


@pytest.mark.parametrize("path", [":{b2}", "{b1}::{b2}", "{b1}:"])
def test_empty_path_entry_is_the_working_directory(s, path):
    b1, b2 = search_dirs(s)
    work = s.root / "work"
    s.stand_in(work / "python3")
    handed_over(start(s, env={**s.env, "PATH": path.format(b1=b1, b2=b2)}, cwd=work))
    probes, runs = probes_and_runs(s)
    # The probe, run in the application directory, is given the same file
    # by its absolute path; the hand-over keeps the search's text.
    assert len(probes) == 1 and probes[0]["argv"][0] == str(work / "python3")
    assert runs[0]["argv"][0] in ("python3", "./python3") and runs[0]["cwd"] == str(work)


def launcher_file_lookups(s, env):
    """The paths that the launcher's own process named in file system calls
    before it handed over (the venv candidate passes)."""
    s.stand_in(s.venv_py)
    trace = s.root / "trace.txt"
    r = traced(s, "-e", "trace=%file", "-o", trace, env=env)
    handed_over(r)
    lines = trace.read_text().splitlines()
    last_exec = max(i for i, line in enumerate(lines) if line.startswith("execve("))
    return [line.split('"')[1] for line in lines[1:last_exec] if '"' in line]


def test_unset_path_searches_the_default_path(s):
    looked = launcher_file_lookups(s, {k: v for k, v in s.env.items() if k != "PATH"})
    assert {"/bin/python3", "/usr/bin/python3"} & set(looked), looked
    assert {"/bin/python", "/usr/bin/python"} & set(looked), looked


@pytest.mark.skipif(bool(EMULATOR), reason="qemu-user looks every path up under its -L root "
                    "first, and strace sees those lookups as the launcher's")
def test_empty_path_finds_nothing(s):
    (s.root / "python3").write_text("")
    looked = launcher_file_lookups(s, {**s.env, "PATH": ""})
    assert not [p for p in looked if os.path.basename(p) in ("python3", "python")
                and p != str(s.venv_py)], looked


# A venv candidate that passes the regular-file test but cannot be started.
UNSTARTABLE = [
    ("not-executable", "#!/usr/bin/python3\n", 0o644, "Permission denied"),
    ("exec-format", "\x00\x01\x02\x03 not a program\n", 0o755, "Exec format error"),
    ("missing-script-interpreter", "#!/nonexistent/python3\n", 0o755, "No such file or directory"),
]


@pytest.mark.skipif(bool(EMULATOR), reason="qemu-user runs vfork as fork, so the launcher "
                    "never sees its child's exec failure")
@pytest.mark.parametrize("text,mode,error", [u[1:] for u in UNSTARTABLE], ids=[u[0] for u in UNSTARTABLE])
def test_unstartable_candidate_ends_the_launcher(s, text, mode, error):
    s.venv_py.parent.mkdir(parents=True)
    s.venv_py.write_text(text)
    s.venv_py.chmod(mode)
    s.stand_in(s.bin / "python3")
    s.stand_in(s.bin / "python")
    failed(start(s), 72, f'"{s.venv_py}"', error)
    assert s.calls(s.log) == []
    # No provisioning followed: nothing new in the data directory.
    assert sorted(os.listdir(s.data_root)) == ["app_v100", "runtime"]
    assert os.listdir(s.venv_py.parent.parent.parent) == [".venv"]
    assert os.listdir(s.venv_py.parent) == ["python"]


def test_candidate_that_cannot_be_examined_ends_the_launcher(s):
    """The user may not search runtime/: the regular-file test cannot answer."""
    s.app_dir.mkdir(parents=True)
    (s.app_dir / STAMP).write_bytes(b"ok")
    s.stand_in(s.venv_py)
    (s.data_root / "runtime").chmod(0o700)
    s.stand_in(s.bin / "python3")
    open_to_others(s.root)
    s.log.touch()
    s.log.chmod(0o666)
    r = s.run(under=NOBODY)
    failed(r, 72, str(s.data_root / "runtime"), "Permission denied")
    assert s.calls(s.log) == []
