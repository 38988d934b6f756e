"""The progress dialog with the real zenity, on an Xvfb display.

A stand-in requirements installation that takes a few seconds keeps the
window up long enough to be found and photographed; the screenshot is kept
as an artifact (artifacts/dialog.png in the build directory).
"""
import subprocess
import time

import pytest

from support.display import screenshot, tool, windows
from support.stand_ins import StandIns, wait_for


@pytest.fixture
def slow_install(scratch):
    scratch.bundle()
    fakes = StandIns(scratch, {"requirements": {"sleep": 4.0}})
    fakes.interpreter(scratch.bin / "python3")
    (scratch.bin / "zenity").symlink_to(tool("zenity"))
    return fakes


def test_window_shows_while_installing_and_closes_after(scratch, slow_install, display):
    scratch.env["DISPLAY"] = display
    launcher = scratch.start(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    try:
        wait_for(lambda: windows(display), timeout=15, step=0.1)
        assert slow_install.events(op="requirements", phase="end") == [], "window came too late"
        time.sleep(0.5)  # let the bar be drawn
        screenshot(scratch, display, "dialog.png")
        assert slow_install.events(op="requirements", phase="end") == []
    finally:
        status = launcher.wait(60)
    assert status == 0, launcher.stderr.read()
    launcher.stderr.close()
    req_end = slow_install.events(op="requirements", phase="end")[0]
    run = slow_install.events(op="run", phase="start")[0]
    # zenity closed by itself at the end of its input: it was not killed.
    assert run["t"] - req_end["t"] < 1.9
    assert windows(display) == []


def test_display_without_server(scratch, slow_install):
    """zenity fails at once; provisioning goes on as without a dialog."""
    slow_install.configure({})
    scratch.env["DISPLAY"] = ":9999"
    r = scratch.run()
    assert r.returncode == 0, r.stderr
    assert slow_install.tool_ops() == ["venv", "upgrade", "requirements", "run"]
