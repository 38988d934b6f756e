"""The real zenity's display: Xvfb, the windows on it, and screenshots kept
as artifacts (artifacts/ in the build directory)."""
import contextlib
import os
import pathlib
import shutil
import subprocess

from support.processes import wait_for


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
