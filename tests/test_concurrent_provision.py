"""Eight launchers started at once on a fresh data directory.

They unpack and provision together: no interpreter is ready, and the base
python3 is a stand-in whose "-m venv" makes an environment interpreter that
passes the import probe only once "pip install -r" has run in it. Each
stand-in logs what it does; the application run (the hand-over) checks that
the application directory is complete and the requirements installed at the
moment it starts. The launchers that provision create the environment (over
the one there, after the first) and install one at a time, never beside each
other, and all eight must hand over to a complete application.
"""
import hashlib
import json
import random
import subprocess
import time
import zipfile

# The base interpreter: refuses the probe; "-m venv DIR" puts the environment
# interpreter in place (atomically, as the real module's symbolic link is) and
# only later the installer, so that an environment caught in between is
# broken the way a real half-made one is.
BASE = r'''#!/usr/bin/python3 -S
import json, os, sys, time
LOG, VENV_PY, SLEEP = @LOG@, @VENV_PY@, @SLEEP@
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
time.sleep(SLEEP["venv"])
open(venv + "/pip-ready", "w").close()
log(op="venv-done")
'''

# The environment's interpreter: the probe passes once requirements are
# installed; pip works once the environment creation finished; anything else
# is the application, which records whether it found every member of the
# bundle (MANIFEST: path -> sha256) and the installed requirements.
VENV = r'''#!/usr/bin/python3 -S
import hashlib, json, os, sys, time
LOG, MANIFEST, SLEEP = @LOG@, @MANIFEST@, @SLEEP@
venv = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
def log(**rec):
    rec.update(role="venv", pid=os.getpid(), argv=sys.argv, t=time.monotonic())
    fd = os.open(LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    os.write(fd, (json.dumps(rec) + "\n").encode())
    os.close(fd)
args = sys.argv[1:]
if args[:1] == ["-c"]:
    sys.exit(0 if os.path.exists(venv + "/installed") else 1)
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
    stamp=os.path.isfile(os.path.join(app_dir, ".extracted_v100_2")))
'''


def write_bundle(path, files, seed):
    """A bundle of main.py, requirements.txt and `files` data files; returns the
    manifest {path: sha256} of all of them."""
    rng = random.Random(seed)
    manifest = {}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in (("main.py", b"print('app')\n"), ("requirements.txt", b"marenlode-app\n")):
            z.writestr(name, data)
            manifest[name] = hashlib.sha256(data).hexdigest()
        for i in range(files):
            name = f"pkg{i % 31}/sub{i % 7}/m{i}.dat"
            half = rng.randbytes(rng.choice([0, 8, 200, 3000, 20000]))
            data = half + half
            z.writestr(name, data)
            manifest[name] = hashlib.sha256(data).hexdigest()
            if i % 97 == 0:
                z.writestr(f"pkg{i % 31}/empty{i}/", b"")
    return manifest


class Provisioning:
    """The stand-ins of one scratch directory, and their log."""

    def __init__(self, scratch, venv_sleep=0.3, pip_sleep=0.3):
        self.scratch = scratch
        self.log = scratch.root / "provision.jsonl"
        self.manifest = scratch.root / "manifest.json"
        sleep = {"venv": venv_sleep, "pip": pip_sleep}
        venv_py = (VENV.replace("@LOG@", repr(str(self.log)))
                   .replace("@MANIFEST@", repr(str(self.manifest)))
                   .replace("@SLEEP@", repr(sleep)))
        base = (BASE.replace("@LOG@", repr(str(self.log)))
                .replace("@VENV_PY@", repr(venv_py)).replace("@SLEEP@", repr(sleep)))
        self.python3 = scratch.bin / "python3"
        self.python3.write_text(base)
        self.python3.chmod(0o755)
        self.venv_dir = scratch.data_root / "runtime" / ".venv"
        self.venv_py_text = venv_py

    def ready_python3(self):
        """Make the python3 on PATH a ready interpreter: the environment
        interpreter's stand-in, with its requirements installed (its markers
        lie beside bin/)."""
        self.python3.write_text(self.venv_py_text)
        for marker in ("pip-ready", "installed"):
            (self.python3.parent.parent / marker).touch()

    def bundle(self, files=400, seed=1):
        self.manifest.write_text(json.dumps(write_bundle(self.scratch.bundle_path, files, seed)))

    def events(self, op=None):
        if not self.log.exists():
            return []
        out = [json.loads(line) for line in self.log.read_text().splitlines()]
        return [e for e in out if op is None or e["op"] == op]

    def start(self, env=None):
        return subprocess.Popen(self.scratch.command(), env=env or self.scratch.env,
                                cwd=self.scratch.root, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)


def test_eight_launchers_unpack_and_provision_together(scratch):
    p = Provisioning(scratch, venv_sleep=0.5, pip_sleep=0.5)
    p.bundle(files=600)
    procs = [p.start() for _ in range(8)]
    results = []
    for proc in procs:
        out, err = proc.communicate(timeout=180)
        results.append((proc.pid, proc.returncode, out, err))
    assert [(rc, err) for _, rc, _, err in results] == [(0, b"")] * 8

    assert p.events("unexpected") == [] and p.events("pip-missing") == []
    runs = p.events("run")
    assert sorted(e["pid"] for e in runs) == sorted(pid for pid, *_ in results)
    for run in runs:
        assert run["argv"][1] == str(scratch.app_dir / "main.py")
        assert run["n_missing"] == 0, f"handed over to an incomplete application: {run['missing']}"
        assert run["stamp"] and run["installed"]
    # Each launcher that provisioned created, then installed; each creation
    # and each installation ran alone, and every hand-over came after an
    # installation had ended.
    installs = p.events("requirements")
    dones = p.events("requirements-done")
    creations = p.events("venv")
    assert installs and len(creations) == len(p.events("venv-done")) == len(installs) == len(dones)
    spans = sorted([*zip((e["t"] for e in creations), (e["t"] for e in p.events("venv-done"))),
                    *zip((e["t"] for e in installs), (e["t"] for e in dones))])
    assert all(end <= nxt for (_, end), (nxt, _) in zip(spans, spans[1:])), spans
    assert min(e["t"] for e in runs) >= min(e["t"] for e in dones)
    assert (scratch.app_dir / ".extracted_v100_2").read_bytes() == b"ok"


def test_eight_launchers_with_a_ready_interpreter_hand_over_to_a_complete_application(scratch):
    """No provisioning: each launcher hands over as soon as the application
    directory is unpacked, so one that finds the stamp, or finishes its own
    unpacking, must not meet files that another launcher is still writing."""
    p = Provisioning(scratch)
    p.ready_python3()
    p.bundle(files=2500, seed=2)
    procs = []
    for _ in range(8):
        procs.append(p.start())
        time.sleep(0.03)
    assert [proc.wait(timeout=180) for proc in procs] == [0] * 8
    runs = p.events("run")
    assert len(runs) == 8
    assert [(e["n_missing"], e["missing"]) for e in runs] == [(0, [])] * 8
    assert p.events("venv") == []


def test_eight_launchers_finding_a_ready_environment_install_nothing(scratch):
    """After one launcher provisioned, eight more at once only hand over."""
    p = Provisioning(scratch, venv_sleep=0.0, pip_sleep=0.0)
    p.bundle(files=50)
    first = scratch.run()
    assert (first.returncode, first.stderr) == (0, b"")
    before = len(p.events())
    procs = [p.start() for _ in range(8)]
    assert [proc.wait(timeout=60) for proc in procs] == [0] * 8
    later = p.events()[before:]
    assert [e["op"] for e in later] == ["run"] * 8
    assert all(e["n_missing"] == 0 for e in later)
