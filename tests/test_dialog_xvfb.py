"""The progress dialog with the real zenity, on an Xvfb display.

The stand-in requirements installation waits at a gate until the window has
been found and photographed; the screenshot is kept as an artifact
(artifacts/dialog.png in the build directory).
"""
import subprocess

import pytest

from support.display import screenshot, tool, windows
from support.processes import wait_for
from support.stand_ins import StandIns

# The real zenity, run by a parent that writes down how it ended: a zenity
# that the launcher killed (with its parent) leaves no record.
ZENITY = """#!/usr/bin/python3 -S
import subprocess, sys
status = subprocess.run([%r, *sys.argv[1:]]).returncode
with open(%r, "w") as f:
    f.write(str(status))
sys.exit(status)
"""


@pytest.fixture
def held_install(scratch):
    scratch.bundle()
    fakes = StandIns(scratch, {"requirements": {"gate": "shown"}})
    fakes.interpreter(scratch.bin / "python3")
    zenity = scratch.bin / "zenity"
    zenity.write_text(ZENITY % (tool("zenity"), str(scratch.root / "zenity.status")))
    zenity.chmod(0o755)
    return fakes


def test_window_shows_while_installing_and_closes_after(scratch, held_install, display):
    scratch.env["DISPLAY"] = display
    launcher = scratch.start(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    # The installation goes on once its window has been found and photographed.
    try:
        held_install.at_gate("shown")
        wait_for(lambda: windows(display), step=0.1)
        screenshot(scratch, display, "dialog.png")
    finally:
        held_install.open("shown")
        status = launcher.wait(300)
    assert status == 0, launcher.stderr.read()
    launcher.stderr.close()
    # zenity closed by itself at the end of its input: it was not killed.
    assert (scratch.root / "zenity.status").read_text() == "0"
    wait_for(lambda: windows(display) == [], step=0.1)


def test_display_without_server(scratch, held_install):
    """zenity fails at once; provisioning goes on as without a dialog."""
    held_install.configure({})
    scratch.env["DISPLAY"] = ":9999"
    r = scratch.run()
    assert r.returncode == 0, r.stderr
    assert held_install.tool_ops() == ["venv", "upgrade", "requirements", "run"]
