"""The progress dialog with the real zenity, on an Xvfb display.

A stand-in requirements installation that takes a few seconds keeps the
window up long enough to be found and photographed; the screenshot is kept
as an artifact (artifacts/dialog.png in the build directory).
"""
import subprocess
import time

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
def slow_install(scratch):
    scratch.bundle()
    fakes = StandIns(scratch, {"requirements": {"sleep": 4.0}})
    fakes.interpreter(scratch.bin / "python3")
    zenity = scratch.bin / "zenity"
    zenity.write_text(ZENITY % (tool("zenity"), str(scratch.root / "zenity.status")))
    zenity.chmod(0o755)
    return fakes


def test_window_shows_while_installing_and_closes_after(scratch, slow_install, display):
    scratch.env["DISPLAY"] = display
    launcher = scratch.start(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    try:
        wait_for(lambda: windows(display), step=0.1)
        assert slow_install.events(op="requirements", phase="end") == [], "window came too late"
        time.sleep(0.5)  # let the bar be drawn
        screenshot(scratch, display, "dialog.png")
        assert slow_install.events(op="requirements", phase="end") == []
    finally:
        status = launcher.wait(300)
    assert status == 0, launcher.stderr.read()
    launcher.stderr.close()
    # zenity closed by itself at the end of its input: it was not killed.
    assert (scratch.root / "zenity.status").read_text() == "0"
    wait_for(lambda: windows(display) == [], step=0.1)


def test_display_without_server(scratch, slow_install):
    """zenity fails at once; provisioning goes on as without a dialog."""
    slow_install.configure({})
    scratch.env["DISPLAY"] = ":9999"
    r = scratch.run()
    assert r.returncode == 0, r.stderr
    assert slow_install.tool_ops() == ["venv", "upgrade", "requirements", "run"]
