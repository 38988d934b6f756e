"""A start from the menu (MARENLODE_DESKTOP=1) that shows what it is doing:
the dialog's label follows the steps and pip's progress, pip's output still
reaches the launcher's standard output byte for byte, and an environment
whose packages installed but do not load ends in the error dialog instead
of a hand-over.

The real zenity runs on Xvfb (scaled up so that tesseract reads it) and a
stand-in pip prints real pip lines, stopping at gates: it waits for a file
that the test creates once it has read the text it expects on the screen.
Where the test must see exactly what reached the dialog, the recording
stand-in zenity stands in."""
import os
import re
import signal
import subprocess
import threading

import pytest

from support.dialog import CHECKING, CREATING, INSTALL_STEP, INSTALLING, REPAIRING, UPGRADING
from support import no_pidfd
from support.display import wait_to_show, windows, xvfb
from support.launcher import WRAPPER, launcher_lines
from support.locales import MISSING, locale_variables
from support.processes import HANG, children, cmdline, ended, environ, process_gone, wait_for
from support.stand_ins import PipSteps

PROVISION = 73
SIGPIPE_BIT = 1 << (signal.SIGPIPE - 1)


IMPORT_ERROR = ("ImportError: libxcb-cursor.so.0: cannot open shared object file: "
                "No such file or directory")

# What the stand-in pip prints, as pip 23 prints it for two packages, and
# the gates between: a line split across two writes (the first half waits),
# a line of 100 000 bytes that is no progress line, bytes that are not
# UTF-8 and a carriage return.
PIP_STEPS = [
    ("write", "Looking in links: /srv/wheels\n"),
    ("write", "Collecting PySide6==6.7.2 (from -r requirements.txt (line 1))\n"),
    ("write", "  Downloading PySide6-6.7.2-cp39-abi3-manylinux_2_28_x86_64.whl (530.4 MB)\n"),
    ("gate", "pyside"),
    ("write", "     \xe2\x94\x81\xe2\x94\x81 530.4/530.4 MB 11.2 MB/s eta 0:00:00\r"),
    ("write", "Collecting faster-wh"),
    ("gate", "split"),
    ("write", "isper==1.0.3 (from -r requirements.txt (line 2))\n"),
    ("write", "  Downloading faster_whisper-1.0.3-py3-none-any.whl (87.1 kB)\n"),
    ("gate", "whisper"),
    ("write", "  " + "x" * 100000 + "\xff\n"),
    ("write", "Installing collected packages: faster-whisper, PySide6\n"),
    ("gate", "install"),
    ("write", "Successfully installed PySide6-6.7.2 faster-whisper-1.0.3\n"),
]
UPGRADE_OUT = b"Requirement already satisfied: pip in ./lib/python3/site-packages (23.0.1)\n"


def output(steps):
    return "".join(v for k, v in steps if k == "write").encode("latin-1")


PIP_OUT = output(PIP_STEPS)
# One package, without gates.
ONE_PACKAGE = [s for s in PIP_STEPS[:3] + PIP_STEPS[11:] if s[0] == "write"]
# The same once the recording dialog runs, for a test that reads what it got:
# the launcher kills a dialog that has not ended 2 s after its input did.
BESIDE_THE_DIALOG = [("gate", "dialog")] + ONE_PACKAGE


# What a pip that was asked for its download progress (PIP_PROGRESS_BAR=raw)
# prints: "Progress" lines after each download line, among its others; a
# line split across two writes, lines of the same form outside a download,
# a long line and no final line feed. True marks the lines that it prints
# only because it was asked.
RAW_STEPS = [
    ("write", "Progress 1 of 2\n", False),
    ("write", "Collecting PySide6==6.7.2 (from -r requirements.txt (line 1))\n", False),
    ("write", "  Downloading http://127.0.0.1:9/p/PySide6-6.7.2-py3-none-any.whl (180.3 MB)\n",
     False),
    ("write", "Progress 0 of 180300000\n", True),
    ("write", "Progress 4520", True),
    ("write", "0000 of 180300000\n", True),
    ("write", "Progress 180300000 of 180300000\n", True),
    ("write", "Collecting av\n  Downloading av-12.0.0-cp311-manylinux.whl\n", False),
    ("write", "Progress 2000000 of 0\nProgress 3000000 of ? bytes\n", True),
    ("write", "Installing collected packages: av, PySide6\n", False),
    ("write", "  Progress 5 of 10\n", False),
    ("write", "  " + "x" * 100000 + "\n", False),
    ("write", "Successfully installed av-12.0.0 PySide6-6.7.2", False),
]
RAW_LABELS = ["Obtendo PySide6...", "Baixando PySide6 (180.3 MB)...",
              "Baixando PySide6: 0,0 de 180,3 MB", "Baixando PySide6: 45,2 de 180,3 MB",
              "Baixando PySide6: 180,3 de 180,3 MB", "Obtendo av...", "Baixando av...",
              "Baixando av: 2,0 MB", "Baixando av: 3,0 MB", INSTALL_STEP]
TODAYS_LABELS = ["Obtendo PySide6...", "Baixando PySide6 (180.3 MB)...", "Obtendo av...",
                 "Baixando av...", INSTALL_STEP]


def stop(launcher):
    """A launcher still running when a test ends early goes with everything
    it started: a stand-in left waiting at a gate would hold its pipes."""
    if launcher.poll() is None:
        os.killpg(launcher.pid, signal.SIGKILL)
        launcher.wait()


@pytest.fixture(scope="module")
def big_display():
    """A display large enough for zenity at twice its size."""
    with xvfb("1600x1200x24") as name:
        yield name


def on_display(scratch, display):
    scratch.env["DISPLAY"] = display
    # Twice the usual size, so that OCR reads the label well.
    scratch.env["GDK_SCALE"] = "2"


def test_each_step_and_download_shows_and_pip_output_passes_unchanged(scratch, big_display):
    start = PipSteps(scratch, {"gates": ["venv", "upgrade"], "pip": PIP_STEPS})
    on_display(scratch, big_display)
    launcher = scratch.start(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
    # Read as it comes: a reader that stopped would hold pip up, as it would
    # hold up pip alone.
    out = []
    reader = threading.Thread(target=lambda: out.append(launcher.stdout.read()))
    reader.start()
    try:
        for gate, text in [("venv", CREATING), ("upgrade", UPGRADING),
                           ("pyside", "Baixando PySide6 (530.4 MB)"),
                           ("split", "Baixando PySide6 (530.4 MB)"),
                           ("whisper", "Baixando faster-whisper (87.1 kB)"),
                           ("install", INSTALL_STEP)]:
            start.at_gate(gate)
            # The first half of a split line leaves the label as it was.
            wait_to_show(scratch, big_display, text, "progress-%s.png" % gate)
            start.open(gate)
        launcher.wait(HANG)
    finally:
        stop(launcher)
        reader.join()
        err = launcher.stderr.read()
        launcher.stderr.close()
        launcher.stdout.close()
    assert launcher.returncode == 0, err
    # Every byte pip wrote, in order, and the upgrade's before them.
    assert out == [UPGRADE_OUT + PIP_OUT]
    [pip] = start.events("requirements")
    # pip's standard output is the pipe alone: nothing else of the launcher's.
    assert pip["fds"] == [0, 1, 2, 3]
    assert [e["op"] for e in start.events() if e["op"] in ("probe", "run")][-2:] == \
        ["probe", "run"]
    # The dialog was waited for; its window goes as the server sees it end.
    wait_for(lambda: windows(big_display) == [])


# (case, the session's locale variables over LANG=C.UTF-8): sessions in which
# zenity refuses an error window's text as an argument (test_desktop_mode.py)
# and shows the labels that it reads from its input all the same.
SESSIONS = [
    ("LANG=C.UTF-8", {}),
    ("LANG not installed", {"LANG": MISSING}),
    ("LC_TIME not installed", {"LC_TIME": MISSING}),
    ("LC_CTYPE=C.UTF-8 over LANG not installed", {"LANG": MISSING, "LC_CTYPE": "C.UTF-8"}),
]


@pytest.mark.parametrize("session, variables", SESSIONS, ids=[s[0] for s in SESSIONS])
def test_repair_start_says_so(scratch, big_display, session, variables):
    """An environment from an earlier start is there: the first text speaks
    of checking the installation, not of a first opening; its accents show
    in each session, the dialog run in the launcher's environment."""
    start = PipSteps(scratch, {"pip": []})
    on_display(scratch, big_display)
    scratch.env.update(variables)
    r = scratch.run(env={**scratch.env, "MARENLODE_DESKTOP": "0"}, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    (scratch.venv_dir / "installed").unlink()  # so that this start provisions again
    start.configure({"gates": ["pip-version"], "pip": []})
    launcher = scratch.start(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, start_new_session=True)
    try:
        # Whether the environment there still works is the first step.
        start.at_gate("pip-version")
        [dialog] = [p for p in children(launcher.pid) if cmdline(p)[1:2] == ["--progress"]]
        assert locale_variables(environ(dialog)) == locale_variables(
            {os.fsencode(k): os.fsencode(v) for k, v in scratch.env.items()})
        wait_to_show(scratch, big_display, REPAIRING, "progress-repair.png")
        start.open("pip-version")
        _, err = launcher.communicate(timeout=HANG)
    finally:
        stop(launcher)
    assert launcher.returncode == 0, err


@pytest.mark.parametrize("sigpipe", ["default", "ignored"])
def test_dialog_killed_midway_does_not_fail_the_start(scratch, sigpipe):
    """Later labels meet a closed pipe (EPIPE, and SIGPIPE unless ignored);
    the start goes on, and the tools and the application get SIGPIPE as the
    launcher was given it. The dialog is the recording one, reading its
    input, so that what is killed is known to be running."""
    start = PipSteps(scratch, {"pip": PIP_STEPS[:3] + [("gate", "killed")] + PIP_STEPS[4:]},
                  zenity="recording")
    for gate in ("split", "whisper", "install"):
        start.open(gate)
    ignore = (lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)) if sigpipe == "ignored" \
        else None
    launcher = scratch.start(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, preexec_fn=ignore,
                             start_new_session=True)
    try:
        start.at_gate("killed")
        [pip] = start.events("requirements")
        # The dialog logs its start on its own time, maybe after pip's gate;
        # one that the launcher did not start beside pip never does.
        wait_for(lambda: start.dialogs.events(who="dialog", phase="start")
                 or set(children(launcher.pid)) <= {pip["pid"]}, HANG)
        [dialog] = start.dialogs.events(who="dialog", phase="start")
        assert start.dialogs.events(who="dialog", phase="eof") == []
        os.kill(dialog["pid"], signal.SIGKILL)
        assert process_gone(dialog["pid"], within=HANG)
        start.open("killed")
        out, err = launcher.communicate(timeout=HANG)
    finally:
        stop(launcher)
    assert launcher.returncode == 0, err
    assert out == UPGRADE_OUT + PIP_OUT
    runs = [e for e in start.events() if e["op"] in ("venv", "upgrade", "requirements", "run")]
    assert [e["op"] for e in runs] == ["venv", "upgrade", "requirements", "run"]
    # valgrind (MARENLODE_WRAPPER) does not pass an ignored signal on at execve.
    if not WRAPPER:
        for e in runs:
            assert bool(e["sigign"] & SIGPIPE_BIT) == (sigpipe == "ignored"), e["op"]


def test_packages_that_do_not_load_end_in_the_error_dialog(scratch):
    """The requirements installed, but the probe on the environment fails:
    no hand-over; the message and the error dialog name the probe's last
    line, with the package of the missing library; the environment stays."""
    traceback = ("Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\n"
                 "  File \"/venv/PySide6/__init__.py\", line 3\n" + IMPORT_ERROR + "\n")
    start = PipSteps(scratch, {"pip": BESIDE_THE_DIALOG, "probe_exit": 1,
                            "probe_stderr": traceback}, zenity="recording")
    r = scratch.run(stdin=subprocess.DEVNULL)
    assert r.returncode == PROVISION, r.stderr
    assert r.stdout == UPGRADE_OUT + output(ONE_PACKAGE)
    [line] = r.stderr.decode().splitlines()
    assert line.startswith("marenlode: ") and IMPORT_ERROR in line, line
    # A new environment would not bring the library: the message does not
    # ask for one.
    assert str(scratch.venv_dir) in line and "remova-o" not in line, line
    assert start.events("run") == []
    assert (scratch.venv_dir / "installed").exists()
    progress, error = start.dialog_argvs()
    assert progress[0] == "--progress" and error[0] == "--error"
    # The dialog wraps long lines: compared without white space.
    text = error[-1].encode("latin-1").decode()
    squeezed = "".join(text.split())
    # The window's sentence starts with a capital letter.
    shown = line[len("marenlode: "):]
    assert shown.startswith("os componentes")
    assert squeezed.startswith("--text=O" + "".join(shown[1:].split())), text
    assert "sudoaptinstalllibxcb-cursor0" in squeezed
    # One label before each step, each on a line of its own, and the labels
    # of pip's lines; none that zenity would take for a percentage.
    labels = start.progress_input().decode().splitlines()
    assert labels == ["#" + CREATING, "#" + UPGRADING, "#" + INSTALLING, "#Obtendo PySide6...",
                      "#Baixando PySide6 (530.4 MB)...", "#" + INSTALL_STEP, "#" + CHECKING]


WARNING = ("/venv/ctranslate2/__init__.py:8: UserWarning: CPU features not detected\n"
           "  warnings.warn(\n")
REMOVE_HINT = "Remova o ambiente privado"


@pytest.mark.parametrize("stderr, conf, ending, last, removal_helps", [
    # A wheel built for another processor, a broken extension: the probe is
    # killed after a warning, and a new environment would bring the same.
    (WARNING, {"probe_signal": signal.SIGILL}, "sinal SIGILL", "warnings.warn(", False),
    (WARNING, {"probe_signal": signal.SIGSEGV}, "sinal SIGSEGV", "warnings.warn(", False),
    # Killed from outside (the OOM killer): nothing said of the wheels.
    (WARNING, {"probe_signal": signal.SIGKILL}, "sinal SIGKILL", "warnings.warn(", True),
    ("Traceback (most recent call last):\nImportError: cannot import name 'Model'\n",
     {"probe_exit": 1}, "status de saída 1", "ImportError: cannot import name 'Model'", True),
])
def test_a_failed_probe_after_the_installation_says_how_it_ended(scratch, stderr, conf, ending,
                                                                 last, removal_helps):
    start = PipSteps(scratch, {"pip": BESIDE_THE_DIALOG, "probe_stderr": stderr, **conf},
                  zenity="recording")
    r = scratch.run(stdin=subprocess.DEVNULL)
    assert r.returncode == PROVISION, r.stderr
    [line] = r.stderr.decode().splitlines()
    assert ending_text(line) == (last, ending), line
    assert ("remova-o" in line) == removal_helps, line
    _, error = start.dialog_argvs()
    assert (REMOVE_HINT in error[-1]) == removal_helps, error
    assert start.events("run") == []


def ending_text(line):
    """The probe's last line and how it ended, as the message gives them."""
    m = re.search(r'\(o teste terminou com ([^)]*)\): "(.*?)"(;|$)', line)
    return m and (m[2], m[1])


@pytest.mark.parametrize("pidfd", ["available", "ENOSYS", "EPERM"])
@pytest.mark.parametrize("who, status", [("requirements", 0), ("probe", PROVISION)])
def test_a_process_left_holding_the_pipe_does_not_hold_the_start(scratch, who, status, pidfd):
    """pip, or the probe that follows it, leaves a process behind that holds
    the pipe the launcher reads (pip's standard output, the probe's standard
    error) and ends: the start ends while that process still runs, also
    where pidfd_open fails (a kernel before 5.3, an older seccomp profile)."""
    conf = {"pip": ONE_PACKAGE, "leave": [who]}
    if who == "probe":
        conf.update(probe_exit=1, probe_stderr=IMPORT_ERROR + "\n")
    start = PipSteps(scratch, conf, zenity="recording")
    out, err = scratch.root / "out.txt", scratch.root / "err.txt"
    with open(out, "wb") as o, open(err, "wb") as e:
        launcher = scratch.start(stdin=subprocess.DEVNULL, stdout=o, stderr=e,
                                 under=[] if pidfd == "available" else no_pidfd.under(pidfd),
                                 start_new_session=True)
    left = None
    try:
        launcher.wait(timeout=HANG)
        [left] = [e["left"] for e in start.events("left")]
        assert not ended(left)
    finally:
        stop(launcher)
        if left is not None:
            os.kill(left, signal.SIGKILL)
    assert launcher.returncode == status, err.read_text()
    if who == "probe":
        assert IMPORT_ERROR in err.read_text() and start.events("run") == []
    else:
        assert len(start.events("run")) == 1


def test_without_desktop_mode_nothing_is_written_to_the_dialog_and_no_second_probe(scratch):
    """The same broken environment, started from a terminal: the dialog's
    input stays empty, pip writes to the launcher's own standard output and
    the hand-over comes without a probe."""
    start = PipSteps(scratch, {"pip": BESIDE_THE_DIALOG, "probe_exit": 1,
                            "probe_stderr": IMPORT_ERROR + "\n"}, zenity="recording")
    del scratch.env["MARENLODE_DESKTOP"]
    out = scratch.root / "out.txt"
    with open(out, "wb") as f:
        r = scratch.run(stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.PIPE)
    assert r.returncode == 0, r.stderr
    assert start.progress_input() == b""
    assert [e["op"] for e in start.events() if e["op"] in ("probe", "installed", "run")] == \
        ["probe", "installed", "run"]
    # pip is not asked its version, nor for its progress.
    assert start.events("pip-version") == []
    assert start.events("requirements")[0]["progress_bar"] is None
    [pip] = start.events("requirements")
    assert pip["fds"] == [0, 1, 2, 3]
    assert out.read_bytes() == UPGRADE_OUT + output(ONE_PACKAGE)


@pytest.mark.parametrize("stdout, status", [("closed", 0), ("reader gone", 0),
                                            ("/dev/full", PROVISION)])
def test_where_pip_output_cannot_go(scratch, stdout, status):
    """No standard output at all, or a pipe that nobody reads any more
    (EPIPE, with SIGPIPE at its default): pip's output goes nowhere and the
    start goes on. A full disk (ENOSPC) under it: the output was lost, so
    the start fails once pip has ended."""
    start = PipSteps(scratch, {"pip": ONE_PACKAGE}, zenity="recording")
    if stdout == "closed":
        r = scratch.run(stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                        under=["/bin/sh", "-c", 'exec "$@" >&-', "sh"])
    elif stdout == "reader gone":
        read_end, write_end = os.pipe()
        os.close(read_end)
        r = scratch.run(stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
    else:
        with open(stdout, "wb") as f:
            r = scratch.run(stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.PIPE)
    assert r.returncode == status, r.stderr
    assert len(start.events("installed")) == 1
    # With standard output closed the pipe's read end may come as 1: pip
    # still gets the write end there, and nothing else.
    assert start.events("requirements")[0]["fds"] == [0, 1, 2, 3]
    if status:
        # The launcher's output failed, not the environment, and the data
        # directory has room: neither is blamed.
        [line] = launcher_lines(r.stderr)
        assert line == ("marenlode: não foi possível escrever a saída do pip na saída padrão: "
                        "No space left on device"), line
        assert start.events("run") == []
        _, error = start.dialog_argvs()
        assert "Libere espaço" not in error[-1] and REMOVE_HINT not in error[-1], error
    else:
        assert len(start.events("run")) == 1


@pytest.mark.parametrize("version, status, asked", [
    ("pip 25.1.1 from /venv/lib/python3.13/site-packages/pip (python 3.13)\n", 0, True),
    ("pip 24.1 from /venv/lib/python3.12/site-packages/pip (python 3.12)\n", 0, True),
    ("pip 24.0 from /venv/lib/python3.12/site-packages/pip (python 3.12)\n", 0, False),
    ("pip 23.0.1 from /venv/lib/python3.11/site-packages/pip (python 3.11)\n", 0, False),
    ("pip 25.1.1 from /venv/lib/python3.13/site-packages/pip (python 3.13)\n", 1, False),
    ("\xff\x00pip 25.1.1 \x1b[31m", 0, False),
    ("", 0, False),
])
def test_progress_lines_asked_only_of_a_new_pip_and_kept_from_stdout(scratch, version, status,
                                                                     asked):
    """After the upgrade the environment's pip says its version: only one of
    24.1 and newer gets PIP_PROGRESS_BAR=raw (in place of the user's own
    value), in the requirements installation alone. The label then counts
    each download, and the launcher's standard output gets pip's bytes less
    exactly the progress lines it asked for: lines of the same form outside
    a download pass, and move no label. A version that cannot be read
    means today's labels and all of pip's output."""
    steps = [(kind, value) for kind, value, _ in RAW_STEPS]
    start = PipSteps(scratch, {"pip": [("gate", "dialog")] + steps, "pip_version": version,
                            "pip_version_exit": status}, zenity="recording")
    scratch.env["PIP_PROGRESS_BAR"] = "off"
    r = scratch.run(stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    passed = "".join(value for _, value, only_asked in RAW_STEPS if not (asked and only_asked))
    assert r.stdout == UPGRADE_OUT + passed.encode("latin-1")
    [version_run] = start.events("pip-version")
    [upgrade] = start.events("upgrade")
    [pip] = start.events("requirements")
    assert upgrade["t"] < version_run["t"] < pip["t"]
    assert (upgrade["progress_bar"], pip["progress_bar"]) == ("off", "raw" if asked else "off")
    labels = start.progress_input().decode().splitlines()
    assert labels == ["#" + text for text in [CREATING, UPGRADING, INSTALLING,
                                              *(RAW_LABELS if asked else TODAYS_LABELS),
                                              CHECKING]]
