"""Starting the built launcher in a scratch tree, and how a start ended.

Every start of the launcher in the tests goes through Scratch.command(),
which puts MARENLODE_WRAPPER (scripts/valgrind.sh) in front of it: a test
that runs it under another program (strace, setpriv, unshare) passes that
program as `under`.
"""
import json
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import zipfile

from support.layout import APP_DIR, DATA_DIR, VENV_DIR
from support.stand_ins import recording_interpreter, records

LAUNCHER = os.environ.get("MARENLODE_BIN", "")
# A command put in front of every launcher start, e.g. "valgrind -q
# --error-exitcode=99" (scripts/valgrind.sh); empty for a plain start.
WRAPPER = shlex.split(os.environ.get("MARENLODE_WRAPPER", ""))
# The emulator in MARENLODE_WRAPPER when the launcher is a cross build
# (qemu-aarch64-static, tests/CMakeLists.txt), or "": the few checks that
# qemu-user cannot keep skip on it.
EMULATOR = os.environ.get("MARENLODE_EMULATOR", "")
# Runs a command as an unprivileged user.
NOBODY = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class Scratch:
    """A scratch tree with its own HOME, XDG_DATA_HOME, TMPDIR and PATH, and
    a private copy of the launcher (which looks for app_bundle.zip beside its
    own file, so each test places its own bundle)."""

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
        return self.xdg / DATA_DIR

    @property
    def app_dir(self) -> pathlib.Path:
        return self.data_root / APP_DIR

    @property
    def venv_dir(self) -> pathlib.Path:
        return self.data_root / VENV_DIR

    @property
    def venv_py(self) -> pathlib.Path:
        return self.venv_dir / "bin" / "python"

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
        """Write the recording stand-in interpreter at path; returns its log file."""
        log = pathlib.Path(log or (self.root / "calls.jsonl"))
        recording_interpreter(path, log, probe_exit, run_exit)
        return log

    @staticmethod
    def calls(log):
        return records(log)

    def command(self, *args, under=(), launcher=None):
        """The argument vector that starts the launcher (by default the
        scratch copy; another path to it, such as a link, as `launcher`):
        `under` first, then MARENLODE_WRAPPER, then the launcher and args."""
        return [*under, *WRAPPER, launcher or self.launcher, *args]

    def start(self, *args, under=(), launcher=None, env=None, cwd=None, **popen):
        """Start the launcher and return at once; returns the Popen."""
        return subprocess.Popen(self.command(*args, under=under, launcher=launcher),
                                env=self.env if env is None else env, cwd=cwd or self.root,
                                **popen)

    def run(self, *args, under=(), launcher=None, env=None, cwd=None, timeout=300, **kw):
        """Start the launcher and wait for it; args are str or bytes. Its
        standard streams are captured unless kw redirects them. Returns the
        CompletedProcess."""
        if "stdout" not in kw and "stderr" not in kw:
            kw["capture_output"] = True
        return subprocess.run(self.command(*args, under=under, launcher=launcher),
                              env=self.env if env is None else env, cwd=cwd or self.root,
                              timeout=timeout, **kw)

    def run_with_environ(self, envp, under=(), timeout=300):
        """Start the launcher as run() does, with the environment envp, a list
        of "NAME=value" strings passed exactly as they are: an entry without
        "=" or a name twice, which a dict cannot hold, reaches the launcher."""
        argv = [str(a) for a in self.command(under=under)]
        argv[0] = shutil.which(argv[0]) or argv[0]
        return subprocess.run([sys.executable, "-c", EXECVE], cwd=self.root,
                              input=json.dumps({"argv": argv, "envp": envp}).encode(),
                              capture_output=True, timeout=timeout)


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


def handed_over(r, status=0):
    """The launcher became the application: its status, and nothing of its own
    on the standard streams."""
    assert r.returncode == status, (r.returncode, r.stderr)
    assert r.stdout == b"" and r.stderr == b"", (r.stdout, r.stderr)


def failed(r, status, *needles):
    """The launcher ended with one "marenlode: ..." line on stderr that holds
    every needle (str), nothing on stdout, and the given exit status."""
    err = r.stderr.decode("utf-8", "replace")
    assert r.returncode == status, (r.returncode, err)
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("marenlode: "), err
    for needle in needles:
        assert needle in lines[0], (needle, lines[0])
    assert r.stdout == b""
    return lines[0]


def launcher_lines(stderr):
    """The lines of stderr that the launcher itself wrote, among the tools'."""
    return [line for line in stderr.decode().splitlines() if line.startswith("marenlode: ")]


def sanitized(path):
    """Whether the launcher at path was built with AddressSanitizer, which
    needs /proc and reserves terabytes of address space."""
    return b"__asan_init" in pathlib.Path(path).read_bytes()


def open_to_others(path):
    """Let an unprivileged user reach path: add search permission to it and to
    every directory above it (pytest's base directory is 0700)."""
    p = pathlib.Path(path).absolute()
    for d in [p, *p.parents]:
        mode = d.stat().st_mode
        os.chmod(d, mode | 0o111)
