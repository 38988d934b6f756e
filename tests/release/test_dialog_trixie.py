"""The progress dialog of the tarball's launcher with Debian 13's zenity 4.

In a minimal Debian 13 root that has zenity besides python3 and python3-venv
(MARENLODE_TEST_ROOTS/trixie-zenity), offline, as the user, with DISPLAY set
to an Xvfb server on the host (its socket bound into the root). The window is
found by its title while provisioning runs, photographed (the screenshot is
kept: artifacts/dialog-trixie.png in the host build directory) and its text
read back from the picture by OCR; when the application starts, the window
and the zenity process are gone.
"""
import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest

from roots import (DIST, HOST_BUILD, INSTALLS, PROJECT, START, Root,
                   assert_handed_over_at_once, assert_provisioned_then_handed_over)

sys.path.insert(0, str(PROJECT / "tests"))
from support.display import tool, windows, xvfb  # noqa: E402
from support.stand_ins import wait_for  # noqa: E402

SUITE = "trixie-zenity"
TITLE = "Marenlode"
TEXT = ["Preparando o Marenlode pela primeira vez...", "Isso ocorre apenas na primeira abertura."]
HANDOVER = "Marenlode example application"


def zenity_pids(root):
    """Host process ids of the zenity programs running in the root."""
    merged = str(root.overlay / "merged")
    found = []
    for proc in pathlib.Path("/proc").iterdir():
        try:
            if (proc / "comm").read_text().strip() == "zenity" and \
                    str((proc / "root").readlink()) == merged:
                found.append(int(proc.name))
        except (OSError, ValueError):
            continue
    return found


def window_text(display, window, shot, scratch):
    """The lines that OCR reads in the window's part of the screenshot,
    enlarged, where the small interface type reads reliably."""
    geometry = dict(line.split("=") for line in subprocess.run(
        [tool("xdotool"), "getwindowgeometry", "--shell", window], env={"DISPLAY": display},
        capture_output=True, text=True, check=True).stdout.split())
    crop = scratch / "window.png"
    subprocess.run([tool("convert"), shot, "-crop",
                    "{WIDTH}x{HEIGHT}+{X}+{Y}".format(**geometry), "-resize", "200%", crop],
                   check=True)
    out = subprocess.run([tool("tesseract"), crop, "-"], capture_output=True, text=True, check=True)
    return [" ".join(line.split()) for line in out.stdout.splitlines() if line.strip()]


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

    x11 = [("/tmp/.X11-unix", "/tmp/.X11-unix")]
    start = f"DISPLAY={display} {START}"
    launcher = subprocess.Popen(root.command(start, user=True, binds=x11), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    # The lines of its standard output as they come, each with the moment it
    # was read; at the hand-over, the windows and the dialog's processes still
    # there (a zenity that was killed and not waited for stays as a zombie).
    lines, pids, at_handover = [], [], {}

    def read():
        for line in launcher.stdout:
            if line.rstrip("\n") == HANDOVER and not at_handover:
                at_handover.update(windows=windows(display),
                                   zenity=[p for p in pids if os.path.exists(f"/proc/{p}")])
            lines.append((time.monotonic(), line))
    reader = threading.Thread(target=read)
    reader.start()
    try:
        wait_for(lambda: windows(display), timeout=60, step=0.05)
        window = windows(display)[0]
        pids += zenity_pids(root)
        title = subprocess.run([tool("xdotool"), "getwindowname", window], env={"DISPLAY": display},
                               capture_output=True, text=True).stdout.strip()
        artifacts = HOST_BUILD / "artifacts"
        artifacts.mkdir(exist_ok=True)
        shot = artifacts / "dialog-trixie.png"
        # Photographed until the text has been drawn, or the window is gone.
        while True:
            subprocess.run([tool("import"), "-display", display, "-window", "root", shot], check=True)
            shot_taken = time.monotonic()
            seen = window_text(display, window, shot, tmp_path)
            if all(line in seen for line in TEXT) or not windows(display):
                break
    finally:
        status = launcher.wait(300)
        reader.join()
    stderr = launcher.stderr.read()
    launcher.stderr.close()
    assert status == 0, stderr
    assert title == TITLE
    assert len(pids) == 1, pids
    for line in [TITLE, *TEXT]:
        assert line in seen, seen
    # The picture was taken while the installer still worked.
    installed = [t for t, line in lines if line.startswith("Successfully installed")]
    assert installed and shot_taken < installed[0], "the window came too late"
    assert at_handover == {"windows": [], "zenity": []}, at_handover
    out = "".join(line for _, line in lines)
    assert_provisioned_then_handed_over(subprocess.CompletedProcess([], status, out, stderr))

    again = root.sh(start, user=True, binds=x11)
    assert_handed_over_at_once(again)
