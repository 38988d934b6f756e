"""What a release ships, tried where its users are.

scripts/release.sh has written the tarball and the Debian package into
MARENLODE_DIST; MARENLODE_TEST_ROOTS holds minimal Debian 11 and Debian 12
roots with nothing but python3 and python3-venv (no compiler, no zip or codec
library); MARENLODE_HOST_BUILD is the host build tree. Every start in a root is
offline, as a user of its own, in a scratch overlay over the cached root.
scripts/test-release.sh prepares all of it and runs these tests.
"""
import os
import pathlib
import re
import shlex
import stat
import subprocess
import tarfile
import zipfile

import pytest

PROJECT = pathlib.Path(__file__).resolve().parent.parent.parent
DEBIAN_ROOT = PROJECT / "scripts/debian-root.sh"
DIST = pathlib.Path(os.environ.get("MARENLODE_DIST", PROJECT / "dist"))
ROOTS = pathlib.Path(os.environ.get("MARENLODE_TEST_ROOTS", PROJECT / "build/test-roots"))
HOST_BUILD = pathlib.Path(os.environ.get("MARENLODE_HOST_BUILD", PROJECT / "build"))
TOP = "marenlode-1.0.0-linux-x86_64"
TARBALL = DIST / f"{TOP}.tar.gz"
DEB = DIST / "marenlode_1.0.0-1_amd64.deb"
# The oldest C library the launcher starts on (manylinux2014's baseline).
GLIBC_LIMIT = (2, 17)
GLIBC_SONAMES = {"libc.so.6", "ld-linux-x86-64.so.2", "libm.so.6", "libdl.so.2",
                 "libpthread.so.0", "librt.so.1"}

USER_HOME = "/home/ana"
DATA = f"{USER_HOME}/.local/share/Marenlode"
ARGS = ["--demo", "olá mundo"]
# The example's requirements name no index; these keep the installer's
# self-upgrade from retrying a network that the roots do not have.
USER_ENV = ["HOME=" + USER_HOME, "LANG=C.UTF-8", "PIP_NO_INDEX=1", "PIP_DISABLE_PIP_VERSION_CHECK=1"]
USER_PATH = "PATH=/usr/local/bin:/usr/bin:/bin"
ROOT_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def run(*argv, **kw):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, check=True, **kw)


class Root:
    """A cached root seen through an overlay in the test's scratch directory:
    what a test changes there, it changes for itself alone."""

    def __init__(self, suite, scratch):
        self.suite = suite
        self.lower = ROOTS / suite
        self.overlay = scratch / "overlay"
        assert (self.lower / ".debian-root").is_file(), f"no test root {self.lower}"
        res = self.sh("useradd --create-home --home-dir %s ana" % USER_HOME)
        assert res.returncode == 0, res.stdout + res.stderr

    def sh(self, script, user=False, binds=()):
        argv = ["sh", DEBIAN_ROOT, "run", "--offline", "--overlay", self.overlay]
        for src, dest in binds:
            argv += ["--bind", src, dest]
        argv += [self.lower, "env", "-i", *USER_ENV, USER_PATH if user else ROOT_PATH]
        if user:
            argv += ["setpriv", "--reuid=ana", "--regid=ana", "--init-groups"]
        argv += ["sh", "-ec", f"cd {USER_HOME}; {script}" if user else script]
        return subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=600)


def handover_lines(python):
    """What the example application prints when the launcher handed over to it."""
    return [
        "Marenlode example application",
        f"sys.executable: {python}",
        "sys.argv: %r" % ([f"{DATA}/app_v100/main.py", *ARGS],),
        "LD_LIBRARY_PATH: not set",
        *(re.compile(rf"{name}: imports \(stand-in\) from .*") for name in
          ("PySide6", "faster_whisper", "av", "ctranslate2")),
    ]


def assert_handed_over(stdout_lines, python):
    expected = handover_lines(python)
    assert len(stdout_lines) == len(expected), stdout_lines
    for line, want in zip(stdout_lines, expected):
        assert want.fullmatch(line) if isinstance(want, re.Pattern) else line == want, line


# How each thing that ships gets onto a fresh system (run as root in the
# root, offline), and the command that a user then starts.
INSTALLS = {
    "tarball": (f"setpriv --reuid=ana --regid=ana --init-groups tar -xzf /dist/{TARBALL.name} -C {USER_HOME}",
                f"{USER_HOME}/{TOP}/marenlode"),
    "deb": (f"apt-get install -y -qq --no-install-recommends /dist/{DEB.name}"
            " && test \"$(dpkg-query -W -f '${Status}' marenlode)\" = 'install ok installed'",
            "marenlode"),
    # The host build too needs only the C library (a Debian 12 one).
    "host-build": ("mkdir -p /opt/host && cp /host/marenlode /host/app_bundle.zip /opt/host/",
                   "/opt/host/marenlode"),
}
CASES = [("bullseye", "tarball"), ("bookworm", "tarball"),
         ("bullseye", "deb"), ("bookworm", "deb"),
         ("bookworm", "host-build")]


@pytest.mark.parametrize("suite,how", CASES, ids=[f"{s}-{h}" for s, h in CASES])
def test_first_start_provisions_offline_then_second_hands_over_at_once(suite, how, tmp_path):
    root = Root(suite, tmp_path)
    # The roots are what the release promises to need, and nothing more.
    res = root.sh("for p in gcc g++ libzip4 libisal2 zenity; do"
                  " ! dpkg-query -W -f '${Status}' $p 2>/dev/null | grep -q 'ok installed' || echo $p; done")
    assert (res.returncode, res.stdout) == (0, ""), res.stdout + res.stderr

    install, command = INSTALLS[how]
    res = root.sh(install, binds=[(DIST, "/dist"), (HOST_BUILD, "/host")])
    assert res.returncode == 0, res.stdout + res.stderr

    start = f"{command} {' '.join(shlex.quote(a) for a in ARGS)}"
    venv_python = f"{DATA}/runtime/.venv/bin/python"
    first = root.sh(start, user=True)
    assert first.returncode == 0, first.stdout + first.stderr
    # The environment creation and the installer write their own output first.
    assert "Successfully installed marenlode-example-deps-1.0.0" in first.stdout
    assert_handed_over(first.stdout.splitlines()[-8:], venv_python)

    second = root.sh(start + f"; test -f {DATA}/app_v100/.extracted_v100_2", user=True)
    assert (second.returncode, second.stderr) == (0, ""), second.stdout + second.stderr
    assert_handed_over(second.stdout.splitlines(), venv_python)
    # Everything went to the overlay: the cached root is as fresh as before.
    assert not (root.lower / USER_HOME[1:]).exists()
    assert not (root.lower / "usr/bin/marenlode").exists()


def glibc_version(text):
    return tuple(int(p) for p in text[len("GLIBC_"):].split("."))


def dynamic_needs(binary):
    """(NEEDED entries, {undefined symbol: GLIBC version}, versions required)."""
    dynamic = run("readelf", "-d", "-W", binary).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    symbols = {}
    for line in run("objdump", "-T", binary).stdout.splitlines():
        m = re.search(r"\*UND\*\s+\S+\s+(?:\(?(GLIBC_[0-9.]+)\)?)\s+(\S+)$", line)
        if m:
            symbols[m.group(2)] = m.group(1)
    required = re.findall(r"Name: (GLIBC_[0-9.]+)", run("readelf", "-V", "-W", binary).stdout)
    return needed, symbols, required


@pytest.fixture(scope="module")
def shipped(tmp_path_factory):
    """The tarball unpacked and the package's files, in a scratch directory."""
    out = tmp_path_factory.mktemp("shipped")
    (out / "tar").mkdir()
    run("tar", "-xzf", TARBALL, "-C", out / "tar")
    run("dpkg-deb", "-x", DEB, out / "deb")
    return out


def test_binary_needs_glibc_2_17_at_most_and_nothing_else(shipped):
    launcher = shipped / "tar" / TOP / "marenlode"
    # The package carries the very same binary.
    assert launcher.read_bytes() == (shipped / "deb/usr/lib/marenlode/marenlode").read_bytes()
    needed, symbols, required = dynamic_needs(launcher)
    assert set(needed) <= GLIBC_SONAMES, needed
    # What every launcher calls must be among them, or the reading is wrong.
    assert {"execve", "vfork", "open"} <= set(symbols), sorted(symbols)
    newer = {s: v for s, v in symbols.items() if glibc_version(v) > GLIBC_LIMIT}
    assert not newer, f"symbols newer than GLIBC_2.17: {newer}"
    assert required and max(map(glibc_version, required)) <= GLIBC_LIMIT, required


def test_package_depends_on_c_library_and_python_alone(shipped):
    fields = {f: run("dpkg-deb", "-f", DEB, f).stdout.strip() for f in ("Depends", "Recommends")}
    depends = dict(re.fullmatch(r"([a-z0-9.+-]+)(?: \((.+)\))?", item.strip()).groups()
                   for item in fields["Depends"].split(","))
    assert set(depends) == {"libc6", "python3", "python3-venv"}, fields
    assert depends["python3"] is None and depends["python3-venv"] is None
    assert fields["Recommends"] == "zenity"
    # libc6 at the version that the binary's newest symbol came with: no
    # newer (it must install on old systems), no older (it must start there).
    op, version = depends["libc6"].split()
    _, symbols, _ = dynamic_needs(shipped / "deb/usr/lib/marenlode/marenlode")
    newest = max(symbols.values(), key=glibc_version)
    assert (op, glibc_version("GLIBC_" + version)) == (">=", glibc_version(newest))


def test_tarball_holds_one_directory_with_launcher_bundle_entry_icon_and_text(shipped):
    with tarfile.open(TARBALL) as tar:
        members = {m.name: m for m in tar.getmembers()}
    files = {"marenlode", "app_bundle.zip", "marenlode.desktop", "marenlode.svg", "LEIA-ME.txt"}
    assert set(members) == {TOP} | {f"{TOP}/{f}" for f in files}
    assert members[TOP].isdir()
    for name, member in members.items():
        assert (member.uid, member.gid) == (0, 0), name
        if name != TOP:
            assert member.isreg(), name
    assert stat.S_IMODE(members[f"{TOP}/marenlode"].mode) == 0o755
    tree = shipped / "tar" / TOP
    for name in ("marenlode.desktop", "LEIA-ME.txt"):
        assert (tree / name).read_bytes() == (PROJECT / "packaging" / name).read_bytes()
    assert (tree / "marenlode.svg").read_bytes() == (PROJECT / "packaging/icons/marenlode.svg").read_bytes()
    # The bundle is the example application, as the host build packs it.
    with zipfile.ZipFile(tree / "app_bundle.zip") as shipped_zip, \
            zipfile.ZipFile(HOST_BUILD / "app_bundle.zip") as built:
        assert shipped_zip.namelist() == built.namelist()
        assert all(shipped_zip.read(n) == built.read(n) for n in built.namelist())


def test_package_entry_starts_the_launcher_in_desktop_mode(shipped):
    """The menu entry that the package installs sets the launcher's desktop
    mode, in which a failed start shows its message in a dialog."""
    entry_file = shipped / "deb/usr/share/applications/marenlode.desktop"
    entry = dict(line.split("=", 1) for line in entry_file.read_text().splitlines() if "=" in line)
    assert shlex.split(entry["Exec"]) == ["env", "MARENLODE_DESKTOP=1", "marenlode", "%F"]
    assert entry["TryExec"] == "marenlode"


def test_menu_commands_in_the_text_add_a_valid_entry_for_one_user(shipped, tmp_path):
    """The commands that LEIA-ME.txt gives, run as written in the unpacked
    directory (moved to a path with a blank), make an entry that the desktop
    validator accepts and that starts this launcher."""
    text = (shipped / "tar" / TOP / "LEIA-ME.txt").read_text()
    block = re.search(r"sem\s+root:.*?\n\n((?:    [^\n]*\n)+)", text, re.S)
    assert block, "no command block after the menu paragraph"
    commands = "\n".join(line[4:] for line in block.group(1).splitlines())
    unpacked = tmp_path / "Meus Programas" / TOP
    unpacked.parent.mkdir()
    run("cp", "-a", shipped / "tar" / TOP, unpacked)
    home = tmp_path / "home"
    home.mkdir()
    subprocess.run(["sh", "-ec", commands], cwd=unpacked, check=True,
                   env={"HOME": str(home), "PATH": "/usr/bin:/bin", "PWD": str(unpacked)})

    entry_file = home / ".local/share/applications/marenlode.desktop"
    res = subprocess.run(["desktop-file-validate", entry_file], capture_output=True, text=True)
    assert (res.returncode, res.stdout.strip()) == (0, ""), res.stdout + res.stderr
    entry = dict(line.split("=", 1) for line in entry_file.read_text().splitlines() if "=" in line)
    program, *codes = shlex.split(entry["Exec"])
    assert (program, codes) == (str(unpacked / "marenlode"), ["%F"])
    assert entry["TryExec"] == program and entry["Icon"] == "marenlode"
    icon = home / ".local/share/icons/hicolor/scalable/apps/marenlode.svg"
    assert icon.read_bytes() == (unpacked / "marenlode.svg").read_bytes()
