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
import json
import os
import pathlib
import shutil
import stat
import subprocess
import sys

import pytest

from conftest import WRAPPER

NOBODY = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

RAW_STAND_IN = r'''#!/usr/bin/python3 -S
import json, os, sys
with open("/proc/self/environ", "rb") as f:
    env = f.read().split(b"\0")[:-1]
rec = {"argv": [os.fsencode(a).decode("latin-1") for a in sys.argv],
       "env": [e.decode("latin-1") for e in env], "uid": os.getuid()}
fd = os.open(@LOG@, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
os.write(fd, (json.dumps(rec) + "\n").encode())
os.close(fd)
'''

# Reads {"argv": [...], "envp": [...]} (latin-1 strings) from its input and
# replaces itself with argv under envp, entries passed exactly as they are.
EXECVE = r'''
import ctypes, json, sys
given = json.load(sys.stdin)
argv = [a.encode("latin-1") for a in given["argv"]]
envp = [e.encode("latin-1") for e in given["envp"]]
libc = ctypes.CDLL(None, use_errno=True)
libc.execve(argv[0], (ctypes.c_char_p * (len(argv) + 1))(*argv, None),
            (ctypes.c_char_p * (len(envp) + 1))(*envp, None))
print("execve:", ctypes.get_errno(), file=sys.stderr)
sys.exit(127)
'''


class Raw:
    def __init__(self, scratch, log_dir=None):
        self.scratch = scratch
        log_dir = pathlib.Path(log_dir or scratch.root)
        log_dir.mkdir(exist_ok=True)
        self.log = log_dir / "raw.jsonl"
        scratch.bundle()
        self.python3 = self.stand_in(scratch.bin / "python3")

    def stand_in(self, path):
        path = pathlib.Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(RAW_STAND_IN.replace("@LOG@", repr(str(self.log))))
        path.chmod(0o755)
        return path

    def start(self, envp, prefix=()):
        argv = [*prefix, *map(str, self.scratch.command())]
        argv[0] = shutil.which(argv[0]) or argv[0]
        return subprocess.run([sys.executable, "-c", EXECVE], cwd=self.scratch.root,
                              input=json.dumps({"argv": argv, "envp": envp}).encode(),
                              capture_output=True, timeout=120)

    def records(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]


def base_env(scratch):
    return [f"HOME={scratch.home}", f"XDG_DATA_HOME={scratch.xdg}", f"TMPDIR={scratch.tmp}",
            f"PATH={scratch.bin}", "LANG=C.UTF-8"]


def check_environments(records, envp, probe_argv0):
    """The probe got envp exactly; the application got envp with the library
    path rule applied and nothing else changed."""
    probe, app = records[0], records[-1]
    assert probe["argv"] == [probe_argv0, "-c", "import PySide6, faster_whisper, av, ctranslate2"]
    if WRAPPER:  # valgrind edits the environment of the program it runs
        return
    assert probe["env"] == envp, "the probe's environment differs from the launcher's"
    origs = [e.split("=", 1)[1] for e in envp if e.startswith("LD_LIBRARY_PATH_ORIG=")]
    lib = [e for e in app["env"] if e.startswith("LD_LIBRARY_PATH=")]
    if origs:
        assert len(lib) == 1 and lib[0].split("=", 1)[1] in origs, lib
    else:
        assert lib == [], lib
    others = lambda env: [e for e in env if "=" in e and not e.startswith("LD_LIBRARY_PATH=")]
    assert others(app["env"]) == others(envp)
    # Entries without "=" are no variables: passed on or dropped, never changed.
    assert set(app["env"]) <= set(envp) | set(lib)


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
    assert (app / ".extracted_v100_2").is_file()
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
    assert (fallback / "app_v100" / ".extracted_v100_2").is_file()
    assert raw.records()[-1]["argv"][1] == str(fallback / "app_v100" / "main.py")
    if home == "regular-file":
        assert target.read_text() == "not a directory\n"
    if home == "empty":
        assert not pathlib.Path("/.local/share/Marenlode").exists()
