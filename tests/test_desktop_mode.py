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
import pathlib
import re
import shutil
import subprocess
import typing

import pytest

from support.dialog import (ELLIPSIS, ERROR, NO_NETWORK, NO_PYTHON, NO_SPACE, NO_VENV, PROGRESS,
                            RUN, SHOWN, VENV_OR_SPACE)
from support.display import error_window, screenshot, tool, windows
from support.locales import (MISSING, compiled, locale_variables, mount_namespaces,
                             without_system_locales)
from support.processes import WAIT4, blocked_in, cmdline, environ, wait_for
from support.stand_ins import INSTALLED_PROBE, StandIns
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


def refused_name(name):
    """A bundle with a member whose name, marked as UTF-8, is not UTF-8: the
    refusal's message shows the whole name."""
    def prepare(scratch):
        write_zip(scratch.bundle_path, [M("main.py", b"print('app')\n"), M(name, b"x", flags=0x800),
                                        M("requirements.txt", b"")])
    return prepare


def shown_name(name):
    """name as the launcher's messages show it: bytes that are not UTF-8 and
    control bytes as \\xHH, in double quotes."""
    text = name.decode("utf-8", "backslashreplace")
    return '"%s"' % re.sub(r"[\x00-\x1f\x7f]", lambda m: "\\x%02x" % ord(m[0]), text)


# (case, member name): names that once made the error window too tall or too
# wide for the screen, or its text too long to be one argument.
LONG_NAMES = [
    ("hostile-18k", b"app/" + ("çã漢<b>&amp;W".encode() + b"\xe9\x01") * 950),
    ("200-bytes-without-blanks", b"W" * 199 + b"\xe9"),
    ("message-200k", b"\xff" * 51200),
]


def message(r):
    """The failure's message: the launcher's one line, the last on stderr
    (the tools' own output comes before it), without the program's name."""
    *_, line, end = r.stderr.split(b"\n")
    assert end == b"" and line.startswith(b"marenlode: "), r.stderr
    assert r.stderr.count(b"marenlode: ") == 1, r.stderr
    return line[len(b"marenlode: "):]


def assert_dialog_shows(arg, msg, hint):
    """arg, the dialog's --text argument as bytes, shows the message msg:
    valid UTF-8, bytes that are not UTF-8 escaped as the message escapes
    control bytes; at most SHOWN characters of it, followed by an ellipsis
    exactly when it was cut; a line break put in only where a run without
    blanks would grow over RUN characters, never inside a character or a
    \\xHH escape; then the hint on a line of its own. The window's text starts
    with a capital letter, where the message goes on after the program's name."""
    assert arg.startswith(b"--text=")
    text = arg[len(b"--text="):].decode("utf-8")
    whole = msg.decode("utf-8", "backslashreplace")
    whole = whole[:1].upper() + whole[1:]
    assert "\n" not in whole
    if hint:
        assert text.endswith("\n" + hint), text
        text = text[:-len(hint) - 1]
    cut = text.endswith(ELLIPSIS)
    assert cut == (len(whole) > SHOWN), (len(whole), text[-20:])
    lines = (text[:-1] if cut else text).split("\n")
    shown = "".join(lines)
    assert whole.startswith(shown) and len(shown) <= SHOWN
    assert cut or shown == whole
    if cut:
        assert len(shown) > SHOWN - 4
    assert max(len(run) for line in lines for run in line.split(" ")) <= RUN, lines
    for line, after in zip(lines, lines[1:]):
        # A break between characters of one run, where the next would not fit.
        run = line.split(" ")[-1]
        assert not line.endswith(" ") and after and after[0] != " "
        assert len(run) > RUN - 4, (line, after)
        assert not re.search(r"\\(x[0-9a-f]?)?$", run), (line, after)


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
    with error_window(display, launcher) as shown:
        argv = cmdline(shown.dialog)
        assert argv[:-1] == [str(zenity), *ERROR]
        assert_dialog_shows(argv[-1].encode(), message(plain), hint)
        # The launcher waits for the user: it sleeps in waitpid for the dialog.
        wait_for(lambda: blocked_in(launcher.pid, WAIT4) or launcher.poll() is not None)
        assert launcher.poll() is None
        # Kept for a look only: nothing is read from the picture.
        if case == "no-python3":
            screenshot(scratch, display, "error-dialog.png")
    assert (launcher.returncode, shown.out, shown.err) == (status, b"", plain.stderr)


def latin1_session(scratch):
    """A Latin-1 locale of the scratch tree's own (LOCPATH), as a session
    whose locale is not UTF-8 has."""
    locales = compiled(scratch.root / "locales", "pt_BR.ISO-8859-1")
    return {"LOCPATH": str(locales), "LANG": "pt_BR.ISO-8859-1"}


SESSIONS = [
    ("utf-8", lambda scratch: {}),
    ("C", lambda scratch: {"LANG": "C"}),
    ("latin-1", latin1_session),
]


def geometry(display, window):
    """(x, y, width, height) of the window on the screen."""
    out = subprocess.run([tool("xwininfo"), "-id", window], env={"DISPLAY": display},
                         capture_output=True, text=True, check=True).stdout
    field = dict(re.findall(r"^\s*([A-Za-z -]+):\s+(-?\d+)$", out, re.M))
    return tuple(int(field[k]) for k in
                 ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


@pytest.mark.parametrize("session, locale", SESSIONS, ids=[s[0] for s in SESSIONS])
@pytest.mark.parametrize("case, name", LONG_NAMES[:2], ids=[n[0] for n in LONG_NAMES[:2]])
def test_error_window_of_a_long_message_fits_the_screen(scratch, display, case, name, session,
                                                        locale):
    """The 800x600 screen holds the whole window, its button included, in a
    session of any locale; zenity got a UTF-8 locale when the session's is not
    one."""
    refused_name(name)(scratch)
    (scratch.bin / "zenity").symlink_to(tool("zenity"))
    env = desktop(dict(scratch.env, DISPLAY=display, **locale(scratch)))
    launcher = scratch.start(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    with error_window(display, launcher) as shown:
        environ = pathlib.Path("/proc/%d/environ" % shown.dialog).read_bytes().split(b"\0")
        assert (b"LC_ALL=C.UTF-8" in environ) == (session != "utf-8")
        x, y, width, height = geometry(display, shown.window)
        assert x >= 0 and y >= 0 and x + width <= 800 and y + height <= 600, (x, y, width, height)
    assert launcher.returncode == 71 and shown_name(name).encode() in shown.err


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
    fakes = StandIns(scratch, {"requirements": {"gate": "shown"}, "probe": INSTALLED_PROBE})
    fakes.interpreter(scratch.bin / "python3")
    (scratch.bin / "zenity").symlink_to(tool("zenity"))
    scratch.env["DISPLAY"] = display
    launcher = scratch.start(env=desktop(scratch.env), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The installation goes on once the window has been seen.
    try:
        wait_for(lambda: windows(display), step=0.1)
    finally:
        fakes.open("shown")
        out, err = launcher.communicate(timeout=300)
    assert launcher.returncode == 0, err
    # Only the tools wrote, each once on each stream.
    assert out == err == b"base:venv\nvenv:upgrade\nvenv:requirements\nvenv:run\n"
    # The dialog was waited for; its window goes as the server sees it end.
    wait_for(lambda: windows(display) == [], step=0.1)


# --- what the launcher runs, seen by a stand-in dialog -----------------------

def no_python(scratch, fakes):
    scratch.bundle()


def tool_fails(op, ensurepip=0):
    """op fails; the base interpreter's import of ensurepip ends with the
    status ensurepip."""
    def prepare(scratch, fakes):
        scratch.bundle()
        fakes.configure({op: {"exit": 1}, "ensurepip": {"exit": ensurepip},
                         "dialog": {"mode": "eof", "linger": 0.3}})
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
no_space_on_first_write = traced("-o", "/dev/null", "-e", "trace=write",
                                 "-e", "inject=write:error=ENOSPC:when=1")
INJECTED = (quota_on_first_write, no_space_on_first_write)


def run_as(scratch, env, around=None):
    if around is not None:
        return around(scratch, env)
    return scratch.run(env=env, stdin=subprocess.DEVNULL)


# (case, preparation, wrapper around the start, exit status, what the message
# holds, hint line)
HINTS = [
    ("no-python3", no_python, None, 73, "Python 3 não encontrado", NO_PYTHON),
    ("venv-creation-fails-without-ensurepip", tool_fails("venv", ensurepip=1), None, 73,
     '"-m" "venv"', NO_VENV),
    ("venv-creation-fails", tool_fails("venv"), None, 73, '"-m" "venv"', VENV_OR_SPACE),
    ("venv-creation-fails-on-a-full-disk", tool_fails("venv", ensurepip=1), in_small_tmpfs, 73,
     '"-m" "venv"', NO_SPACE),
    ("requirements-installation-fails", tool_fails("requirements"), None, 73,
     '"-m" "pip" "install" "-r"', NO_NETWORK),
    ("requirements-installation-fails-on-a-full-disk", tool_fails("requirements"), in_small_tmpfs,
     73, '"-m" "pip" "install" "-r"', NO_SPACE),
    ("no-space", big_bundle, in_small_tmpfs, 71, "No space left on device", NO_SPACE),
    ("quota", no_python, quota_on_first_write, 71, "Disk quota exceeded", NO_SPACE),
    # ENOSPC where the data directory has room left (a full standard output
    # says it too): no advice to free the disk.
    ("no-space-said-on-a-roomy-disk", no_python, no_space_on_first_write, 71,
     "No space left on device", None),
    ("damaged-bundle", lambda s, fakes: damaged_bundle(s), None, 71, "o nome não é UTF-8 válido", None),
]


@pytest.mark.parametrize("case, prepare, around, status, needle, hint", HINTS,
                         ids=[h[0] for h in HINTS])
@pytest.mark.parametrize("screen", ["DISPLAY", "WAYLAND_DISPLAY"])
def test_dialog_text_and_hint_per_cause(scratch, case, prepare, around, status, needle, hint,
                                        screen):
    if around in INJECTED and strace.STRACE is None:
        pytest.skip("strace is not installed")
    if around in INJECTED and os.environ.get("MARENLODE_WRAPPER"):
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
    # Only the error dialog shows a hint, so only a start from the menu looks
    # at what a failed creation left behind.
    assert "ensurepip" not in fakes.tool_ops()
    shutil.rmtree(scratch.data_root, ignore_errors=True)
    fakes.log.unlink(missing_ok=True)

    r = run_as(scratch, desktop(env), around)
    assert (r.returncode, r.stdout, r.stderr) == (status, plain.stdout, plain.stderr)
    errors = [e for e in fakes.events(who="dialog") if e["phase"] == "start"
              and e["argv"][1] == "--error"]
    assert len(errors) == 1, fakes.events(who="dialog")
    assert ("ensurepip" in fakes.tool_ops()) == (
        case in ("venv-creation-fails-without-ensurepip", "venv-creation-fails")), case
    # The stand-in logs each argument's bytes as latin-1 text.
    argv = errors[0]["argv"]
    assert argv[:-1] == [str(scratch.bin / "zenity"), *ERROR]
    assert_dialog_shows(argv[-1].encode("latin-1"), message(r), hint)
    # Waited for: the dialog had ended before the launcher did.
    assert [e for e in fakes.events(who="dialog", phase="end") if e["pid"] == errors[0]["pid"]]


@pytest.mark.parametrize("case, name", LONG_NAMES, ids=[n[0] for n in LONG_NAMES])
def test_long_message_is_bounded_in_the_dialog_and_whole_on_stderr(scratch, case, name):
    fakes = StandIns(scratch, {"dialog": {"mode": "exit"}})
    fakes.dialog()
    refused_name(name)(scratch)
    r = run_as(scratch, desktop(dict(scratch.env, DISPLAY=":42")))
    assert r.returncode == 71
    msg = message(r)
    assert shown_name(name).encode() in msg
    [error] = fakes.events(who="dialog", phase="start")
    assert error["argv"][:-1] == [str(scratch.bin / "zenity"), *ERROR]
    assert_dialog_shows(error["argv"][-1].encode("latin-1"), msg, None)


class Session(typing.NamedTuple):
    """A session's locale: its variables over LANG=C.UTF-8 (None removes
    one), the locales compiled for it into LOCPATH, whether the system's own
    are hidden (a system without C.UTF-8), and the LC_ALL that the error
    dialog gets, None for the launcher's environment unchanged."""
    case: str
    variables: dict
    compiled: tuple = ()
    hidden: bool = False
    dialog: typing.Optional[str] = None
    archived: tuple = ()  # in the system's locale archive, when hidden

    def start(self, scratch, env):
        """The environment and the prefix of a start in this session."""
        env = dict(env)
        if self.compiled:
            env["LOCPATH"] = str(compiled(scratch.root / "locales", *self.compiled))
        for name, value in self.variables.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        if self.hidden and not mount_namespaces():
            pytest.skip("no mount namespace available")
        return env, without_system_locales(scratch, self.archived) if self.hidden else []


# The C library takes LC_ALL, then LC_CTYPE, then LANG for the character
# set; zenity sets every category, and where one names a locale that is not
# there, falls back to C.
LOCALES = [
    Session("LANG=C.UTF-8", {}),
    Session("LANG=C", {"LANG": "C"}, dialog="C.UTF-8"),
    Session("no locale variable", {"LANG": None}, dialog="C.UTF-8"),
    Session("Latin-1", {"LANG": "pt_BR.ISO-8859-1"}, ("pt_BR.ISO-8859-1",), dialog="C.UTF-8"),
    Session("LC_ALL=C over LANG=C.UTF-8", {"LC_ALL": "C"}, dialog="C.UTF-8"),
    Session("LC_CTYPE=POSIX over LANG=C.UTF-8", {"LC_CTYPE": "POSIX"}, dialog="C.UTF-8"),
    Session("LC_ALL=C.UTF-8 over LANG=C", {"LC_ALL": "C.UTF-8", "LANG": "C"}),
    Session("LC_CTYPE=C.utf8 over LANG=C", {"LC_CTYPE": "C.utf8", "LANG": "C"}),
    Session("LANG not installed", {"LANG": MISSING}, dialog="C.UTF-8"),
    Session("LC_TIME not installed", {"LC_TIME": MISSING}, dialog="C.UTF-8"),
    Session("LC_NUMERIC not installed", {"LC_NUMERIC": MISSING}, dialog="C.UTF-8"),
    Session("LC_CTYPE=C.UTF-8 over LANG not installed", {"LANG": MISSING, "LC_CTYPE": "C.UTF-8"},
            dialog="C.UTF-8"),
    Session("LC_ALL=C.UTF-8 over LC_TIME not installed", {"LC_ALL": "C.UTF-8", "LC_TIME": MISSING}),
    # Where C.UTF-8 is missing: the session's LC_CTYPE, else the first UTF-8
    # locale by name, else C.UTF-8 all the same.
    Session("no C.UTF-8: LANG installed", {"LANG": "pt_BR.UTF-8"}, ("pt_BR.UTF-8",), True),
    Session("no C.UTF-8: LC_TIME not installed", {"LANG": "pt_BR.UTF-8", "LC_TIME": MISSING},
            ("pt_BR.UTF-8",), True, "pt_BR.UTF-8"),
    Session("no C.UTF-8: LANG not installed", {"LANG": MISSING},
            ("pt_BR.ISO-8859-1", "pt_PT.UTF-8"), True, "pt_PT.UTF-8"),
    Session("no C.UTF-8: no UTF-8 locale", {"LANG": MISSING}, ("pt_BR.ISO-8859-1",), True,
            "C.UTF-8"),
    # Locales in the system's archive, which no directory lists: another
    # category's locale, else en_US.UTF-8.
    Session("no C.UTF-8, an archive: LANG not installed", {"LANG": MISSING}, (), True,
            "en_US.UTF-8", ("en_US.UTF-8",)),
    Session("no C.UTF-8, an archive: LC_TIME installed", {"LANG": MISSING,
                                                          "LC_TIME": "pt_BR.UTF-8"},
            (), True, "pt_BR.UTF-8", ("en_US.UTF-8", "pt_BR.UTF-8")),
]


@pytest.mark.parametrize("session", LOCALES, ids=[s.case for s in LOCALES])
def test_error_dialog_runs_in_a_utf8_locale(scratch, session):
    """Only the error dialog gets LC_ALL, and only when the session's locale
    is not UTF-8 or cannot be set as a whole; the progress dialog and the
    tools keep the launcher's environment."""
    # The progress dialog's start is read too: the creation waits for it.
    fakes = StandIns(scratch, {"venv": {"gate": "dialog"}, "requirements": {"exit": 1},
                               "dialog": {"mode": "exit"}})
    scratch.bundle()
    fakes.interpreter(scratch.bin / "python3")
    fakes.dialog()
    # The stand-ins are Python programs, which would put LC_CTYPE=C.UTF-8 into
    # their own environment in a C locale.
    env, under = session.start(scratch, desktop(dict(scratch.env, DISPLAY=":42",
                                                     PYTHONCOERCECLOCALE="0")))
    r = scratch.run(under=under, env=env, stdin=subprocess.DEVNULL)
    assert r.returncode == 73, r.stderr
    starts = fakes.events(phase="start")
    [error] = [e for e in starts if e["who"] == "dialog" and e["argv"][1] == "--error"]
    given = {} if session.dialog is None else {"LC_ALL": session.dialog}
    assert locale_variables(error["env"]) == locale_variables(dict(env, **given))
    assert (error["env"]["PATH"], error["env"]["HOME"]) == (env["PATH"], env["HOME"])
    for other in [e for e in starts if e is not error]:
        assert locale_variables(other["env"]) == locale_variables(env), other


# The sessions in which the real zenity is tried.
ON_SCREEN = ["LANG=C.UTF-8", "LANG not installed", "LC_TIME not installed",
             "LC_CTYPE=C.UTF-8 over LANG not installed", "no C.UTF-8: LC_TIME not installed",
             "no C.UTF-8: LANG not installed"]


@pytest.mark.parametrize("session", [s for s in LOCALES if s.case in ON_SCREEN], ids=ON_SCREEN)
def test_error_window_shows_whatever_locale_the_session_names(scratch, display, session):
    scratch.bundle()
    (scratch.bin / "zenity").symlink_to(tool("zenity"))
    env, under = session.start(scratch, desktop(dict(scratch.env, DISPLAY=display)))
    launcher = scratch.start(under=under, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with error_window(display, launcher) as shown:
        given = environ(shown.dialog).get(b"LC_ALL")
        assert given == (session.dialog and session.dialog.encode())
    assert launcher.returncode == 73 and "Python 3 não encontrado".encode() in shown.err, shown.err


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
    # Where a progress dialog is to show, the creation waits for it.
    shown = screen == "DISPLAY"
    fakes = StandIns(scratch, {"venv": {"gate": "dialog"} if shown else {},
                               "requirements": {"exit": 1}, "dialog": {"mode": "eof"}})
    fakes.interpreter(scratch.bin / "python3")
    fakes.dialog()
    env = dict(scratch.env, **{screen: ":42"})
    if value is not None:
        env["MARENLODE_DESKTOP"] = value
    r = run_as(scratch, env)
    assert r.returncode == 73 and b'"-m" "pip" "install" "-r"' in r.stderr
    argvs = [e["argv"] for e in fakes.events(who="dialog", phase="start")]
    assert argvs == ([[str(scratch.bin / "zenity"), *PROGRESS]] if shown else [])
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
    # Where the dialog is to show, the creation waits for it.
    fakes = StandIns(scratch, {"venv": {"gate": "dialog"} if shown else {},
                               "dialog": {"mode": "eof", "linger": 0.1},
                               "probe": INSTALLED_PROBE})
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
    # A start from the menu asks the installer its version after the upgrade.
    assert fakes.tool_ops() == ["venv", "upgrade", *(["pip-version"] if mode else []),
                                "requirements", "run"]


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
