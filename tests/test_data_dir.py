"""Where the data directory is: XDG_DATA_HOME, the home directory, the
fallback in the temporary directory and its checks, and starts as an
unprivileged user. The path that the launcher chose is read from the start
script path that the application receives."""
import os
import pwd
import subprocess

import pytest

from support.launcher import NOBODY, failed, handed_over, open_to_others
from support.layout import STAMP
from support.trees import read_tree

SUFFIX = "/app_v100/main.py"


@pytest.fixture
def s(scratch):
    scratch.bundle()
    scratch.log = scratch.stand_in(scratch.bin / "python3")
    scratch.log.touch(mode=0o666)
    scratch.log.chmod(0o666)
    return scratch


def chosen_root(s, r):
    """The data directory text that the start script path was built from."""
    handed_over(r)
    runs = [c for c in s.calls(s.log) if c["argv"][1:2] != ["-c"]]
    assert runs, "the application did not start"
    main = runs[-1]["argv"][1]
    assert main.endswith(SUFFIX), main
    return main[:-len(SUFFIX)]


def env_with(s, **changes):
    """s.env with variables set (str) or removed (None)."""
    env = dict(s.env)
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value.format(root=s.root, home=s.home, xdg=s.xdg, tmp=s.tmp)
    return env


def block_usual_place(s):
    """Make the usual data directory impossible: its base runs through a file."""
    (s.root / "file").write_text("")
    return str(s.root / "file" / "share")


# (id, environment changes, data directory text, directory made under root or None)
PLACES = [
    ("xdg", {}, "{xdg}/Marenlode", None),
    ("xdg-trailing-slash", {"XDG_DATA_HOME": "{xdg}/"}, "{xdg}/Marenlode", None),
    ("xdg-empty", {"XDG_DATA_HOME": ""}, "{home}/.local/share/Marenlode", None),
    ("xdg-unset", {"XDG_DATA_HOME": None}, "{home}/.local/share/Marenlode", None),
    ("xdg-relative", {"XDG_DATA_HOME": "data"}, "data/Marenlode", "data/Marenlode"),
    ("xdg-tilde", {"XDG_DATA_HOME": "~/d"}, "~/d/Marenlode", "~/d/Marenlode"),
    ("home-trailing-slash", {"XDG_DATA_HOME": None, "HOME": "{home}/"},
     "{home}/.local/share/Marenlode", None),
    ("home-trailing-slashes", {"XDG_DATA_HOME": "", "HOME": "{home}///"},
     "{home}/.local/share/Marenlode", None),
]


@pytest.mark.parametrize("changes,want,made", [p[1:] for p in PLACES], ids=[p[0] for p in PLACES])
def test_data_directory_place(s, changes, want, made):
    want = want.format(root=s.root, home=s.home, xdg=s.xdg)
    assert chosen_root(s, s.run(env=env_with(s, **changes))) == want
    assert (s.root / (made or want) / "app_v100" / STAMP).read_bytes() == b"ok"
    assert not (s.tmp / "Marenlode").exists()
    if made:
        assert not (s.home / "d").exists()


def test_home_absent_uses_user_database(s):
    """HOME absent: the home directory of the user database, here made a
    scratch directory by a bind mount in a private mount namespace."""
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace available")
    db_home = pwd.getpwuid(os.getuid()).pw_dir
    fake = s.root / "db_home"
    fake.mkdir()
    script = '/usr/bin/mount --bind "$1" "$2" && shift 2 && exec "$@"'
    r = s.run(under=["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                     script, "sh", fake, db_home], env=env_with(s, HOME=None, XDG_DATA_HOME=None))
    assert chosen_root(s, r) == db_home.rstrip("/") + "/.local/share/Marenlode"
    assert (fake / ".local/share/Marenlode/app_v100" / STAMP).is_file()


def fallback_dir_made(s, r, tmp):
    assert chosen_root(s, r) == str(tmp / "Marenlode")
    st = os.lstat(tmp / "Marenlode")
    assert oct(st.st_mode) == oct(0o040700) and st.st_uid == os.geteuid()
    assert (tmp / "Marenlode/app_v100" / STAMP).read_bytes() == b"ok"


def test_fallback_when_marenlode_is_a_file(s):
    s.data_root.write_text("mine")
    fallback_dir_made(s, s.run(), s.tmp)
    assert s.data_root.read_text() == "mine"


def test_fallback_when_marenlode_is_a_dangling_link(s):
    s.data_root.symlink_to(s.root / "gone")
    fallback_dir_made(s, s.run(), s.tmp)
    assert os.readlink(s.data_root) == str(s.root / "gone") and not (s.root / "gone").exists()


def test_fallback_when_base_runs_through_a_file(s):
    env = env_with(s, XDG_DATA_HOME=block_usual_place(s))
    fallback_dir_made(s, s.run(env=env), s.tmp)
    # A later start that takes the fallback reuses it.
    (s.tmp / "Marenlode/app_v100/main.py").unlink()
    fallback_dir_made(s, s.run(env=env), s.tmp)
    assert not (s.tmp / "Marenlode/app_v100/main.py").exists()


def test_link_to_a_directory_is_accepted_as_is(s):
    (s.root / "real").mkdir()
    s.data_root.symlink_to(s.root / "real")
    assert chosen_root(s, s.run()) == str(s.data_root)
    assert (s.root / "real/app_v100" / STAMP).is_file()
    assert not (s.tmp / "Marenlode").exists()


# (id, temporary-directory variables, the directory that must be chosen)
TEMP_LISTS = [
    ("tmpdir", {"TMPDIR": "{root}/t1", "TEMP": "{root}/t2", "TMP": "{root}/t3"}, "t1"),
    ("temp", {"TMPDIR": None, "TEMP": "{root}/t2", "TMP": "{root}/t3"}, "t2"),
    ("tmp", {"TMPDIR": "", "TEMP": "", "TMP": "{root}/t3"}, "t3"),
    ("tmpdir-missing", {"TMPDIR": "{root}/none", "TEMP": "{root}/t2"}, "t2"),
    ("tmpdir-is-file", {"TMPDIR": "{root}/file", "TEMP": "{root}/t2"}, "t2"),
    ("relative", {"TMPDIR": "nowhere/../t1"}, "t1"),
    ("unnormalised", {"TMPDIR": "{root}//t2/./"}, "t2"),
]


@pytest.mark.parametrize("changes,chosen", [t[1:] for t in TEMP_LISTS], ids=[t[0] for t in TEMP_LISTS])
def test_temporary_directory_order(s, changes, chosen):
    env = env_with(s, XDG_DATA_HOME=block_usual_place(s), **changes)
    for t in ("t1", "t2", "t3"):
        (s.root / t).mkdir()
    fallback_dir_made(s, s.run(env=env), s.root / chosen)
    # The usability test leaves nothing behind.
    for t in ("t1", "t2", "t3", "tmp"):
        assert sorted(os.listdir(s.root / t)) == (["Marenlode"] if t == chosen else [])


def make_link(p, s):
    (s.root / "own").mkdir(mode=0o700)
    p.symlink_to(s.root / "own")


def make_mode(mode):
    def make(p, s):
        p.mkdir()
        p.chmod(mode)
    return make


def make_foreign(p, s):
    p.mkdir(mode=0o700)
    os.chown(p, 65534, 65534)


# Fallback entries that must be refused, and left as they are.
BAD_FALLBACKS = [
    ("link-to-own-dir", make_link),
    ("mode-0775", make_mode(0o775)),
    ("mode-0702", make_mode(0o702)),
    ("mode-0720", make_mode(0o720)),
    ("other-owner", make_foreign),
    ("regular-file", lambda p, s: p.write_text("x")),
]


def entry_state(p):
    st = os.lstat(p)
    return (st.st_mode, st.st_uid, st.st_gid, os.readlink(p) if os.path.islink(p) else None,
            sorted(os.listdir(p)) if os.path.isdir(p) else None)


@pytest.mark.parametrize("make", [b[1] for b in BAD_FALLBACKS], ids=[b[0] for b in BAD_FALLBACKS])
def test_unsafe_fallback_entry_is_refused(s, make):
    fallback = s.tmp / "Marenlode"
    make(fallback, s)
    before = entry_state(fallback)
    failed(s.run(env=env_with(s, XDG_DATA_HOME=block_usual_place(s))), 70, f'"{fallback}"')
    assert entry_state(fallback) == before
    assert s.calls(s.log) == []


def test_safe_existing_fallback_keeps_its_mode(s):
    fallback = s.tmp / "Marenlode"
    fallback.mkdir()
    fallback.chmod(0o755)
    r = s.run(env=env_with(s, XDG_DATA_HOME=block_usual_place(s)))
    assert chosen_root(s, r) == str(fallback)
    assert oct(fallback.stat().st_mode & 0o7777) == "0o755"


# --- as an unprivileged user ---------------------------------------------------

def run_as(s, who, env, cwd=None):
    return s.run(under=who, env=env, cwd=cwd, timeout=300)


@pytest.fixture
def u(s):
    """s, reachable for uid 65534, with a temporary directory of its own."""
    open_to_others(s.root)
    os.chown(s.tmp, 65534, 65534)
    return s


def test_empty_home_for_a_user_who_cannot_create_it(u):
    if os.path.lexists("/.local"):
        pytest.skip("/.local exists on this machine")
    r = run_as(u, NOBODY, env_with(u, XDG_DATA_HOME=None, HOME=""))
    assert chosen_root(u, r) == str(u.tmp / "Marenlode")
    st = os.lstat(u.tmp / "Marenlode")
    assert st.st_uid == 65534 and oct(st.st_mode) == oct(0o040700)
    assert not os.path.lexists("/.local")


def test_no_user_database_entry_gives_a_literal_tilde(u):
    """HOME absent and no entry for the user: "~/.local/share" under the working directory."""
    uid = 54321
    while True:
        try:
            pwd.getpwuid(uid)
            uid += 1
        except KeyError:
            break
    work = u.root / "work"
    work.mkdir()
    os.chown(work, uid, uid)
    r = run_as(u, ["/usr/bin/setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"],
               env_with(u, HOME=None, XDG_DATA_HOME=None), cwd=work)
    assert chosen_root(u, r) == "~/.local/share/Marenlode"
    assert (work / "~/.local/share/Marenlode/app_v100" / STAMP).is_file()


def test_unwritable_data_directory_without_stamp_fails_without_fallback(u):
    u.data_root.mkdir()
    failed(run_as(u, NOBODY, u.env), 71, f'"{u.app_dir}"', "Permission denied")
    assert os.listdir(u.data_root) == [] and os.listdir(u.tmp) == []
    assert u.calls(u.log) == []


def test_unwritable_data_directory_with_stamp_hands_over(u):
    u.app_dir.mkdir(parents=True)
    (u.app_dir / STAMP).write_bytes(b"ok")
    before = read_tree(u.xdg, skip=())
    assert chosen_root(u, run_as(u, NOBODY, u.env)) == str(u.data_root)
    assert read_tree(u.xdg, skip=()) == before and os.listdir(u.tmp) == []


def test_stamp_that_cannot_be_examined_fails(u):
    u.app_dir.mkdir(parents=True, mode=0o700)
    (u.app_dir / STAMP).write_bytes(b"ok")
    failed(run_as(u, NOBODY, u.env), 71, str(u.app_dir), "Permission denied")
    assert u.calls(u.log) == []


def test_unwritable_tmpdir_is_passed_over(u):
    """TMPDIR exists but the user may not write there: TEMP is next."""
    temp = u.root / "t2"
    temp.mkdir()
    os.chown(temp, 65534, 65534)
    env = env_with(u, XDG_DATA_HOME=block_usual_place(u), TMPDIR="{root}/t1", TEMP=str(temp))
    (u.root / "t1").mkdir(mode=0o755)
    assert chosen_root(u, run_as(u, NOBODY, env)) == str(temp / "Marenlode")
    assert os.listdir(u.root / "t1") == []
