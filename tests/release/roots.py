"""What the release tests share: the Debian roots that a release is tried in,
how each artifact is installed there, and what a start that provisions or
hands over at once prints. scripts/test-roots.sh makes the roots, and
scripts/test-release.sh the rest."""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import typing

PROJECT = pathlib.Path(__file__).resolve().parent.parent.parent
# The release tests use the black-box tests' support package too.
sys.path.insert(0, str(PROJECT / "tests"))
DEBIAN_ROOT = PROJECT / "scripts/debian-root.sh"
DIST = pathlib.Path(os.environ.get("MARENLODE_DIST", PROJECT / "dist"))
ROOTS = pathlib.Path(os.environ.get("MARENLODE_TEST_ROOTS", PROJECT / "build/test-roots"))
HOST_BUILD = pathlib.Path(os.environ.get("MARENLODE_HOST_BUILD", PROJECT / "build"))
# Where scripts/release-build.sh built the release, in the Debian 11 root
# that scripts/release.sh keeps.
RELEASE_BUILD = PROJECT / "build/release"
RELEASE_ROOT = pathlib.Path(os.environ.get("MARENLODE_RELEASE_ROOT", PROJECT / "build/release-root"))
if not RELEASE_ROOT.is_absolute():
    RELEASE_ROOT = PROJECT / RELEASE_ROOT


class Arch(typing.NamedTuple):
    """One architecture of the release: `uname -m` (in the tarball's name),
    the Debian architecture, the binutils that read its binaries, its
    dynamic loader, and where scripts/release-build.sh built it."""
    machine: str
    debian: str
    binutils: str
    loader: str
    build: pathlib.Path

    @property
    def top(self):
        return f"marenlode-1.0.0-linux-{self.machine}"

    @property
    def tarball(self):
        return DIST / f"{self.top}.tar.gz"

    @property
    def deb(self):
        return DIST / f"marenlode_1.0.0-1_{self.debian}.deb"


ARCHES = {
    "x86_64": Arch("x86_64", "amd64", "", "ld-linux-x86-64.so.2", PROJECT / "build/release"),
    "aarch64": Arch("aarch64", "arm64", "aarch64-linux-gnu-", "ld-linux-aarch64.so.1",
                    PROJECT / "build/release-aarch64"),
}
TOP = ARCHES["x86_64"].top
TARBALL = ARCHES["x86_64"].tarball
DEB = ARCHES["x86_64"].deb
# Every file the release writes, in SHA256SUMS's order.
RELEASE_FILES = [f for a in ARCHES.values() for f in (a.tarball, a.deb)]
# The oldest C library the launcher starts on (manylinux2014's baseline, and
# aarch64's first glibc).
GLIBC_LIMIT = (2, 17)
GLIBC_SONAMES = {"libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1"}
# Why the arm64 roots cannot be used here (scripts/binfmt.sh), or "".
NO_BINFMT = os.environ.get("MARENLODE_NO_BINFMT", "")

USER_HOME = "/home/ana"
DATA = f"{USER_HOME}/.local/share/Marenlode"
VENV_PYTHON = f"{DATA}/runtime/.venv/bin/python"
ARGS = ["--demo", "olá mundo"]
# The example's requirements name no index; these keep the installer's
# self-upgrade from retrying a network that the roots do not have.
USER_ENV = ["HOME=" + USER_HOME, "LANG=C.UTF-8", "PIP_NO_INDEX=1", "PIP_DISABLE_PIP_VERSION_CHECK=1"]
USER_PATH = "PATH=/usr/local/bin:/usr/bin:/bin"
ROOT_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def run(*argv, text=True, **kw):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=text, check=True, **kw)


def clone_of_the_tree(dest):
    """A git clone of the project with the working tree's files as they are,
    changes not yet committed included."""
    run("git", "clone", "--quiet", "--no-hardlinks", PROJECT, dest)
    listed = run("git", "-C", PROJECT, "ls-files", "-z", "--cached", "--others",
                 "--exclude-standard").stdout.split("\0")
    for rel in filter(None, listed):
        src, dst = PROJECT / rel, dest / rel
        if src.is_symlink() or src.exists():
            dst.parent.mkdir(parents=True, exist_ok=True)
            if dst.is_symlink():
                dst.unlink()  # copy2 does not replace a link
            shutil.copy2(src, dst, follow_symlinks=False)
        else:
            dst.unlink(missing_ok=True)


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

    def command(self, script, user=False, binds=(), online=False):
        """The argument vector that runs script in the root, as root or as the
        user; offline unless asked."""
        argv = ["sh", DEBIAN_ROOT, "run", *([] if online else ["--offline"]), "--overlay", self.overlay]
        for src, dest in binds:
            argv += ["--bind", src, dest]
        argv += [self.lower, "env", "-i", *USER_ENV, USER_PATH if user else ROOT_PATH]
        if user:
            argv += ["setpriv", "--reuid=ana", "--regid=ana", "--init-groups"]
        argv += ["sh", "-ec", f"cd {USER_HOME}; {script}" if user else script]
        return [str(a) for a in argv]

    def sh(self, script, user=False, binds=(), online=False):
        return subprocess.run(self.command(script, user, binds, online), capture_output=True,
                              text=True, timeout=1200)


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


def assert_provisioned_then_handed_over(res):
    assert res.returncode == 0, res.stdout + res.stderr
    # The environment creation and the installer write their own output first.
    assert "Successfully installed marenlode-example-deps-1.0.0" in res.stdout, res.stdout
    assert_handed_over(res.stdout.splitlines()[-8:], VENV_PYTHON)


def assert_handed_over_at_once(res):
    assert (res.returncode, res.stderr) == (0, ""), res.stdout + res.stderr
    assert_handed_over(res.stdout.splitlines(), VENV_PYTHON)


# apt as a user's, with the mirror's current lists: a cached root's lists
# may name files that the mirror has since replaced.
APT_INSTALL = "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq"
PACKAGE_INSTALLED = "test \"$(dpkg-query -W -f '${Status}' marenlode)\" = 'install ok installed'"


class Install(typing.NamedTuple):
    """How a thing that ships gets onto a fresh system (script, run as root
    in the root), and the command that a user then starts. Only apt goes
    online, for the package's dependencies; the starts are offline."""
    script: str
    command: str
    online: bool = False


def tarball_install(arch):
    return Install(f"setpriv --reuid=ana --regid=ana --init-groups tar -xzf /dist/{arch.tarball.name}"
                   f" -C {USER_HOME}", f"{USER_HOME}/{arch.top}/marenlode")


def deb_install(arch):
    return Install(f"{APT_INSTALL} --no-install-recommends /dist/{arch.deb.name} && {PACKAGE_INSTALLED}",
                   "marenlode", online=True)


INSTALLS = {
    "tarball": tarball_install(ARCHES["x86_64"]),
    "deb": deb_install(ARCHES["x86_64"]),
    "tarball-arm64": tarball_install(ARCHES["aarch64"]),
    "deb-arm64": deb_install(ARCHES["aarch64"]),
    # The host build too needs only the C library (a Debian 12 one).
    "host-build": Install("mkdir -p /opt/host && cp /host/marenlode /host/app_bundle.zip /opt/host/",
                          "/opt/host/marenlode"),
}


# The user's start of the tarball's launcher, with the test's arguments.
START = f"{USER_HOME}/{TOP}/marenlode {' '.join(shlex.quote(a) for a in ARGS)}"
