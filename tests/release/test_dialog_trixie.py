"""The progress dialog of the tarball's launcher with Debian 13's zenity 4.

In a minimal Debian 13 root that has zenity besides python3 and python3-venv
(MARENLODE_TEST_ROOTS/trixie-zenity), offline, as the user, with DISPLAY set
to an Xvfb server on the host (its socket bound into the root). The window is
found by its title while provisioning runs, photographed (the screenshot is
kept: artifacts/dialog-trixie.png in the host build directory) and its text
read back from the picture by OCR; when the application starts, the window
and the zenity process are gone. The real pip waits at a gate meanwhile: its
configuration file (PIP_CONFIG_FILE) is a FIFO, which the test opens once it
has read the window.
"""
import errno
import os
import signal
import subprocess
import threading

import pytest

from roots import (DIST, HOST_BUILD, INSTALLS, START, Root,
                   assert_handed_over_at_once, assert_provisioned_then_handed_over)
from support.dialog import FIRST_START_LINES, TITLE  # noqa: E402
from support.display import screen_text, shows, tool, windows, xvfb  # noqa: E402
from support.processes import marked, wait_for  # noqa: E402

SUITE = "trixie-zenity"
TEXT = FIRST_START_LINES
HANDOVER = "Marenlode example application"


def pip_gate(directory):
    """A FIFO in directory, made, for PIP_CONFIG_FILE: pip opens its
    configuration file before it does anything, and the opening waits for
    open_gate()."""
    directory.mkdir(mode=0o755)
    fifo = directory / "pip.conf"
    os.mkfifo(fifo)
    fifo.chmod(0o666)
    return fifo


def open_gate(fifo):
    """Waits until a pip has opened the gate, then lets it read an empty
    configuration; every later pip finds an empty file in the FIFO's place."""
    writer = []

    def pip_waits():
        try:
            writer.append(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC))
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
        return writer
    wait_for(pip_waits, step=0.05)
    # Put in place while pip holds the FIFO, which it reads to its end once
    # the writer closes.
    spare = fifo.with_name("pip.conf.empty")
    spare.write_text("")
    spare.chmod(0o644)
    os.replace(spare, fifo)
    os.close(writer[0])


@pytest.fixture(scope="module")
def display():
    with xvfb() as name:
        yield name


def test_dialog_on_screen_while_provisioning_then_gone_at_the_hand_over(display, tmp_path):
    root = Root(SUITE, tmp_path)
    res = root.sh(INSTALLS["tarball"][0], binds=[(DIST, "/dist")])
    assert res.returncode == 0, res.stdout + res.stderr
    res = root.sh("dpkg-query -W -f '${Version}' zenity")
    assert res.stdout.startswith("4."), res.stdout + res.stderr

    gate = pip_gate(tmp_path / "gate")
    binds = [("/tmp/.X11-unix", "/tmp/.X11-unix"), (gate.parent, "/gate")]
    # The launcher passes its environment on to the dialog: this test's
    # zenity is the one that carries the marker, wherever the host sees its
    # root (the suite may itself run in a chroot or another namespace).
    mark = ("MARENLODE_TEST_RUN", f"{os.getpid()}-{tmp_path.name}")
    start = f"{mark[0]}={mark[1]} DISPLAY={display} PIP_CONFIG_FILE=/gate/pip.conf {START}"
    launcher = subprocess.Popen(root.command(start, user=True, binds=binds),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
    # The lines of its standard output as they come; at the hand-over, the
    # dialog's processes still there (a zenity that was killed and not
    # waited for stays as a zombie).
    lines, pids, at_handover = [], [], {}

    def read():
        for line in launcher.stdout:
            if line.rstrip("\n") == HANDOVER and not at_handover:
                at_handover.update(zenity=[p for p in pids if os.path.exists(f"/proc/{p}")])
            lines.append(line)
    reader = threading.Thread(target=read)
    reader.start()
    gate_opened = False
    try:
        wait_for(lambda: windows(display), step=0.05)
        window = windows(display)[0]
        pids += marked(*mark, comm="zenity")
        title = subprocess.run([tool("xdotool"), "getwindowname", window], env={"DISPLAY": display},
                               capture_output=True, text=True).stdout.strip()
        artifacts = HOST_BUILD / "artifacts"
        artifacts.mkdir(exist_ok=True)
        shot = artifacts / "dialog-trixie.png"
        seen = []

        # Read until the text has been drawn; pip waits at its gate
        # meanwhile, so the window stays.
        def drawn():
            seen[:] = [screen_text(display, window)]
            return all(shows(seen[0], line) for line in TEXT)
        try:
            wait_for(drawn, step=0.2)
        except AssertionError:
            raise AssertionError("the window never showed its text; OCR read %r" % seen)
        finally:
            subprocess.run([tool("import"), "-display", display, "-window", "root", shot],
                           check=True)
        before_gate = list(lines)
        open_gate(gate)
        gate_opened = True
    finally:
        if not gate_opened:
            # A pip left at the gate would hold the start: it goes with the
            # root's process namespace.
            os.killpg(launcher.pid, signal.SIGKILL)
        status = launcher.wait(300)
        reader.join()
    stderr = launcher.stderr.read()
    launcher.stderr.close()
    assert status == 0, stderr
    assert title == TITLE
    assert len(pids) == 1, pids
    for line in [TITLE, *TEXT]:
        assert shows(seen[0], line), seen
    # Nothing was installed before the window had been read.
    assert not [line for line in before_gate if line.startswith("Successfully installed")]
    assert at_handover == {"zenity": []}, at_handover
    # Its window goes as the server sees the client end.
    wait_for(lambda: windows(display) == [], step=0.05)
    out = "".join(lines)
    assert_provisioned_then_handed_over(subprocess.CompletedProcess([], status, out, stderr))

    again = root.sh(start, user=True, binds=binds)
    assert_handed_over_at_once(again)
