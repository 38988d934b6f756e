"""Odd environments: entries without "=", duplicate names, a very long PATH,
PATH entries that are files or may not be searched, a HOME that is not a
directory.

Python's own exec functions take the environment as a dict, which cannot
hold an entry without "=" or a name twice, so the launcher is started
through execve called with ctypes, with the environment as a list of byte
strings. The stand-in interpreter records its environment exactly as it
received it (/proc/self/environ), for the import probe (which gets the
launcher's environment unchanged) and for the application (which gets it
with LD_LIBRARY_PATH restored from LD_LIBRARY_PATH_ORIG, or removed).
"""
import os
import pathlib
import stat

import pytest

from support.launcher import NOBODY, WRAPPER
from support.layout import STAMP
from support.stand_ins import PROBE_ARGS, recording_interpreter, records


class Raw:
    def __init__(self, scratch, log_dir=None):
        self.scratch = scratch
        log_dir = pathlib.Path(log_dir or scratch.root)
        log_dir.mkdir(exist_ok=True)
        self.log = log_dir / "raw.jsonl"
        scratch.bundle()
        self.python3 = self.stand_in(scratch.bin / "python3")

    def stand_in(self, path):
        return recording_interpreter(path, self.log)

    def start(self, envp, prefix=()):
        return self.scratch.run_with_environ(envp, under=prefix)

    def records(self):
        return records(self.log)


def base_env(scratch):
    return [f"HOME={scratch.home}", f"XDG_DATA_HOME={scratch.xdg}", f"TMPDIR={scratch.tmp}",
            f"PATH={scratch.bin}", "LANG=C.UTF-8"]


def check_environments(records, envp, probe_argv0):
    """The probe got envp exactly; the application got envp with the library
    path rule applied and nothing else changed."""
    probe, app = records[0], records[-1]
    assert probe["argv"] == [probe_argv0, *PROBE_ARGS]
    if WRAPPER:  # valgrind edits the environment of the program it runs
        return
    assert probe["environ"] == envp, "the probe's environment differs from the launcher's"
    origs = [e.split("=", 1)[1] for e in envp if e.startswith("LD_LIBRARY_PATH_ORIG=")]
    lib = [e for e in app["environ"] if e.startswith("LD_LIBRARY_PATH=")]
    if origs:
        assert len(lib) == 1 and lib[0].split("=", 1)[1] in origs, lib
    else:
        assert lib == [], lib
    others = lambda env: [e for e in env if "=" in e and not e.startswith("LD_LIBRARY_PATH=")]
    assert others(app["environ"]) == others(envp)
    # Entries without "=" are no variables: passed on or dropped, never changed.
    assert set(app["environ"]) <= set(envp) | set(lib)


LD = "LD_LIBRARY_PATH"
ENVIRONMENTS = {
    "entries-without-equals": ["JUNK", "", "=value-without-name", f"{LD}=/x", "A=1"],
    "library-path-twice": [f"{LD}=/a", "B=2", f"{LD}=/b"],
    "library-path-twice-with-orig": [f"{LD}=/a", f"{LD}_ORIG=/o", f"{LD}=/b"],
    "orig-twice": [f"{LD}_ORIG=/o1", f"{LD}=/a", f"{LD}_ORIG=/o2"],
    "orig-without-equals": [f"{LD}_ORIG", f"{LD}=/a"],
    "library-path-without-equals": [LD, f"{LD}_ORIG=/o"],
    "orig-empty-and-name-only": [f"{LD}_ORIG=", LD, f"{LD}="],
}


@pytest.mark.parametrize("extra", ENVIRONMENTS.values(), ids=ENVIRONMENTS.keys())
def test_odd_entries_reach_the_probe_unchanged_and_the_application_restored(scratch, extra):
    raw = Raw(scratch)
    envp = base_env(scratch) + extra
    r = raw.start(envp)
    assert (r.returncode, r.stderr) == (0, b""), r.stderr
    records = raw.records()
    assert len(records) == 2 and records[-1]["argv"][1] == str(scratch.app_dir / "main.py")
    check_environments(records, envp, str(raw.python3))


def test_data_directory_named_twice(scratch):
    """XDG_DATA_HOME twice: one of them is used, for all of the start."""
    raw = Raw(scratch)
    first, second = scratch.root / "first", scratch.root / "second"
    envp = [e for e in base_env(scratch) if not e.startswith("XDG_DATA_HOME=")]
    envp += [f"XDG_DATA_HOME={first}", f"XDG_DATA_HOME={second}"]
    r = raw.start(envp)
    assert (r.returncode, r.stderr) == (0, b"")
    made = [d for d in (first, second) if (d / "Marenlode").exists()]
    assert len(made) == 1
    app = made[0] / "Marenlode" / "app_v100"
    assert (app / STAMP).is_file()
    assert raw.records()[-1]["argv"][1] == str(app / "main.py")


@pytest.mark.parametrize("shape", ["many-entries", "one-entry-beyond-path-max"])
def test_very_long_path(scratch, shape):
    """About 100,000 characters of PATH (a single entry of the environment
    may not exceed 128 KiB) before the directory with python3."""
    raw = Raw(scratch)
    if shape == "many-entries":
        head = ":".join(f"/nonexistent/{i:06d}" for i in range(5200))
    else:
        head = "/" + "d" * 100_000
    path = f"{head}:{scratch.bin}"
    assert len(path) > 100_000
    envp = [e for e in base_env(scratch) if not e.startswith("PATH=")] + [f"PATH={path}"]
    r = raw.start(envp)
    assert (r.returncode, r.stderr) == (0, b""), r.stderr
    check_environments(raw.records(), envp, str(raw.python3))


def open_to_nobody(scratch, owned):
    """Let uid 65534 reach the scratch tree (pytest's base is 0700) and own the
    directories it must write to."""
    for d in [scratch.root, *scratch.root.parents]:
        d.chmod(d.stat().st_mode | 0o111)
    for d in owned:
        d.mkdir(exist_ok=True)
        os.chown(d, 65534, 65534)
    scratch.launcher.chmod(0o755)
    scratch.bundle_path.chmod(0o644)


def test_path_entries_that_are_files_or_closed_directories(scratch):
    """As uid 65534: a file, a directory it may not search (holding a python3),
    a python3 it may not execute and a python3 that is a directory come before
    the usable one; each is passed over."""
    logs = scratch.root / "logs"
    raw = Raw(scratch, log_dir=logs)
    closed = scratch.root / "closed"
    raw.stand_in(closed / "python3")
    closed.chmod(0o700)
    noexec = scratch.root / "noexec"
    raw.stand_in(noexec / "python3").chmod(0o644)
    isdir = scratch.root / "isdir"
    (isdir / "python3").mkdir(parents=True)
    (isdir / "python3").chmod(0o777)
    plain_file = scratch.root / "plain-file"
    plain_file.write_text("")
    open_to_nobody(scratch, [scratch.home, scratch.xdg, scratch.tmp, logs])
    path = f"{plain_file}:/etc/passwd:{closed}:{noexec}:{isdir}:{scratch.bin}"
    envp = [e for e in base_env(scratch) if not e.startswith("PATH=")] + [f"PATH={path}"]
    r = raw.start(envp, prefix=NOBODY)
    assert (r.returncode, r.stderr) == (0, b""), r.stderr
    records = raw.records()
    assert {rec["uid"] for rec in records} == {65534}
    check_environments(records, envp, str(raw.python3))


@pytest.mark.parametrize("home, as_nobody", [
    ("regular-file", False),
    ("dangling-link", False),
    ("file-below", False),
    ("empty", True),
    ("unset", True),
], ids=["home-is-a-file", "home-is-a-dangling-link", "home-below-a-file", "home-empty", "home-unset"])
def test_home_that_is_not_a_directory(scratch, home, as_nobody):
    """Without XDG_DATA_HOME the data directory would lie under HOME; when that
    cannot be made, the private fallback in TMPDIR is used (mode 0700)."""
    logs = scratch.root / "logs"
    raw = Raw(scratch, log_dir=logs)
    envp = [e for e in base_env(scratch) if not e.startswith(("HOME=", "XDG_DATA_HOME="))]
    target = scratch.root / "home-entry"
    if home == "regular-file":
        target.write_text("not a directory\n")
        envp.append(f"HOME={target}")
    elif home == "dangling-link":
        target.symlink_to(scratch.root / "nowhere")
        envp.append(f"HOME={target}")
    elif home == "file-below":
        target.write_text("")
        envp.append(f"HOME={target}/sub")
    elif home == "empty":  # /.local/share, which uid 65534 may not create
        envp.append("HOME=")
    # "unset": the user database gives /nonexistent for uid 65534.
    if as_nobody:
        open_to_nobody(scratch, [scratch.tmp, logs])
    r = raw.start(envp, prefix=NOBODY if as_nobody else ())
    assert (r.returncode, r.stderr) == (0, b""), r.stderr
    fallback = scratch.tmp / "Marenlode"
    st = fallback.lstat()
    assert stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700
    assert (fallback / "app_v100" / STAMP).is_file()
    assert raw.records()[-1]["argv"][1] == str(fallback / "app_v100" / "main.py")
    if home == "regular-file":
        assert target.read_text() == "not a directory\n"
    if home == "empty":
        assert not pathlib.Path("/.local/share/Marenlode").exists()
