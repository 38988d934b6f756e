"""Stand-in interpreters and dialog programs for the provisioning tests.

Every stand-in appends JSON lines to one log (so the order of events across
processes can be read back with their monotonic times) and takes its
behaviour from a JSON file that the test may change between starts:

  {"venv": {"exit": 3, "sleep": 1.0, "signal": 15, "venv_py_mode": 0o644},
   "upgrade": {...}, "requirements": {...}, "run": {...},
   "probe": {"exit": 1},
   "dialog": {"mode": "eof" | "exit" | "ignore", "linger": 0.3}}

An interpreter stand-in tells its runs apart by their argument vectors: the
import probe ("-c"), environment creation ("-m venv DIR", which writes a
venv-role copy of itself at DIR/bin/python), the installer self-upgrade, the
requirements installation and, for anything else, the application run. Each
run except the probe prints "<role>:<op>" on stdout and stderr, so a test can
see where tool output went. The probe fails unless told otherwise, so that
discovery finds nothing and provisioning runs.
"""
import json
import pathlib
import time

INTERPRETER = r'''#!/usr/bin/python3 -S
import json, os, signal, sys, time
CONF, LOG = @CONF@, @LOG@
ROLE = @ROLE@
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
if args[:1] == ["-c"]:
    op = "probe"
elif args[:2] == ["-m", "venv"]:
    op = "venv"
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
    argv=[os.fsencode(a).decode("latin-1") for a in sys.argv],
    env={k.decode("latin-1"): v.decode("latin-1") for k, v in os.environb.items()})
if op != "probe":
    print("%s:%s" % (ROLE, op), flush=True)
    print("%s:%s" % (ROLE, op), file=sys.stderr, flush=True)
if op == "venv":
    bin_dir = os.path.join(args[2], "bin")
    os.makedirs(bin_dir, exist_ok=True)
    with open(sys.argv[0]) as f:
        text = f.read().replace("ROLE = %r" % ROLE, "ROLE = 'venv'", 1)
    venv_py = os.path.join(bin_dir, "python")
    with open(venv_py, "w") as f:
        f.write(text)
    os.chmod(venv_py, conf.get("venv_py_mode", 0o755))
time.sleep(conf.get("sleep", 0))
log(phase="end", op=op)
if "signal" in conf:
    os.kill(os.getpid(), conf["signal"])
sys.exit(conf.get("exit", 1 if op == "probe" else 0))
'''

# Records its start (argument vector, environment, descriptors), then, by the
# mode in the configuration: "exit" ends at once; "eof" reads its input to
# the end, records what it read and ends `linger` seconds later; "ignore"
# does the same but then sleeps for a minute, ignoring SIGTERM, so only a
# SIGKILL ends it in time.
DIALOG = r'''#!/usr/bin/python3 -S
import json, os, signal, stat, sys, time
CONF, LOG = @CONF@, @LOG@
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
log(phase="start", fds=fds, stdin_fifo=stat.S_ISFIFO(os.fstat(0).st_mode),
    argv=[os.fsencode(a).decode("latin-1") for a in sys.argv],
    env={k.decode("latin-1"): v.decode("latin-1") for k, v in os.environb.items()})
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


class StandIns:
    """Stand-ins for one scratch directory; `log` and `conf` live in scratch.root."""

    def __init__(self, scratch, conf=None):
        self.scratch = scratch
        self.log = scratch.root / "events.jsonl"
        self.conf_path = scratch.root / "stand-ins.json"
        self.configure(conf or {})

    def configure(self, conf):
        self.conf_path.write_text(json.dumps(conf))

    def _write(self, path, template, **values):
        path = pathlib.Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        text = template.replace("@CONF@", repr(str(self.conf_path))).replace(
            "@LOG@", repr(str(self.log)))
        for key, value in values.items():
            text = text.replace("@%s@" % key, repr(value))
        path.write_text(text)
        path.chmod(0o755)
        return path

    def interpreter(self, path, role="base"):
        return self._write(path, INTERPRETER, ROLE=role)

    def dialog(self, path=None, template=DIALOG):
        return self._write(path or self.scratch.bin / "zenity", template)

    def events(self, who=None, op=None, phase=None):
        if not self.log.exists():
            return []
        out = [json.loads(line) for line in self.log.read_text().splitlines()]
        return [e for e in out if (who is None or e["who"] == who)
                and (op is None or e.get("op") == op) and (phase is None or e["phase"] == phase)]

    def tool_ops(self):
        """The operations that started, in order, probes left out."""
        return [e["op"] for e in self.events(phase="start") if e.get("op") not in (None, "probe")]


def process_gone(pid, within=5.0):
    """Whether pid has ended (gone, or a zombie waiting for its new parent) within the time."""
    deadline = time.monotonic() + within
    while True:
        try:
            state = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            return True
        if state in ("Z", "X"):
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def quoted(argv):
    """An argument vector as failure messages show it."""
    return " ".join('"%s"' % a for a in argv)


def wait_for(predicate, timeout=30.0, step=0.02):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting")
        time.sleep(step)

