"""Desktop mode: the launcher as the desktop entry starts it, MARENLODE_DESKTOP=1.

A start that fails there puts its message on standard error as always, then
shows it in a zenity error dialog, with one line on what to do when the user
can do something, and ends with the same status once the dialog is closed; a
Wayland display alone is enough for the progress dialog. Without the
variable, or with any other value, none of it happens.

The real zenity runs on Xvfb (the display fixture, support.display) and is
closed as a user would, with Return; the screenshot of one error dialog is
kept as artifacts/error-dialog.png in the build directory. Elsewhere a
stand-in dialog records exactly what the launcher ran.
"""
import os
import shutil
import subprocess
import time

import pytest

from support.dialog import ERROR, NO_NETWORK, NO_PYTHON, NO_SPACE, NO_VENV, PROGRESS
from support.display import screenshot, tool, windows
from support.processes import WAIT4, blocked_in, children, cmdline, wait_for
from support.stand_ins import StandIns
from support import strace
from support.archives import Member as M, write_zip



def damaged_bundle(scratch):
    """A member marked as UTF-8 whose name holds a control byte and a Latin-1
    byte that is not UTF-8, which the message shows escaped (its CRC-32 does
    not match either, which the name's refusal comes before)."""
    write_zip(scratch.bundle_path, [
        M("main.py", b"print('app')\n"),
        M(b"app/\x01caf\xe9.py", b"x = 1\n", flags=0x800, crc=1),
        M("requirements.txt", b""),
    ])


def message(r):
    """The failure's message: the launcher's one line, the last on stderr
    (the tools' own output comes before it), without the program's name."""
    *_, line, end = r.stderr.split(b"\n")
    assert end == b"" and line.startswith(b"marenlode: "), r.stderr
    assert r.stderr.count(b"marenlode: ") == 1, r.stderr
    return line[len(b"marenlode: "):]


def dialog_text(msg, hint):
    """What the dialog shows: the message, bytes that are not UTF-8 escaped as
    the message escapes control bytes, then the hint on a line of its own."""
    return msg.decode("utf-8", "backslashreplace") + ("\n" + hint if hint else "")


def desktop(env):
    return dict(env, MARENLODE_DESKTOP="1")


# --- the real zenity on Xvfb -------------------------------------------------

# (case, what the scratch gets, exit status, hint line)
REAL_FAILURES = [
    ("damaged-bundle", damaged_bundle, 71, None),
    ("no-python3", lambda s: s.bundle(), 73, NO_PYTHON),
]


@pytest.mark.parametrize("case, prepare, status, hint", REAL_FAILURES,
                         ids=[f[0] for f in REAL_FAILURES])
def test_failure_is_shown_until_closed(scratch, display, case, prepare, status, hint):
    prepare(scratch)
    zenity = scratch.bin / "zenity"
    zenity.symlink_to(tool("zenity"))
    scratch.env["DISPLAY"] = display

    # An error dialog keeps the launcher until it is closed: this one ended
    # by itself, so it showed none.
    plain = scratch.run()
    assert plain.returncode == status and plain.stdout == b"", plain.stderr
    assert windows(display) == [], "a window without desktop mode"
    shutil.rmtree(scratch.data_root)

    launcher = scratch.start(env=desktop(scratch.env), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: windows(display) or launcher.poll() is not None, step=0.1)
        assert launcher.poll() is None, launcher.communicate()
        [window] = windows(display)
        [dialog] = children(launcher.pid)
        assert cmdline(dialog) == [str(zenity), *ERROR,
                                   "--text=" + dialog_text(message(plain), hint)]
        if case == "no-python3":
            time.sleep(0.5)  # let the text be drawn
            screenshot(scratch, display, "error-dialog.png")
        # The launcher waits for the user: it sleeps in waitpid for the dialog.
        wait_for(lambda: blocked_in(launcher.pid, WAIT4) or launcher.poll() is not None)
        assert launcher.poll() is None
        subprocess.run([tool("xdotool"), "windowfocus", "--sync", window, "key", "Return"],
                       env={"DISPLAY": display}, check=True)
        out, err = launcher.communicate(timeout=300)
    finally:
        if launcher.poll() is None:
            launcher.kill()
            launcher.communicate()
    assert (launcher.returncode, out, err) == (status, b"", plain.stderr)
    assert windows(display) == []


def test_success_shows_no_error_window_and_prints_nothing(scratch, display):
    scratch.bundle()
    scratch.stand_in(scratch.bin / "python3")
    (scratch.bin / "zenity").symlink_to(tool("zenity"))
    scratch.env["DISPLAY"] = display
    # An error dialog would keep the launcher until it is closed.
    r = scratch.run(env=desktop(scratch.env))
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert windows(display) == []


def test_provisioning_success_closes_the_progress_window_only(scratch, display):
    scratch.bundle()
    fakes = StandIns(scratch, {"requirements": {"sleep": 2.0}})
    fakes.interpreter(scratch.bin / "python3")
    (scratch.bin / "zenity").symlink_to(tool("zenity"))
    scratch.env["DISPLAY"] = display
    launcher = scratch.start(env=desktop(scratch.env), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: windows(display), step=0.1)
    finally:
        out, err = launcher.communicate(timeout=300)
    assert launcher.returncode == 0, err
    # Only the tools wrote, each once on each stream.
    assert out == err == b"base:venv\nvenv:upgrade\nvenv:requirements\nvenv:run\n"
    # The dialog was waited for; its window goes as the server sees it end.
    wait_for(lambda: windows(display) == [], step=0.1)


# --- what the launcher runs, seen by a stand-in dialog -----------------------

def no_python(scratch, fakes):
    scratch.bundle()


def tool_fails(op):
    def prepare(scratch, fakes):
        scratch.bundle()
        fakes.configure({op: {"exit": 1}, "dialog": {"mode": "eof", "linger": 0.3}})
        fakes.interpreter(scratch.bin / "python3")
    return prepare


def big_bundle(scratch, fakes):
    scratch.bundle({"main.py": "print('app')\n", "requirements.txt": "",
                    "assets/model.bin": os.urandom(1 << 20)})


def in_small_tmpfs(scratch, env):
    """A start in a private mount namespace with a 256 KiB tmpfs on XDG_DATA_HOME."""
    script = '/usr/bin/mount -t tmpfs -o size=256k tmpfs "$0" && exec "$@"'
    return scratch.run(under=["/usr/bin/unshare", "--mount", "--propagation", "private",
                              "/bin/sh", "-c", script, str(scratch.xdg)],
                       env=env, stdin=subprocess.DEVNULL)


def traced(*options):
    """A start under strace with options."""
    def around(scratch, env):
        return strace.traced(scratch, *options, env=env, stdin=subprocess.DEVNULL)
    return around


quota_on_first_write = traced("-o", "/dev/null", "-e", "trace=write",
                              "-e", "inject=write:error=EDQUOT:when=1")


def run_as(scratch, env, around=None):
    if around is not None:
        return around(scratch, env)
    return scratch.run(env=env, stdin=subprocess.DEVNULL)


# (case, preparation, wrapper around the start, exit status, what the message
# holds, hint line)
HINTS = [
    ("no-python3", no_python, None, 73, "Python 3 não encontrado", NO_PYTHON),
    ("venv-creation-fails", tool_fails("venv"), None, 73, '"-m" "venv"', NO_VENV),
    ("requirements-installation-fails", tool_fails("requirements"), None, 73,
     '"-m" "pip" "install" "-r"', NO_NETWORK),
    ("no-space", big_bundle, in_small_tmpfs, 71, "No space left on device", NO_SPACE),
    ("quota", no_python, quota_on_first_write, 71, "Disk quota exceeded", NO_SPACE),
    ("damaged-bundle", lambda s, fakes: damaged_bundle(s), None, 71, "o nome não é UTF-8 válido", None),
]


@pytest.mark.parametrize("case, prepare, around, status, needle, hint", HINTS,
                         ids=[h[0] for h in HINTS])
@pytest.mark.parametrize("screen", ["DISPLAY", "WAYLAND_DISPLAY"])
def test_dialog_text_and_hint_per_cause(scratch, case, prepare, around, status, needle, hint,
                                        screen):
    if around is quota_on_first_write and strace.STRACE is None:
        pytest.skip("strace is not installed")
    if around is quota_on_first_write and os.environ.get("MARENLODE_WRAPPER"):
        pytest.skip("the first write would be the wrapper's own")
    if around is in_small_tmpfs and subprocess.run(
            ["/usr/bin/unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace available")
    fakes = StandIns(scratch, {"dialog": {"mode": "eof", "linger": 0.3}})
    prepare(scratch, fakes)
    fakes.dialog()
    env = dict(scratch.env, **{screen: ":42"})

    plain = run_as(scratch, env, around)
    assert plain.returncode == status and needle in plain.stderr.decode("utf-8", "replace")
    assert [e for e in fakes.events(who="dialog", phase="start") if e["argv"][1] == "--error"] == []
    shutil.rmtree(scratch.data_root, ignore_errors=True)
    fakes.log.unlink(missing_ok=True)

    r = run_as(scratch, desktop(env), around)
    assert (r.returncode, r.stdout, r.stderr) == (status, plain.stdout, plain.stderr)
    errors = [e for e in fakes.events(who="dialog") if e["phase"] == "start"
              and e["argv"][1] == "--error"]
    assert len(errors) == 1, fakes.events(who="dialog")
    # The stand-in logs each argument's bytes as latin-1 text.
    text = dialog_text(message(r), hint).encode().decode("latin-1")
    assert errors[0]["argv"] == [str(scratch.bin / "zenity"), *ERROR, "--text=" + text]
    # Waited for: the dialog had ended before the launcher did.
    assert [e for e in fakes.events(who="dialog", phase="end") if e["pid"] == errors[0]["pid"]]


def killed_by_a_signal(path):
    path.write_text("#!/bin/sh\nkill -9 $$\n")
    path.chmod(0o755)


def not_a_program(path):
    path.write_bytes(b"\x7fELF garbage")
    path.chmod(0o755)


# (case, zenity on PATH, changes to the environment)
UNSHOWN = [
    ("no-zenity", None, {"DISPLAY": ":42"}),
    ("no-display", "stand-in", {}),
    ("empty-displays", "stand-in", {"DISPLAY": "", "WAYLAND_DISPLAY": ""}),
    ("zenity-killed", killed_by_a_signal, {"DISPLAY": ":42"}),
    ("zenity-cannot-start", not_a_program, {"DISPLAY": ":42"}),
]


@pytest.mark.parametrize("case, zenity, changes", UNSHOWN, ids=[u[0] for u in UNSHOWN])
def test_dialog_that_cannot_be_shown_changes_nothing(scratch, case, zenity, changes):
    scratch.bundle()
    fakes = StandIns(scratch)
    if zenity == "stand-in":
        fakes.dialog()
    elif zenity is not None:
        zenity(scratch.bin / "zenity")
    env = dict(scratch.env, **changes)
    plain = run_as(scratch, env)
    assert plain.returncode == 73
    r = run_as(scratch, desktop(env))
    assert (r.returncode, r.stdout, r.stderr) == (73, plain.stdout, plain.stderr)
    assert fakes.events() == []


# Values that leave desktop mode off: anything but "1".
OFF = [None, "", "0", "true", "yes", " 1", "1 ", "01", "1\n"]


@pytest.mark.parametrize("screen", ["DISPLAY", "WAYLAND_DISPLAY"])
@pytest.mark.parametrize("value", OFF, ids=[repr(v) for v in OFF])
def test_any_other_value_is_todays_launcher(scratch, value, screen):
    """A failed start shows no error dialog; the progress dialog opens with
    DISPLAY, as always, and not with a Wayland display alone."""
    scratch.bundle()
    fakes = StandIns(scratch, {"requirements": {"exit": 1}, "dialog": {"mode": "eof"}})
    fakes.interpreter(scratch.bin / "python3")
    fakes.dialog()
    env = dict(scratch.env, **{screen: ":42"})
    if value is not None:
        env["MARENLODE_DESKTOP"] = value
    r = run_as(scratch, env)
    assert r.returncode == 73 and b'"-m" "pip" "install" "-r"' in r.stderr
    argvs = [e["argv"] for e in fakes.events(who="dialog", phase="start")]
    assert argvs == ([[str(scratch.bin / "zenity"), *PROGRESS]] if screen == "DISPLAY" else [])
    assert fakes.tool_ops() == ["venv", "upgrade", "requirements"]


# (desktop mode, DISPLAY, WAYLAND_DISPLAY, progress dialog shown)
SCREENS = [
    (True, None, "wayland-0", True),
    (True, "", "wayland-0", True),
    (False, None, "wayland-0", False),
    (True, None, None, False),
    (True, "", "", False),
    (True, ":42", None, True),
    (False, ":42", None, True),
    (False, ":42", "wayland-0", True),
]


@pytest.mark.parametrize("mode, x11, wayland, shown", SCREENS)
def test_progress_dialog_on_wayland_alone_in_desktop_mode(scratch, mode, x11, wayland, shown):
    scratch.bundle()
    fakes = StandIns(scratch, {"dialog": {"mode": "eof", "linger": 0.1}})
    fakes.interpreter(scratch.bin / "python3")
    fakes.dialog()
    env = dict(scratch.env)
    for name, value in (("DISPLAY", x11), ("WAYLAND_DISPLAY", wayland)):
        if value is not None:
            env[name] = value
    r = run_as(scratch, desktop(env) if mode else env)
    assert r.returncode == 0, r.stderr
    argvs = [e["argv"] for e in fakes.events(who="dialog", phase="start")]
    assert argvs == ([[str(scratch.bin / "zenity"), *PROGRESS]] if shown else [])
    assert fakes.tool_ops() == ["venv", "upgrade", "requirements", "run"]


@pytest.mark.skipif(strace.STRACE is None, reason="strace is not installed")
@pytest.mark.parametrize("value, looked_for", [(None, False), ("0", False), ("1", True)])
def test_zenity_is_looked_for_in_desktop_mode_only(scratch, value, looked_for):
    """A failure outside desktop mode makes the calls it always made: nothing
    looks for zenity once the base interpreter was not found."""
    scratch.bundle()
    StandIns(scratch).dialog()
    env = dict(scratch.env, DISPLAY=":42")
    if value is not None:
        env["MARENLODE_DESKTOP"] = value
    trace = scratch.root / "trace.log"
    r = run_as(scratch, env, traced("-e", "trace=%file", "-o", trace))
    assert r.returncode == 73, r.stderr
    assert (str(scratch.bin / "zenity") in trace.read_text()) == looked_for
