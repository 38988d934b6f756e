"""Shared fixtures for the black-box tests.

Every test gets a scratch directory with its own HOME, XDG_DATA_HOME, TMPDIR
and PATH, and a private copy of the launcher (the launcher looks for
app_bundle.zip beside its own file, so each test places its own bundle).
"""
import json
import os
import pathlib
import shlex
import shutil
import subprocess
import zipfile

import pytest

LAUNCHER = os.environ.get("MARENLODE_BIN", "")
# A command put in front of every launcher start, e.g. "valgrind -q
# --error-exitcode=99" (scripts/valgrind.sh); empty for a plain start.
WRAPPER = shlex.split(os.environ.get("MARENLODE_WRAPPER", ""))
SYSTEM_PYTHON = "/usr/bin/python3"
PROBE = "import PySide6, faster_whisper, av, ctranslate2"

# A stand-in interpreter: appends one JSON line per start to LOG (argv,
# environment, pid, parent, working directory, open descriptors and the
# ignored signals, all as latin-1 text so that any byte survives), then exits
# with PROBE_EXIT when started as the import probe and with RUN_EXIT otherwise.
# Without /proc (a sandbox) the descriptors and signals are recorded as None.
STAND_IN = r'''#!/usr/bin/python3 -S
import json, os, sys
fds, sigign = {}, None
try:
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds[fd] = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            pass
    sigign = [int(line.split()[1], 16) for line in open("/proc/self/status")
              if line.startswith("SigIgn:")][0]
except FileNotFoundError:
    fds = None
record = {
    "argv": [os.fsencode(a).decode("latin-1") for a in sys.argv],
    "env": {k.decode("latin-1"): v.decode("latin-1") for k, v in os.environb.items()},
    "pid": os.getpid(), "ppid": os.getppid(), "cwd": os.getcwd(), "fds": fds,
    "sigign": sigign,
}
with open(LOG, "a") as log:
    log.write(json.dumps(record) + "\n")
probe = len(sys.argv) > 1 and sys.argv[1] == "-c"
sys.exit(PROBE_EXIT if probe else RUN_EXIT)
'''


def sanitized(path):
    """Whether the launcher at path was built with AddressSanitizer, which
    needs /proc and reserves terabytes of address space."""
    return b"__asan_init" in pathlib.Path(path).read_bytes()


class Scratch:
    def __init__(self, root: pathlib.Path):
        self.root = root
        self.home = root / "home"
        self.xdg = root / "xdg"
        self.tmp = root / "tmp"
        self.bin = root / "bin"
        self.inst = root / "inst"
        for d in (self.home, self.xdg, self.tmp, self.bin, self.inst):
            d.mkdir()
        self.launcher = self.inst / "marenlode"
        shutil.copy2(LAUNCHER, self.launcher)
        self.env = {
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.xdg),
            "TMPDIR": str(self.tmp),
            "PATH": str(self.bin),
            "LANG": "C.UTF-8",
        }
        # A sanitizer run's settings reach the launcher (scripts/sanitize.sh).
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    @property
    def data_root(self) -> pathlib.Path:
        return self.xdg / "Marenlode"

    @property
    def app_dir(self) -> pathlib.Path:
        return self.data_root / "app_v100"

    @property
    def venv_py(self) -> pathlib.Path:
        return self.data_root / "runtime" / ".venv" / "bin" / "python"

    @property
    def bundle_path(self) -> pathlib.Path:
        return self.inst / "app_bundle.zip"

    def bundle(self, members=None, compression=zipfile.ZIP_DEFLATED):
        """Write app_bundle.zip beside the launcher with Python's zipfile."""
        if members is None:
            members = {"main.py": "print('app')\n", "requirements.txt": ""}
        with zipfile.ZipFile(self.bundle_path, "w", compression) as z:
            for name, data in members.items():
                z.writestr(name, data)
        return self.bundle_path

    def stand_in(self, path, probe_exit=0, run_exit=0, log=None):
        """Write a stand-in interpreter at path; returns its log file."""
        path = pathlib.Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        log = pathlib.Path(log or (self.root / "calls.jsonl"))
        text = (STAND_IN.replace("LOG", repr(str(log)))
                .replace("PROBE_EXIT", str(probe_exit))
                .replace("RUN_EXIT", str(run_exit)))
        path.write_text(text)
        path.chmod(0o755)
        return log

    @staticmethod
    def calls(log):
        log = pathlib.Path(log)
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    def command(self, *args):
        """The argument vector that starts the launcher (behind MARENLODE_WRAPPER)."""
        return [*WRAPPER, self.launcher, *args]

    def run(self, *args, env=None, cwd=None, timeout=120, **kw):
        """Start the launcher; args are str or bytes. Returns CompletedProcess."""
        return subprocess.run(self.command(*args), env=self.env if env is None else env,
                              cwd=cwd or self.root, capture_output=True, timeout=timeout, **kw)


@pytest.fixture
def scratch(tmp_path):
    if not LAUNCHER:
        pytest.fail("MARENLODE_BIN must name the built launcher")
    return Scratch(tmp_path)


def pytest_sessionfinish(session, exitstatus):
    """A passing file's scratch tree goes with it: the unpacking tests leave
    gigabytes, and the suite runs more than once on one disk (optimised,
    sanitised, inside the fresh-machine root). A failing file keeps its tree
    to be looked at."""
    basetemp = session.config.getoption("basetemp")
    if exitstatus == 0 and basetemp:
        shutil.rmtree(basetemp, ignore_errors=True)
