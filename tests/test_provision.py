"""First-start provisioning with stand-in interpreters and dialog programs.

The stand-ins (tests/stand_ins.py) log every run with its argument vector,
environment, descriptors and times, so these tests check exactly what the
launcher started, in which order, with what, and how it ended the dialog.
"""
import os
import subprocess

import pytest

from support.launcher import launcher_lines
from support.dialog import PROGRESS as DIALOG_OPTIONS
from support.processes import (FLOCK, HANG, RT_SIGTIMEDWAIT, blocked_in, children,
                               process_gone, wait_for)
from support.stand_ins import StandIns, quoted

FULL_RUN = ["venv", "upgrade", "requirements", "run"]
# Behind a wrapper such as valgrind the children see the wrapper's
# environment additions and its warnings, and a program that cannot be
# started shows up as an exit status 127 instead of an error.
plain_start = pytest.mark.skipif(bool(os.environ.get("MARENLODE_WRAPPER")),
                                 reason="needs the launcher started without a wrapper")


@pytest.fixture
def prov(scratch):
    """A bundle, a python3 that fails the probe, a dialog and a display. A
    test that reads what the dialog did gives the first tool the gate
    "dialog", which the dialog opens once it runs."""
    scratch.bundle()
    fakes = StandIns(scratch)
    fakes.interpreter(scratch.bin / "python3")
    fakes.dialog()
    scratch.env.update(DISPLAY=":42", LD_LIBRARY_PATH="/launcher/lib",
                       LD_LIBRARY_PATH_ORIG="/app/lib")
    return fakes


def paths(scratch, data_root=None):
    data_root = data_root or scratch.data_root
    venv_dir = os.path.join(str(data_root), "runtime", ".venv")
    app_dir = os.path.join(str(data_root), "app_v100")
    return {"venv_dir": venv_dir, "venv_py": os.path.join(venv_dir, "bin", "python"),
            "requirements": os.path.join(app_dir, "requirements.txt"),
            "main": os.path.join(app_dir, "main.py")}


def tool_argvs(sys_py, p, *args):
    return [
        ("base", [sys_py, "-m", "venv", p["venv_dir"]]),
        ("venv", [p["venv_py"], "-m", "pip", "install", "--upgrade", "pip"]),
        ("venv", [p["venv_py"], "-m", "pip", "install", "-r", p["requirements"]]),
        ("venv", [p["venv_py"], p["main"], *args]),
    ]


def tool_starts(fakes):
    return [e for e in fakes.events(phase="start") if e["who"] != "dialog" and e["op"] != "probe"]


def one(events):
    assert len(events) == 1, events
    return events[0]


@plain_start
def test_first_start_runs_the_tools_in_order_beside_the_dialog(scratch, prov):
    # The creation ends only once the dialog runs, when the launcher started
    # the dialog before it; one started later does not hold it up, and its
    # start comes after the creation's end.
    prov.configure({"venv": {"gate": "dialog"}})
    r = scratch.run("--flag", "", stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    p = paths(scratch)
    starts = tool_starts(prov)
    assert [(e["who"], e["argv"]) for e in starts] == tool_argvs(
        str(scratch.bin / "python3"), p, "--flag", "")
    # Tool output goes to the launcher's streams, the probes' does not, and
    # the launcher adds nothing of its own.
    out = "base:venv\nvenv:upgrade\nvenv:requirements\nvenv:run\n"
    assert (r.stdout.decode(), r.stderr.decode()) == (out, out)

    dialog = one(prov.events(who="dialog", phase="start"))
    assert dialog["argv"] == [str(scratch.bin / "zenity"), *DIALOG_OPTIONS]
    assert len(DIALOG_OPTIONS[-1]) == 91
    assert dialog["stdin_fifo"]
    assert {k: v for k, v in dialog["fds"].items() if k != "0"} == {
        "1": "/dev/null", "2": "/dev/null"}
    assert one(prov.events(who="dialog", phase="eof"))["data"] == ""

    venv_end = one(prov.events(op="venv", phase="end"))
    req_end = one(prov.events(op="requirements", phase="end"))
    dialog_end = one(prov.events(who="dialog", phase="end"))
    eof = one(prov.events(who="dialog", phase="eof"))
    run = starts[-1]
    assert dialog["t"] < venv_end["t"]
    assert req_end["t"] < eof["t"] < dialog_end["t"] < run["t"]
    # The tools and the dialog are the launcher's children; the application
    # is the launcher's own process.
    assert {e["ppid"] for e in starts[:-1] + [dialog]} == {run["pid"]}
    # The tools run in the application directory, the application in the
    # launcher's working directory.
    assert [e["cwd"] for e in starts] == [str(scratch.app_dir)] * 3 + [str(scratch.root)]


@plain_start
def test_tools_get_the_launchers_environment_and_no_pipe(scratch, prov):
    prov.configure({"venv": {"gate": "dialog"}})
    r = scratch.run(stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    dialog = one(prov.events(who="dialog", phase="start"))
    pipe = dialog["fds"]["0"]
    assert pipe.startswith("pipe:")
    starts = [e for e in prov.events(phase="start") if e["who"] != "dialog"]
    assert [e["op"] for e in starts if e["op"] != "probe"] == FULL_RUN
    for e in starts[:-1] + [dialog]:
        assert e["env"] == scratch.env, e["op"] if "op" in e else "dialog"
    app = starts[-1]
    assert app["env"] == dict(scratch.env, LD_LIBRARY_PATH="/app/lib")
    for e in starts:
        assert set(e["fds"]) == {"0", "1", "2"}, (e["op"], e["fds"])
        assert pipe not in e["fds"].values()


def test_no_base_interpreter(scratch, prov):
    (scratch.bin / "python3").unlink()
    r = scratch.run()
    assert (r.returncode, r.stdout) == (73, b"")
    assert r.stderr.decode() == "marenlode: Python 3 não encontrado no sistema.\n"
    assert prov.events() == []
    assert sorted(os.listdir(scratch.data_root)) == ["app_v100"]


@pytest.mark.parametrize("names, base", [
    (("python3", "python"), "python3"),
    (("python",), "python"),
])
def test_base_interpreter_choice(scratch, prov, names, base):
    (scratch.bin / "python3").unlink()
    for name in names:
        prov.interpreter(scratch.bin / name)
    r = scratch.run()
    assert r.returncode == 0, r.stderr
    assert tool_starts(prov)[0]["argv"] == [str(scratch.bin / base), "-m", "venv",
                                            paths(scratch)["venv_dir"]]


@pytest.mark.parametrize("case", ["DISPLAY unset", "DISPLAY empty", "no zenity"])
def test_no_dialog(scratch, prov, case):
    if case == "DISPLAY unset":
        del scratch.env["DISPLAY"]
    elif case == "DISPLAY empty":
        scratch.env["DISPLAY"] = ""
    else:
        (scratch.bin / "zenity").unlink()
    r = scratch.run()
    assert r.returncode == 0, r.stderr
    assert prov.events(who="dialog") == []
    assert [(e["who"], e["argv"]) for e in tool_starts(prov)] == tool_argvs(
        str(scratch.bin / "python3"), paths(scratch))
    assert r.stdout.decode() == "base:venv\nvenv:upgrade\nvenv:requirements\nvenv:run\n"


# (case, stand-in configuration, exit status, message parts, runs made);
# started from a terminal, where no hint is shown, a failed creation is
# followed by nothing else.
FAILURES = [
    ("venv status", {"venv": {"exit": 3}}, 73,
     lambda p, b: [quoted([b, "-m", "venv", p["venv_dir"]]), "status de saída 3"],
     ["venv"]),
    ("venv signal", {"venv": {"signal": 15}}, 73,
     lambda p, b: [quoted([b, "-m", "venv", p["venv_dir"]]), "sinal SIGTERM"],
     ["venv"]),
    ("venv_py not executable", {"venv": {"venv_py_mode": 0o644}}, 73,
     lambda p, b: ['"%s"' % p["venv_py"], "Permission denied"], ["venv"]),
    ("requirements status", {"requirements": {"exit": 2}}, 73,
     lambda p, b: [quoted([p["venv_py"], "-m", "pip", "install", "-r", p["requirements"]]),
                   "status de saída 2", '"%s"' % p["venv_dir"]], FULL_RUN[:3]),
    ("requirements signal", {"requirements": {"signal": 9}}, 73,
     lambda p, b: [quoted([p["venv_py"], "-m", "pip", "install", "-r", p["requirements"]]),
                   "sinal SIGKILL", '"%s"' % p["venv_dir"]], FULL_RUN[:3]),
    ("upgrade status ignored", {"upgrade": {"exit": 1}}, 0, None, FULL_RUN),
    ("upgrade signal ignored", {"upgrade": {"signal": 15}}, 0, None, FULL_RUN),
]


@pytest.mark.parametrize("case, conf, status, parts, ops", [
    pytest.param(*f, id=f[0], marks=[plain_start] if "not executable" in f[0] else [])
    for f in FAILURES])
def test_tool_failures(scratch, prov, case, conf, status, parts, ops):
    prov.configure(dict(conf, venv=dict(conf.get("venv", {}), gate="dialog"),
                        dialog={"mode": "eof", "linger": 0.3}))
    r = scratch.run()
    assert r.returncode == status, r.stderr
    assert prov.tool_ops() == ops
    lines = launcher_lines(r.stderr)
    if parts is None:
        assert lines == []
    else:
        assert len(lines) == 1 and r.stderr.decode().endswith(lines[0] + "\n"), r.stderr
        for part in parts(paths(scratch), str(scratch.bin / "python3")):
            assert part in lines[0]
    # The dialog was closed, and waited for, before the launcher went on.
    one(prov.events(who="dialog", phase="end"))


@plain_start
def test_dialog_that_cannot_start(scratch, prov):
    zenity = scratch.bin / "zenity"
    zenity.write_text("#!/nonexistent/interpreter\n")
    r = scratch.run()
    assert r.returncode == 73
    line = one(launcher_lines(r.stderr))
    assert '"%s"' % zenity in line and "No such file or directory" in line
    assert prov.tool_ops() == []
    assert not (scratch.data_root / "runtime").exists()


# (case, exit status of the environment's "-m pip --version", whether the
# environment is created again)
EXISTING = [
    ("installer starts", 0, False),
    ("installer fails", 1, True),
    ("installer killed", "signal", True),
]


@pytest.mark.parametrize("case, pip_version, created", EXISTING, ids=[e[0] for e in EXISTING])
def test_existing_environment_is_created_over_only_when_its_installer_cannot_start(
        scratch, prov, case, pip_version, created):
    """An environment from an earlier start is asked whether its pip starts,
    quietly, in the application directory; it is created over, with the
    plain command line (no clearing), only when that fails, and nothing in it
    is removed either way."""
    prov.interpreter(scratch.venv_py, role="venv")
    conf = {"signal": 9} if pip_version == "signal" else {"exit": pip_version}
    prov.configure({"pip-version": dict(conf, gate="dialog"),
                    "dialog": {"mode": "eof", "linger": 0.1}})
    installed = scratch.venv_py.parent.parent / "lib" / "installed-before.txt"
    installed.parent.mkdir()
    installed.write_text("kept\n")
    r = scratch.run()
    assert r.returncode == 0, r.stderr
    p = paths(scratch)
    check = ("venv", [p["venv_py"], "-m", "pip", "--version"])
    runs = tool_argvs(str(scratch.bin / "python3"), p)
    starts = tool_starts(prov)
    assert [(e["who"], e["argv"]) for e in starts] == [check, *(runs if created else runs[1:])]
    assert starts[0]["cwd"] == str(scratch.app_dir)
    assert set(starts[0]["fds"]) >= {"1", "2"}
    assert {starts[0]["fds"][fd] for fd in ("1", "2")} == {"/dev/null"}
    # What the check printed went nowhere: the tools' output is the rest.
    assert b"venv:pip-version" not in r.stdout + r.stderr
    one(prov.events(who="dialog", phase="start"))
    assert installed.read_text() == "kept\n"


def test_relative_data_directory(scratch, prov):
    """The tools run in the application directory and are given absolute
    paths for that; the application gets the relative texts."""
    scratch.env["XDG_DATA_HOME"] = "data"
    r = scratch.run("x", cwd=scratch.root)
    assert r.returncode == 0, r.stderr
    relative = paths(scratch, data_root="data/Marenlode")
    absolute = paths(scratch, data_root=scratch.root / "data/Marenlode")
    starts = tool_starts(prov)
    py = str(scratch.bin / "python3")
    assert [(e["who"], e["argv"]) for e in starts] == tool_argvs(py, absolute, "x")[:3] + \
        tool_argvs(py, relative, "x")[3:]
    assert [e["cwd"] for e in starts] == [str(scratch.root / "data/Marenlode/app_v100")] * 3 + \
        [str(scratch.root)]
    assert (scratch.root / relative["venv_py"]).is_file()


# (dialog mode, least seconds from the end of the requirements installation
# to the application's start, whether the dialog records its own end after
# its input ended)
DIALOG_ENDS = [
    ("eof", 0.3, True),      # ends 0.3 s after its input ends: closed and waited for
    ("exit", 0.0, False),    # ended at once, long before it is closed
    ("ignore", 1.9, False),  # outlives its input: killed after 2 s, hand-over goes ahead
]


@pytest.mark.parametrize("mode, least, ends_itself", DIALOG_ENDS)
def test_dialog_end(scratch, prov, mode, least, ends_itself):
    prov.configure({"venv": {"gate": "dialog"}, "dialog": {"mode": mode, "linger": 0.3}})
    launcher = scratch.start(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    if mode == "ignore" and not os.environ.get("MARENLODE_WRAPPER"):
        # The two-second wait sleeps: once the dialog has read the end of its
        # input, the launcher is seen asleep in sigtimedwait, where a busy
        # loop would never be (a wrapper such as valgrind has calls of its
        # own).
        wait_for(lambda: prov.events(who="dialog", phase="eof"))
        wait_for(lambda: blocked_in(launcher.pid, RT_SIGTIMEDWAIT) or launcher.poll() is not None,
                 step=0.005)
        assert launcher.poll() is None, "the launcher was never seen waiting for the dialog"
    _, stderr = launcher.communicate(timeout=HANG)
    assert launcher.returncode == 0, stderr
    assert prov.tool_ops() == FULL_RUN
    req_end = one(prov.events(op="requirements", phase="end"))
    run = one(prov.events(op="run", phase="start"))
    # Only a lower bound: how soon after it the hand-over comes depends on
    # the machine's load. The dialog that closes at the end of its input is
    # waited for: its end comes before the hand-over.
    assert least <= run["t"] - req_end["t"]
    dialog = one(prov.events(who="dialog", phase="start"))
    assert process_gone(dialog["pid"]), "the dialog is still running"
    ended = prov.events(who="dialog", phase="end")
    if ends_itself:
        assert len(ended) == 1 and ended[0]["t"] <= run["t"], ended
    else:
        assert ended == []


def test_two_launchers_provision_one_after_the_other(scratch, prov):
    prov.configure({"requirements": {"gate": "requirements"}})
    first = scratch.start(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    prov.at_gate("requirements")
    second = scratch.start(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    # The waiting launcher shows its dialog while the first still works: it
    # waits for the lock with its dialog started, and the first one's
    # installation waits until both dialogs are there.
    try:
        wait_for(lambda: blocked_in(second.pid, FLOCK) or second.poll() is not None)
        assert children(second.pid), "the waiting launcher started no dialog"
        wait_for(lambda: len(prov.events(who="dialog", phase="start")) == 2)
    finally:
        prov.open("requirements")
    assert first.wait(300) == 0, first.stderr.read()
    assert second.wait(300) == 0, second.stderr.read()
    first.stderr.close()
    second.stderr.close()

    by_launcher = {}
    for e in prov.events():
        if e["who"] != "dialog" and e["op"] in ("venv", "pip-version", "upgrade", "requirements"):
            by_launcher.setdefault(e["ppid"], []).append(e)
    spans = sorted((min(e["t"] for e in es), max(e["t"] for e in es),
                    [e["op"] for e in es if e["phase"] == "start"]) for es in by_launcher.values())
    # The second finds the first one's environment working and only installs.
    assert [s[2] for s in spans] == [FULL_RUN[:3], ["pip-version", *FULL_RUN[1:3]]]
    assert spans[0][1] <= spans[1][0], "the two launchers' tool runs overlap"
    assert len(prov.events(op="run", phase="start")) == 2
