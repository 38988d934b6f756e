"""Stand-in programs: interpreters and the dialog, which record how the
launcher started them and behave as a test tells them.

Each program is a template in which every @NAME@ is replaced by a value
written as a literal of the program's language (program()): Python's, or the
shell's for a script that starts with #!/bin/sh. A behaviour that must be
code, such as an exit status that removes the interpreter first, is given as
a string that the program evaluates.

  recording_interpreter  appends one JSON line per start (argument vector,
      environment, descriptors, ...) and exits with the status given for the
      import probe or for any other run
  StandIns               an interpreter that tells the probe, environment
      creation, the installer and the application run apart, and a dialog,
      both driven by a JSON configuration and logging to one event log
  Provisioning           a base interpreter and the environment interpreter it
      creates, for launchers that unpack and provision at the same time; the
      application run checks every member of the bundle (so the environment
      interpreter alone, ready on PATH, checks what a start unpacked)
  Real                   the real interpreter behind a wrapper that logs its
      arguments
  PipSteps               an interpreter whose pip prints the lines it is
      given, as real pip prints them, stopping at gates between them, with
      the real zenity or the recording dialog, in desktop mode

Where a test must see one process in some state while another runs, the
other waits at a gate (Gated) until the test has seen it: no stand-in
sleeps in the hope that something else is fast enough.
"""
import json
import pathlib
import re
import shlex
import subprocess

from support.archives import write_bundle
from support.display import tool
from support.layout import STAMP
from support.processes import HANG, wait_for

MODULES = ("PySide6", "faster_whisper", "av", "ctranslate2")
# The import probe: the launcher runs each candidate interpreter with these
# arguments.
PROBE = "import " + ", ".join(MODULES)
PROBE_ARGS = ["-c", PROBE]


def fill(template, **values):
    """template with each @NAME@ replaced by values[NAME] as a literal: its
    repr(), or shlex.quote() of it in a shell script."""
    quote = shlex.quote if template.startswith("#!/bin/sh") else repr
    unused = set(values)

    def literal(m):
        unused.discard(m[1])
        return quote(values[m[1]])
    text = re.sub(r"@([A-Z_]+)@", literal, template)
    assert not unused, f"{sorted(unused)} not in the template"
    return text


def program(path, template, **values):
    """Write fill(template, **values) at path as an executable file; returns
    the path."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(fill(template, **values))
    path.chmod(0o755)
    return path


def records(log):
    """The JSON lines of a stand-in's log, [] while there is none. A line
    still being appended is left for the next look: a reader can see a
    write's first page before its second."""
    log = pathlib.Path(log)
    if not log.exists():
        return []
    *complete, _ = log.read_text().split("\n")
    return [json.loads(line) for line in complete]


# Appends one JSON line per start to LOG: the argument vector, the
# environment as a dict ("env") and exactly as the process received it, every
# entry in order ("environ"), the user, pid, parent, working directory, open
# descriptors and ignored signals, all text as latin-1 so that any byte
# survives; without /proc (a sandbox) the last three are None. Then exits
# with PROBE_EXIT when started as the import probe and with RUN_EXIT
# otherwise (a string there is evaluated).
RECORDING = r'''#!/usr/bin/python3 -S
import json, os, sys
LOG, PROBE_EXIT, RUN_EXIT = @LOG@, @PROBE_EXIT@, @RUN_EXIT@
fds, environ, sigign = {}, None, None
try:
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds[fd] = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            pass
    with open("/proc/self/environ", "rb") as f:
        environ = [e.decode("latin-1") for e in f.read().split(b"\0")[:-1]]
    sigign = [int(line.split()[1], 16) for line in open("/proc/self/status")
              if line.startswith("SigIgn:")][0]
except FileNotFoundError:
    fds = None
record = {
    "argv": [os.fsencode(a).decode("latin-1") for a in sys.argv],
    "env": {k.decode("latin-1"): v.decode("latin-1") for k, v in os.environb.items()},
    "environ": environ, "uid": os.getuid(),
    "pid": os.getpid(), "ppid": os.getppid(), "cwd": os.getcwd(), "fds": fds,
    "sigign": sigign,
}
with open(LOG, "a") as log:
    log.write(json.dumps(record) + "\n")
probe = len(sys.argv) > 1 and sys.argv[1] == "-c"
status = PROBE_EXIT if probe else RUN_EXIT
sys.exit(eval(status) if isinstance(status, str) else status)
'''


def recording_interpreter(path, log, probe_exit=0, run_exit=0):
    """The recording stand-in at path, logging to log; probe_exit and run_exit
    are exit statuses, or Python code whose value is one."""
    return program(path, RECORDING, LOG=str(log), PROBE_EXIT=probe_exit, RUN_EXIT=run_exit)


# What a stand-in that can wait at a gate defines (it sets GATES, the gates
# directory, and imports os, sys and time): at_gate(name) returns once the
# gate is open. The gate "dialog", which the dialog opens once it runs, is
# waited for only while the launcher (the run's parent) has another child
# that has not ended, its dialog: without one, the run goes on at once, and
# the test fails on what it finds instead of waiting for a dialog that never
# comes. After 600 s the wait gives up (status 99), so that a run left
# behind by a failed test ends.
AT_GATE = r'''
def beside_a_dialog():
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                state, ppid = f.read().rsplit(")", 1)[1].split()[:2]
        except OSError:
            continue
        if int(ppid) == os.getppid() and state not in ("Z", "X"):
            return True
    return False
def at_gate(name):
    deadline = time.monotonic() + 600
    while not os.path.exists(os.path.join(GATES, name)):
        if name == "dialog" and not beside_a_dialog():
            return
        if time.monotonic() > deadline:
            sys.exit(99)
        time.sleep(0.02)
'''


# death_signal(): the signal that the process gets when its parent ends
# (prctl PR_GET_PDEATHSIG), 0 for none.
DEATH_SIGNAL = r'''
def death_signal():
    import ctypes
    signo = ctypes.c_int(0)
    ctypes.CDLL(None).prctl(2, ctypes.byref(signo), 0, 0, 0)
    return signo.value
'''


# Tells its runs apart by their argument vectors: the import probe ("-c"),
# the base interpreter's ensurepip check ("-c import ensurepip"), environment
# creation ("-m venv DIR", which writes a venv-role copy of itself at
# DIR/bin/python), the check that the installer starts ("-m pip --version"),
# the installer self-upgrade, the requirements installation and, for anything
# else, the application run. Each run except
# the probe prints "<role>:<op>" on stdout and stderr, so a test can see where
# tool output went, then waits at its gate when it is given one. The probe
# fails unless told otherwise, so that discovery finds nothing and
# provisioning runs.
INTERPRETER = r'''#!/usr/bin/python3 -S
import json, os, signal, sys, time
CONF, LOG, GATES = @CONF@, @LOG@, @GATES@
ROLE = @ROLE@
''' + AT_GATE + DEATH_SIGNAL + r'''
def fds():
    out = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            out[fd] = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            pass
    return out
def log(**rec):
    rec.update(who=ROLE, pid=os.getpid(), ppid=os.getppid(), t=time.monotonic())
    with open(LOG, "a") as f:
        f.write(json.dumps(rec) + "\n")
args = sys.argv[1:]
if args == ["-c", "import ensurepip"]:
    op = "ensurepip"
elif args[:1] == ["-c"]:
    op = "probe"
elif args[:2] == ["-m", "venv"]:
    op = "venv"
elif args == ["-m", "pip", "--version"]:
    op = "pip-version"
elif args[:5] == ["-m", "pip", "install", "--upgrade", "pip"]:
    op = "upgrade"
elif args[:4] == ["-m", "pip", "install", "-r"]:
    op = "requirements"
else:
    op = "run"
with open(CONF) as f:
    conf = json.load(f).get(op, {})
sigign = [int(line.split()[1], 16) for line in open("/proc/self/status")
          if line.startswith("SigIgn:")][0]
log(phase="start", op=op, cwd=os.getcwd(), fds=fds(), sigign=sigign,
    pdeathsig=death_signal(), argv=[os.fsencode(a).decode("latin-1") for a in sys.argv],
    env={k.decode("latin-1"): v.decode("latin-1") for k, v in os.environb.items()})
if op != "probe":
    print("%s:%s" % (ROLE, op), flush=True)
    print("%s:%s" % (ROLE, op), file=sys.stderr, flush=True)
if conf.get("daemon"):
    # A daemon that keeps every descriptor it inherited, in a session of its own.
    left = os.fork()
    if left == 0:
        os.setsid()
        time.sleep(600)
        os._exit(0)
    log(phase="left", op=op, left=left)
if "gate" in conf:
    log(phase="gate", op=op, name=conf["gate"])
    at_gate(conf["gate"])
if op == "venv":
    bin_dir = os.path.join(args[2], "bin")
    os.makedirs(bin_dir, exist_ok=True)
    with open(sys.argv[0]) as f:
        text = f.read().replace("ROLE = %r" % ROLE, "ROLE = 'venv'", 1)
    venv_py = os.path.join(bin_dir, "python")
    with open(venv_py, "w") as f:
        f.write(text)
    os.chmod(venv_py, conf.get("venv_py_mode", 0o755))
log(phase="end", op=op)
if "signal" in conf:
    os.kill(os.getpid(), conf["signal"])
status = conf.get("exit", 1 if op == "probe" else 0)
sys.exit(eval(status) if isinstance(status, str) else status)
'''

# Records its start (argument vector, environment, descriptors) and opens the
# gate "dialog", then, by the mode in the configuration: "exit" ends at once;
# "eof" reads its input to the end, records what it read and ends `linger`
# seconds later; "ignore" does the same but then sleeps for a minute,
# ignoring SIGTERM, so only a SIGKILL ends it in time.
DIALOG = r'''#!/usr/bin/python3 -S
import json, os, signal, stat, sys, time
CONF, LOG, GATES = @CONF@, @LOG@, @GATES@
''' + DEATH_SIGNAL + r'''
def log(**rec):
    rec.update(who="dialog", pid=os.getpid(), ppid=os.getppid(), t=time.monotonic())
    with open(LOG, "a") as f:
        f.write(json.dumps(rec) + "\n")
fds = {}
for fd in os.listdir("/proc/self/fd"):
    try:
        fds[fd] = os.readlink("/proc/self/fd/" + fd)
    except OSError:
        pass
with open(CONF) as f:
    conf = json.load(f).get("dialog", {})
log(phase="start", fds=fds, stdin_fifo=stat.S_ISFIFO(os.fstat(0).st_mode), pdeathsig=death_signal(),
    argv=[os.fsencode(a).decode("latin-1") for a in sys.argv],
    env={k.decode("latin-1"): v.decode("latin-1") for k, v in os.environb.items()})
open(os.path.join(GATES, "dialog"), "w").close()
mode = conf.get("mode", "eof")
if mode == "exit":
    sys.exit(0)
data = b""
while True:
    chunk = os.read(0, 4096)
    if not chunk:
        break
    data += chunk
log(phase="eof", data=data.decode("latin-1"))
if mode == "ignore":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    time.sleep(60)
time.sleep(conf.get("linger", 0.3))
log(phase="end")
'''


# The probe's configuration for a first start whose installation worked: the
# base interpreter fails it, the environment's interpreter passes it (as a
# start from the menu probes it once more after the installation).
INSTALLED_PROBE = {"exit": "0 if ROLE == 'venv' else 1"}


class Gated:
    """The gates of one scratch tree's stand-ins. A stand-in told to wait at
    a gate logs that it is there, then waits until a file of the gate's name
    is in the gates directory, which the test creates once it has seen what
    it needs to see (AT_GATE)."""

    def __init__(self, scratch):
        self.gates = scratch.root / "gates"
        self.gates.mkdir(exist_ok=True)

    def open(self, name):
        (self.gates / name).touch()

    def close(self, name):
        (self.gates / name).unlink(missing_ok=True)


class StandIns(Gated):
    """The interpreter and dialog stand-ins of one scratch tree. They append
    JSON lines to one log (so the order of events across processes can be
    read back with their monotonic times) and take their behaviour from a
    JSON file that the test may change between starts:

      {"venv": {"exit": 3, "signal": 15, "venv_py_mode": 0o644, "gate": "name",
                "daemon": true (leaves a process behind holding its descriptors)},
       "upgrade": {...}, "requirements": {...}, "run": {...},
       "probe": {"exit": 1} (or Python code whose value is the status),
       "ensurepip": {...}, "pip-version": {...},
       "dialog": {"mode": "eof" | "exit" | "ignore", "linger": 0.3}}

    A run given a gate waits there before it does its work. The dialog opens
    the gate "dialog" once it runs: a tool that the launcher started beside
    its dialog and that waits there ends only when the dialog is there to be
    closed, however late the dialog's own start comes (the launcher kills a
    dialog that has not ended 2 s after its input did); a tool with no
    dialog beside it goes on at once. That gate stays open for later starts
    of the test until clear().
    """

    def __init__(self, scratch, conf=None):
        super().__init__(scratch)
        self.scratch = scratch
        self.log = scratch.root / "events.jsonl"
        self.conf_path = scratch.root / "stand-ins.json"
        self.configure(conf or {})

    def configure(self, conf):
        self.conf_path.write_text(json.dumps(conf))

    def interpreter(self, path, role="base"):
        return program(path, INTERPRETER, CONF=str(self.conf_path), LOG=str(self.log),
                       GATES=str(self.gates), ROLE=role)

    def dialog(self, path=None):
        return program(path or self.scratch.bin / "zenity", DIALOG, CONF=str(self.conf_path),
                       LOG=str(self.log), GATES=str(self.gates))

    def clear(self):
        """Forget the starts so far: their log, and the gate their dialog opened."""
        self.log.unlink(missing_ok=True)
        self.close("dialog")

    def events(self, who=None, op=None, phase=None):
        return [e for e in records(self.log) if (who is None or e["who"] == who)
                and (op is None or e.get("op") == op) and (phase is None or e["phase"] == phase)]

    def at_gate(self, name):
        """Wait until a run waits at the gate name."""
        wait_for(lambda: any(e["name"] == name for e in self.events(phase="gate")), HANG)

    def tool_ops(self):
        """The operations that started, in order, probes left out."""
        return [e["op"] for e in self.events(phase="start") if e.get("op") not in (None, "probe")]

    def provisioned_beside_the_dialog(self):
        """The start probed, provisioned and handed over, and closed the dialog
        and waited for it (it was not killed) before the hand-over. Returns
        the interpreter's starts."""
        starts = [e for e in self.events(phase="start") if e["who"] != "dialog"]
        assert [e["op"] for e in starts] == ["probe", "venv", "upgrade", "requirements", "run"]
        dialog_end = self.events(who="dialog", phase="end")
        assert len(dialog_end) == 1 and dialog_end[0]["t"] < starts[-1]["t"]
        return starts


def first_start(scratch, conf=None, members=None):
    """The bundle (Scratch.bundle(members)), StandIns with python3 on PATH
    (which fails the probe, so the start provisions), the dialog, and a
    display for it. The environment creation waits for the dialog, so that
    the dialog is there to be closed and waited for."""
    scratch.bundle(members)
    conf = dict(conf or {})
    conf["venv"] = dict(conf.get("venv", {}), gate="dialog")
    fakes = StandIns(scratch, conf)
    fakes.interpreter(scratch.bin / "python3")
    fakes.dialog()
    scratch.env["DISPLAY"] = ":42"
    return fakes


# The base interpreter: refuses the probe; "-m venv DIR" puts the environment
# interpreter in place (atomically, as the real module's symbolic link is) and
# only later the installer (after its gate, when it has one), so that an
# environment caught in between is broken the way a real half-made one is.
BASE = r'''#!/usr/bin/python3 -S
import json, os, sys, time
LOG, VENV_PY, SLEEP, GATES, GATE = @LOG@, @VENV_PY@, @SLEEP@, @GATES@, @GATE@
''' + AT_GATE + r'''
def log(**rec):
    rec.update(role="base", pid=os.getpid(), argv=sys.argv, t=time.monotonic())
    fd = os.open(LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, (json.dumps(rec) + "\n").encode())
    os.close(fd)
args = sys.argv[1:]
if args[:1] == ["-c"]:
    sys.exit(1)
if args[:2] != ["-m", "venv"]:
    log(op="unexpected")
    sys.exit(2)
log(op="venv")
venv = args[2]
os.makedirs(venv + "/bin", exist_ok=True)
with open(venv + "/bin/python.tmp", "w") as f:
    f.write(VENV_PY)
os.chmod(venv + "/bin/python.tmp", 0o755)
os.replace(venv + "/bin/python.tmp", venv + "/bin/python")
if GATE:
    log(op="gate", name=GATE)
    at_gate(GATE)
time.sleep(SLEEP["venv"])
open(venv + "/pip-ready", "w").close()
log(op="venv-done")
'''

# The environment's interpreter: the probe passes once requirements are
# installed; pip starts (--version) and works once the environment creation
# finished; anything else
# is the application, which records whether it found every member of the
# bundle (MANIFEST: path -> sha256) and the installed requirements, and
# fails when a member is missing or differs.
VENV = r'''#!/usr/bin/python3 -S
import hashlib, json, os, sys, time
LOG, MANIFEST, SLEEP, STAMP = @LOG@, @MANIFEST@, @SLEEP@, @STAMP@
venv = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
def log(**rec):
    rec.update(role="venv", pid=os.getpid(), argv=sys.argv, t=time.monotonic())
    fd = os.open(LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, (json.dumps(rec) + "\n").encode())
    os.close(fd)
args = sys.argv[1:]
if args[:1] == ["-c"]:
    sys.exit(0 if os.path.exists(venv + "/installed") else 1)
if args == ["-m", "pip", "--version"]:
    log(op="pip-version")
    sys.exit(0 if os.path.exists(venv + "/pip-ready") else 1)
if args[:2] == ["-m", "pip"]:
    if not os.path.exists(venv + "/pip-ready"):
        print("/usr/bin/python: No module named pip", file=sys.stderr)
        log(op="pip-missing")
        sys.exit(1)
    if args[2:] == ["install", "--upgrade", "pip"]:
        log(op="upgrade")
        sys.exit(0)
    if args[2:4] == ["install", "-r"] and os.path.isfile(args[4]):
        log(op="requirements")
        time.sleep(SLEEP["pip"])
        open(venv + "/installed.tmp", "w").close()
        os.replace(venv + "/installed.tmp", venv + "/installed")
        log(op="requirements-done")
        sys.exit(0)
    log(op="unexpected")
    sys.exit(2)
app_dir = os.path.dirname(args[0])
with open(MANIFEST) as f:
    manifest = json.load(f)
missing = []
for rel, digest in manifest.items():
    try:
        with open(os.path.join(app_dir, rel), "rb") as f:
            ok = hashlib.sha256(f.read()).hexdigest() == digest
    except OSError:
        ok = False
    if not ok:
        missing.append(rel)
log(op="run", missing=missing[:5], n_missing=len(missing),
    installed=os.path.exists(venv + "/installed"),
    stamp=os.path.isfile(os.path.join(app_dir, STAMP)))
sys.exit(1 if missing else 0)
'''


class Provisioning(Gated):
    """A base python3 on PATH whose "-m venv" makes an environment interpreter
    that passes the import probe only once "pip install -r" has run in it,
    with the sleeps given; the application run checks that every member of
    the bundle is in place with its content. Their log is `log`. With a
    venv_gate, the creation waits at that gate once the environment's
    interpreter is in place, before its installer is."""

    def __init__(self, scratch, venv_sleep=0.3, pip_sleep=0.3, venv_gate=None):
        super().__init__(scratch)
        self.scratch = scratch
        self.log = scratch.root / "provision.jsonl"
        self.manifest = scratch.root / "manifest.json"
        sleep = {"venv": venv_sleep, "pip": pip_sleep}
        self.python3 = scratch.bin / "python3"
        self.venv_dir = scratch.venv_dir
        self.venv_py_text = fill(VENV, LOG=str(self.log), MANIFEST=str(self.manifest),
                                 SLEEP=sleep, STAMP=STAMP)
        program(self.python3, BASE, LOG=str(self.log), VENV_PY=self.venv_py_text, SLEEP=sleep,
                GATES=str(self.gates), GATE=venv_gate)

    def ready_python3(self):
        """Make the python3 on PATH a ready interpreter: the environment
        interpreter's stand-in, with its requirements installed (its markers
        lie beside bin/)."""
        self.python3.write_text(self.venv_py_text)
        for marker in ("pip-ready", "installed"):
            (self.python3.parent.parent / marker).touch()

    def bundle(self, files=400, seed=1):
        """A bundle of `files` seeded data files (archives.write_bundle), which
        the application run then looks for."""
        self.expect(write_bundle(self.scratch.bundle_path, files, seed))

    def expect(self, manifest):
        """The members ({path: sha256}) that the application run looks for."""
        self.manifest.write_text(json.dumps(manifest))

    def events(self, op=None):
        return [e for e in records(self.log) if op is None or e["op"] == op]

    def at_gate(self, name):
        """Wait until a creation waits at the gate name."""
        wait_for(lambda: any(e["name"] == name for e in self.events("gate")), HANG)

    def start(self, env=None):
        return self.scratch.start(env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  start_new_session=True)


# The base interpreter for starts with the real venv module and pip: logs
# its arguments, one line per run, and becomes the real interpreter.
REAL = r'''#!/usr/bin/python3 -S
import os, sys
LOG, PYTHON = @LOG@, @PYTHON@
with open(LOG, "a") as log:
    log.write(" ".join(sys.argv[1:]) + "\n")
os.execv(PYTHON, [PYTHON, *sys.argv[1:]])
'''


class Real:
    """python3 on PATH is the real interpreter real_python behind a wrapper
    that logs its arguments, so a test can count the environment creations
    and see which probes reached the search-path candidates. pip is told to
    use no index."""

    def __init__(self, scratch, real_python):
        self.scratch = scratch
        self.log = scratch.root / "python3.log"
        program(scratch.bin / "python3", REAL, LOG=str(self.log), PYTHON=str(real_python))
        scratch.env["PIP_NO_INDEX"] = "1"
        scratch.env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"

    def base_runs(self):
        return self.log.read_text().splitlines() if self.log.exists() else []

    def venv_creations(self):
        return [line for line in self.base_runs() if line.startswith("-m venv ")]


def quoted(argv):
    """An argument vector as failure messages show it."""
    return " ".join('"%s"' % a for a in argv)


# python3 on PATH and, copied by "-m venv", the environment's interpreter:
# a shell script that notes the ignored signals it was started with (the
# interpreter ignores SIGPIPE itself) and runs PIP_STEPS_PYTHON with its own path.
PIP_STEPS_WRAPPER = r'''#!/bin/sh
while read -r key value; do [ "$key" = SigIgn: ] && sigign=$value; done < /proc/$$/status
export SIGIGN="$sigign" ROLE=@ROLE@
exec /usr/bin/python3 -S @CODE@ "$0" "$@"
'''

# The probe fails until the requirements are installed (a marker in the
# environment), then as the configuration says; every tool run can wait at
# a gate first; the requirements installation writes its steps to standard
# output, each write flushed alone, and waits at the gates between them.
PIP_STEPS_PYTHON = r'''import json, os, subprocess, sys, time
CONF, LOG, GATES = @CONF@, @LOG@, @GATES@
ROLE = os.environ["ROLE"]
''' + AT_GATE + r'''
def log(**rec):
    rec.update(who=ROLE, pid=os.getpid(), t=time.monotonic(),
               sigign=int(os.environ["SIGIGN"], 16),
               fds=sorted(int(fd) for fd in os.listdir("/proc/self/fd")))
    with open(LOG, "a") as f:
        f.write(json.dumps(rec) + "\n")
def gate(name):
    log(op="gate", name=name)
    at_gate(name)
def leave_behind():
    """A process that outlives this one, holding its standard streams."""
    left = subprocess.Popen([sys.executable, "-S", "-c", "import time; time.sleep(600)"],
                            start_new_session=True)
    log(op="left", left=left.pid)
me, args = sys.argv[1], sys.argv[2:]
here = os.path.dirname(os.path.dirname(os.path.abspath(me)))
with open(CONF) as f:
    conf = json.load(f)
if args[:1] == ["-c"]:
    log(op="probe")
    if ROLE == "base" or not os.path.exists(os.path.join(here, "installed")):
        sys.exit(1)
    sys.stderr.write(conf.get("probe_stderr", ""))
    sys.stderr.flush()
    if "probe" in conf.get("leave", []):
        leave_behind()
    if "probe_signal" in conf:
        os.kill(os.getpid(), conf["probe_signal"])
    sys.exit(conf.get("probe_exit", 0))
if args[:2] == ["-m", "venv"]:
    log(op="venv")
    if "venv" in conf.get("gates", []):
        gate("venv")
    os.makedirs(os.path.join(args[2], "bin"), exist_ok=True)
    py = os.path.join(args[2], "bin", "python")
    if not os.path.exists(py):
        with open(me) as f:
            text = f.read().replace("ROLE=base", "ROLE=venv", 1)
        with open(py, "w") as f:
            f.write(text)
        os.chmod(py, 0o755)
    sys.exit(0)
if args[:3] == ["-m", "pip", "--version"]:
    log(op="pip-version")
    if "pip-version" in conf.get("gates", []):
        gate("pip-version")
    os.write(1, conf.get("pip_version", "").encode("latin-1"))
    sys.exit(conf.get("pip_version_exit", 0))
if args[:5] == ["-m", "pip", "install", "--upgrade", "pip"]:
    log(op="upgrade", progress_bar=os.environ.get("PIP_PROGRESS_BAR"))
    if "upgrade" in conf.get("gates", []):
        gate("upgrade")
    os.write(1, b"Requirement already satisfied: pip in ./lib/python3/site-packages (23.0.1)\n")
    sys.exit(0)
if args[:4] == ["-m", "pip", "install", "-r"]:
    log(op="requirements", progress_bar=os.environ.get("PIP_PROGRESS_BAR"))
    for kind, value in conf.get("pip", []):
        if kind == "write":
            data = value.encode("latin-1")
            while data:
                data = data[os.write(1, data):]
        else:
            gate(value)
    if "requirements" in conf.get("leave", []):
        leave_behind()
    open(os.path.join(here, "installed"), "w").close()
    log(op="installed")
    sys.exit(0)
log(op="run", argv=sys.argv)
'''


class PipSteps(Gated):
    """A scratch tree whose python3 is PIP_STEPS_PYTHON's stand-in, driven by
    the JSON configuration conf, with the real zenity (or the recording one)
    on PATH, in desktop mode."""

    def __init__(self, scratch, conf, zenity="real"):
        super().__init__(scratch)
        self.scratch = scratch
        self.log = scratch.root / "python.jsonl"
        self.conf = scratch.root / "python.json"
        self.configure(conf)
        scratch.bundle()
        self.dialogs = None
        if zenity == "real":
            (scratch.bin / "zenity").symlink_to(tool("zenity"))
        else:
            # It opens the gate "dialog" here once it runs, which pip can
            # wait for (("gate", "dialog") among its steps).
            self.dialogs = StandIns(scratch, {"dialog": {"mode": "eof", "linger": 0.1}})
            self.dialogs.dialog()
            scratch.env["DISPLAY"] = ":42"
        code = program(scratch.root / "python.py", PIP_STEPS_PYTHON, CONF=str(self.conf),
                       LOG=str(self.log), GATES=str(self.gates))
        program(scratch.bin / "python3", PIP_STEPS_WRAPPER, ROLE="base", CODE=str(code))
        scratch.env["MARENLODE_DESKTOP"] = "1"

    def configure(self, conf):
        self.conf.write_text(json.dumps(conf))

    def events(self, op=None):
        return [e for e in records(self.log) if op is None or e["op"] == op]

    def at_gate(self, name):
        wait_for(lambda: any(e.get("name") == name for e in self.events("gate")), HANG)

    def progress_input(self):
        """What the launcher wrote to the progress dialog (recording zenity)."""
        [pid] = [e["pid"] for e in self.dialogs.events(who="dialog", phase="start")
                 if e["argv"][1] == "--progress"]
        [eof] = [e for e in self.dialogs.events(who="dialog", phase="eof") if e["pid"] == pid]
        return eof["data"].encode("latin-1")

    def dialog_argvs(self):
        return [e["argv"][1:] for e in self.dialogs.events(who="dialog", phase="start")]
