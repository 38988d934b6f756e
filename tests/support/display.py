"""The real zenity's display: Xvfb, the windows on it, screenshots kept as
artifacts (artifacts/ in the build directory), and the screen read by OCR."""
import contextlib
import difflib
import os
import pathlib
import shutil
import subprocess
import unicodedata

from support.processes import HANG, children, wait_for


def tool(name):
    """The path of a program the display tests need, from the system."""
    path = shutil.which(name, path="/usr/bin:/bin")
    assert path, "%s is missing: install the packages in .ci/packages.txt" % name
    return path


@contextlib.contextmanager
def xvfb(screen="800x600x24"):
    """An Xvfb server for the block, its screen WIDTHxHEIGHTxDEPTH; yields
    its display name."""
    read_end, write_end = os.pipe()
    # -noreset: a server that resets when its last client leaves refuses the
    # next test's zenity while it does.
    server = subprocess.Popen([tool("Xvfb"), "-displayfd", str(write_end), "-nolisten", "tcp",
                               "-noreset", "-screen", "0", screen],
                              pass_fds=[write_end], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    assert number, "Xvfb did not start"
    try:
        yield ":" + number
    finally:
        server.terminate()
        server.wait(300)


def windows(display, name="^Marenlode$"):
    """The visible windows of that name on display."""
    r = subprocess.run([tool("xdotool"), "search", "--onlyvisible", "--name", name],
                       env={"DISPLAY": display}, capture_output=True, text=True)
    return r.stdout.split()


def artifact_dir(scratch):
    build = os.environ.get("MARENLODE_BUILD_DIR")
    d = pathlib.Path(build, "artifacts") if build else scratch.root
    d.mkdir(parents=True, exist_ok=True)
    return d


def photograph(scratch, display, name):
    """The whole screen photographed into the artifacts as name, as it is;
    returns its path."""
    shot = artifact_dir(scratch) / name
    subprocess.run([tool("import"), "-display", display, "-window", "root", shot], check=True)
    return shot


def screenshot(scratch, display, name):
    """The whole screen photographed into the artifacts as name, once it
    shows more than a blank screen (a window is drawn some time after it is
    mapped); returns its path."""
    shot = artifact_dir(scratch) / name

    def drawn():
        photograph(scratch, display, name)
        colours = subprocess.run([tool("identify"), "-format", "%k", shot],
                                 capture_output=True, text=True, check=True).stdout
        return int(colours) > 16
    try:
        wait_for(drawn, step=0.1)
    except AssertionError:
        raise AssertionError("the screen stayed blank: %s" % shot)
    return shot


def normalised(text):
    """Lower-case letters and digits, accents dropped, as OCR is compared."""
    text = unicodedata.normalize("NFKD", text)
    return "".join(c for c in text.lower() if c.isascii() and c.isalnum())


def shows(screen, expected, tolerance=0.9):
    """Whether the normalised screen text holds expected, give or take OCR
    noise: some stretch of it is that similar. Two of the dialog's labels are
    at most 0.82 alike, so one is not taken for another."""
    want, have = normalised(expected), normalised(screen)
    if want in have:
        return True
    size = len(want)
    # Each stretch is compared with want, which the matcher keeps as its
    # second sequence.
    matcher = difflib.SequenceMatcher(None, "", want)
    for start in range(0, max(1, len(have) - size + 1)):
        for end in (start + size - 2, start + size, start + size + 2):
            matcher.set_seq1(have[start:end])
            if matcher.ratio() >= tolerance:
                return True
    return False


def screen_text(display, window=None):
    """The screen read by tesseract, in grey and scaled up; with window, that
    window's part alone, enlarged twice, where the small interface type of a
    window that fills little of the screen reads reliably. What it read is
    compared with the expected text by shows()."""
    png = subprocess.run([tool("import"), "-display", display, "-window", "root", "png:-"],
                         capture_output=True, check=True).stdout
    frame = ["-resize", "150%"]
    if window is not None:
        geometry = dict(line.split("=") for line in subprocess.run(
            [tool("xdotool"), "getwindowgeometry", "--shell", window], env={"DISPLAY": display},
            capture_output=True, text=True, check=True).stdout.split())
        frame = ["-crop", "{WIDTH}x{HEIGHT}+{X}+{Y}".format(**geometry), "+repage",
                 "-resize", "200%"]
    png = subprocess.run([tool("convert"), "png:-", "-colorspace", "Gray", *frame, "png:-"],
                         input=png, capture_output=True, check=True).stdout
    r = subprocess.run([tool("tesseract"), "stdin", "stdout", "--psm", "3"], input=png,
                       capture_output=True)
    return r.stdout.decode("utf-8", "replace")


def wait_to_show(scratch, display, expected, shot):
    """Wait until the screen shows expected; the screen is kept as shot."""
    seen = []

    def showing():
        seen[:] = [screen_text(display)]
        return shows(seen[0], expected)
    try:
        wait_for(showing, HANG, step=0.2)
    except AssertionError:
        photograph(scratch, display, shot)
        raise AssertionError("%r never showed; the screen read: %r" % (expected, seen))
    screenshot(scratch, display, shot)


class ErrorWindow:
    """The launcher's error window on the screen: window, its id, and dialog,
    the pid of its zenity; out and err, the launcher's output, once the
    window was closed."""

    def __init__(self, window, dialog):
        self.window, self.dialog = window, dialog
        self.out = self.err = None


@contextlib.contextmanager
def error_window(display, launcher):
    """The launcher's error window (ErrorWindow), once it is on the screen; a
    launcher that ends first showed none. After the body the window is closed
    as a user would, with Return, the launcher's output read, and the window
    seen gone. A launcher that a failed test left waiting is killed, and its
    dialog first: a window left open would be found by the next test on the
    display."""
    try:
        wait_for(lambda: windows(display) or launcher.poll() is not None, step=0.1)
        assert launcher.poll() is None, ("no window", launcher.communicate())
        [window] = windows(display)
        [dialog] = children(launcher.pid)
        shown = ErrorWindow(window, dialog)
        yield shown
        subprocess.run([tool("xdotool"), "windowfocus", "--sync", window, "key", "Return"],
                       env={"DISPLAY": display}, check=True)
        shown.out, shown.err = launcher.communicate(timeout=HANG)
    finally:
        if launcher.poll() is None:
            for pid in children(launcher.pid):
                os.kill(pid, 9)
            launcher.kill()
            launcher.communicate()
    wait_for(lambda: windows(display) == [], step=0.1)
