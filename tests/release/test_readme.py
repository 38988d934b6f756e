"""The README's two commands, tried as a new user would on a fresh machine.

MARENLODE_TEST_ROOTS/bookworm-git is a minimal Debian 12 root with git alone,
its apt sources those of a Debian 12 installation on the host's mirrors: the
archive and its updates, and the security archive when the host's apt has
one (a system made by debootstrap names the archive alone). A clone of the
project (its working tree's changes, if any, committed on top) runs
`sh scripts/demo.sh`, then every step of `sh scripts/test.sh` but the
release's (which runs this test): install, build, package and run the suite,
the same under the sanitizers, the fuzzer over its seeds, the arm64 build's
suite under qemu-user. This is where the test command runs those steps
(scripts/test.sh); their output is kept in MARENLODE_HOST_BUILD/test-readme-steps.log.
The machine's other Pythons (pyenv's), where it has them, are bound at their
own place for the cases that use them. scripts/test-roots.sh makes the root;
every run works in an overlay of its own and reaches the mirror.
"""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

from roots import DEBIAN_ROOT, HOST_BUILD, PROJECT, ROOT_PATH, ROOTS, clone_of_the_tree, run

CLONE = "/root/marenlode"
# The machine's other Python versions, which a few cases of the suite start
# where they find them: at the same place in the root, so that those cases
# run there as they would here. The bind is the one thing the root's runs
# write outside their overlay (the Pythons' caches of compiled modules, as
# on the host).
PYENV = "/root/.pyenv"
OTHER_PYTHONS = [(PYENV, PYENV)] if os.path.isdir(PYENV) else []


def host(*argv):
    return run(*argv).stdout.strip()


def in_root(lower, overlay, script, binds=(), timeout=3600, log=None):
    """script run in an overlay of lower; its output into the file log as it
    comes (stderr within stdout), when given."""
    # /tmp on disk, as a Debian 12 installation has it: the suite's scratch
    # trees outgrow a memory file system.
    tmp = overlay.parent / "tmp"
    tmp.mkdir(exist_ok=True)
    tmp.chmod(0o1777)
    argv = ["sh", DEBIAN_ROOT, "run", "--overlay", overlay, "--bind", tmp, "/tmp"]
    for src, dest in binds:
        argv += ["--bind", src, dest]
    argv += [lower, "env", "-i", "HOME=/root", "LANG=C.UTF-8", ROOT_PATH, "sh", "-ec", script]
    argv = [str(a) for a in argv]
    if log is None:
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    with open(log, "w") as out:
        res = subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT, timeout=timeout)
    return subprocess.CompletedProcess(argv, res.returncode, pathlib.Path(log).read_text(), "")


def host_mirrors(apt=None):
    """(the Debian mirror, the security archive or "") as scripts/debian-root.sh
    reads them from the host's apt sources; from the directory apt instead,
    bound over /etc/apt in a mount namespace of its own, when given."""
    env = dict(os.environ)
    prefix = []
    if apt is not None:
        prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                  'mount --bind "$0" /etc/apt && exec "$@"', apt]
        env.pop("MARENLODE_MIRROR", None)
        env.pop("MARENLODE_SECURITY_MIRROR", None)
    return tuple(run(*prefix, "sh", DEBIAN_ROOT, what, env=env).stdout.strip()
                 for what in ("mirror", "security-mirror"))


def nested_sources(mirror, security):
    """The nested root's apt sources: the archive and its updates, and the
    security archive when there is one."""
    lines = [f"deb {mirror} bookworm main", f"deb {mirror} bookworm-updates main"]
    if security:
        lines.append(f"deb {security} bookworm-security main")
    return "".join(line + "\n" for line in lines)


def debootstrap_apt(directory, mirror):
    """directory made an apt configuration as debootstrap leaves it: the
    archive alone."""
    (directory / "sources.list.d").mkdir(parents=True)
    (directory / "sources.list").write_text(f"deb {mirror} bookworm main\n")
    return directory


def tree_as_committed(dest):
    """A clone of the project whose last commit holds its working tree as it
    is: what a newcomer's clone would be, for the change under test."""
    clone_of_the_tree(dest)
    host("git", "-C", dest, "add", "--all")
    if run("git", "-C", dest, "status", "--porcelain").stdout:
        host("git", "-C", dest, "-c", "user.name=test", "-c", "user.email=test@localhost",
             "commit", "--quiet", "--no-verify", "-m", "The working tree")
    return dest


def failed_tests(log):
    """What ctest printed of each failed test (--output-on-failure puts a
    test's output under its line), the end of each: in a log of two suites
    and the codecs' builds it is otherwise lost."""
    blocks, block = [], None
    for line in log.splitlines():
        if re.match(r"\s*(\d+/\d+ Test\s+#|Start\s+\d+:)", line):
            block = [] if "***" in line else None
            if block is not None:
                blocks.append(block)
        if block is not None:
            block.append(line)
    return "\n".join("\n".join(b)[-8000:] for b in blocks)


def apt_config(lower, overlay):
    """{path: (SHA-256, package that installed it or "-")} of every file under
    the root's /etc/apt, as its overlay shows it."""
    res = in_root(lower, overlay, "find /etc/apt -type f | sort | while read -r f; do"
                  " echo \"$f $(sha256sum <\"$f\" | cut -c1-64)"
                  " $(dpkg -S \"$f\" 2>/dev/null | cut -d: -f1)\"; done")
    assert res.returncode == 0, res.stderr
    files = {}
    for line in res.stdout.splitlines():
        path, digest, *owner = line.split(" ")
        files[path] = (digest, owner[0] if owner and owner[0] else "-")
    return files


def test_demo_and_test_command_pass_on_a_fresh_debian_12_with_git_alone(tmp_path):
    lower = ROOTS / "bookworm-git"
    assert (lower / ".debian-root").is_file(), f"no test root {lower}"
    overlay = tmp_path / "overlay"
    origin = tmp_path / "marenlode.git"
    host("git", "clone", "--bare", "--quiet", tree_as_committed(tmp_path / "tree"), origin)

    sources = nested_sources(*host_mirrors())
    res = in_root(lower, overlay, f"printf '{sources}' >/etc/apt/sources.list"
                  f" && git clone --quiet /srv/marenlode.git {CLONE}", binds=[(origin, "/srv/marenlode.git")])
    assert res.returncode == 0, res.stdout + res.stderr
    apt_before = apt_config(lower, overlay)

    demo = in_root(lower, overlay, f"cd {CLONE} && sh scripts/demo.sh")
    assert demo.returncode == 0, demo.stdout + demo.stderr
    lines = demo.stdout.splitlines()
    first = lines.index("== First start: unpacking, creating "
                        f"{CLONE}/build/demo-data/Marenlode/runtime/.venv, installing")
    # The installation shows one line; apt's output is in the log.
    assert lines[:first] == ["install-deps.sh: the packages of .ci/packages.txt"
                             " (log: build/install-deps.log)... done"], demo.stdout
    assert (overlay / "upper" / CLONE[1:] / "build/install-deps.log").stat().st_size > 0
    assert lines.count("Marenlode example application") == 2, demo.stdout

    steps = in_root(lower, overlay, f"cd {CLONE} && sh scripts/test.sh deps suite sanitize fuzz arm64",
                    binds=OTHER_PYTHONS, log=HOST_BUILD / "test-readme-steps.log")
    assert steps.returncode == 0, failed_tests(steps.stdout) + "\n[...]\n" + steps.stdout[-10000:]
    # The suite, the sanitizer build's, then the arm64 build's under qemu-user.
    assert steps.stdout.count("100% tests passed") == 3, steps.stdout[-5000:]
    assert "fuzz/run.sh: 0 s" in steps.stdout and " 0 artifacts" in steps.stdout
    # The codecs were built from the clone's own sources, and apt was only
    # used, not configured: every file of apt's configuration is as it was,
    # or a package's own.
    apt_after = apt_config(lower, overlay)
    assert {p: apt_after.get(p) for p in apt_before} == apt_before
    assert [p for p in apt_after if p not in apt_before and apt_after[p][1] == "-"] == []
    # The overlay took every change; the cached root has no clone.
    assert not (lower / CLONE[1:]).exists()
    # Gigabytes of packages, builds and test scratch, of no use once passed.
    for done in (overlay, tmp_path / "tmp"):
        shutil.rmtree(done)


@pytest.mark.parametrize("host_apt", ["own", "debootstrap"])
def test_nested_root_takes_the_security_archive_only_where_the_host_has_one(tmp_path, host_apt):
    """apt in the nested root reads every source that it is given, with the
    host's apt sources as they are and as a system made by debootstrap has
    them."""
    mirror, security = host_mirrors()
    if host_apt == "debootstrap":
        mirror, security = host_mirrors(debootstrap_apt(tmp_path / "apt", mirror))
        assert security == ""
    sources = nested_sources(mirror, security)
    res = in_root(ROOTS / "bookworm-git", tmp_path / "overlay",
                  f"printf '{sources}' >/etc/apt/sources.list && apt-get update", timeout=1200)
    assert res.returncode == 0 and "W:" not in res.stdout + res.stderr, res.stdout + res.stderr
    fetched = {suite for suite in ("bookworm", "bookworm-updates", "bookworm-security")
               if re.search(rf" {suite} InRelease", res.stdout)}
    assert fetched == {"bookworm", "bookworm-updates", *(["bookworm-security"] if security else [])}
    shutil.rmtree(tmp_path / "overlay")


def test_test_command_started_by_a_user_starts_again_with_sudo():
    """A stand-in sudo records what it was asked to run, and that the script
    it names is there from where it was asked. The user gets a copy of the
    script in a directory of its own: the clone's may be one it cannot enter
    (a clone under /root, mode 0700)."""
    with tempfile.TemporaryDirectory() as scratch:
        top = pathlib.Path(scratch)
        top.chmod(0o755)
        bin_dir = top / "bin"
        bin_dir.mkdir(mode=0o755)
        sudo = bin_dir / "sudo"
        sudo.write_text('#!/bin/sh\ntest -f "$2" || exit 9\necho "sudo $*"\n')
        sudo.chmod(0o755)
        script = "marenlode/scripts/test.sh"
        (top / script).parent.mkdir(mode=0o755, parents=True)
        (top / "marenlode").chmod(0o755)
        shutil.copy(PROJECT / "scripts/test.sh", top / script)
        (top / script).chmod(0o644)
        res = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              "sh", script, "suite"], cwd=top,
                             capture_output=True, text=True, env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
    assert res.returncode == 0, res.stderr
    assert res.stdout == f"sudo sh {script} suite\n"
    assert "the tests run as root" in res.stderr
