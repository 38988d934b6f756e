"""First starts with a real `python3 -m venv` and a real offline `pip install -r`.

The base interpreter on PATH is a small wrapper that logs its arguments and
execs a real interpreter, so a test can count the environment creations and
see which probes reached the search-path candidates.
"""
import glob
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from support import wheels
from support.stand_ins import Real

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _pyenv_pythons():
    """Other Python 3 interpreters on this machine, oldest first."""
    def version(path):
        return tuple(int(x) for x in re.findall(r"\d+", path.split("/versions/")[1])[:3])
    found = [p for p in glob.glob("/root/.pyenv/versions/3.*/bin/python3") if os.access(p, os.X_OK)]
    return sorted(found, key=version)


OTHER_PYTHON = (_pyenv_pythons() or [None])[-1]
BASES = [
    pytest.param("/usr/bin/python3", id="system"),
    pytest.param(OTHER_PYTHON, id="pyenv", marks=pytest.mark.skipif(
        OTHER_PYTHON is None, reason="no other python3 installed")),
]


@pytest.fixture(scope="module")
def wheel_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("wheels")
    wheels.stand_in_wheel(d)
    return d


def app_report(stdout):
    return json.loads(stdout.decode().splitlines()[-1])


@pytest.mark.parametrize("base", BASES)
def test_first_start_provisions_and_the_next_hands_over_at_once(scratch, wheel_dir, base):
    real = Real(scratch, base)
    wheels.bundle_with_wheel(scratch, wheel_dir)
    venv_dir = scratch.data_root / "runtime" / ".venv"

    first = scratch.run("a b", "--c")
    assert first.returncode == 0, first.stderr.decode()
    report = app_report(first.stdout)
    assert report["executable"] == str(scratch.venv_py)
    assert pathlib.Path(report["prefix"]).resolve() == venv_dir.resolve()
    assert report["argv"] == [str(scratch.app_dir / "main.py"), "a b", "--c"]
    assert report["av"].startswith(str(venv_dir))
    assert real.venv_creations() == ["-m venv %s" % venv_dir]

    runs_before = len(real.base_runs())
    second = scratch.run()
    assert second.returncode == 0, second.stderr.decode()
    # No installer output: the environment passed the probe at the first
    # candidate, and the search-path interpreter was not even probed.
    assert (len(second.stdout.decode().splitlines()), second.stderr) == (1, b"")
    assert app_report(second.stdout)["executable"] == str(scratch.venv_py)
    assert len(real.base_runs()) == runs_before


def test_two_first_starts_at_once_share_one_environment(scratch, wheel_dir):
    real = Real(scratch, "/usr/bin/python3")
    wheels.bundle_with_wheel(scratch, wheel_dir)
    starts = [scratch.start(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE) for _ in range(2)]
    results = [p.communicate(timeout=300) + (p.returncode,) for p in starts]
    for out, err, status in results:
        assert status == 0, err.decode()
        assert app_report(out)["executable"] == str(scratch.venv_py)
    # The second launcher, whose probe came before the first had finished,
    # finds the first one's environment working once its turn comes.
    venv_dir = scratch.data_root / "runtime" / ".venv"
    assert real.venv_creations() == ["-m venv %s" % venv_dir]
    check = subprocess.run([scratch.venv_py, "-m", "pip", "check"], env=scratch.env,
                           capture_output=True)
    assert check.returncode == 0, check.stdout.decode() + check.stderr.decode()


def _upgrade_pair():
    """The newest Pythons of the two newest minor versions: (older, newer), or None."""
    newest = {}
    for path in _pyenv_pythons():
        newest[re.search(r"/versions/(3\.\d+)", path).group(1)] = path
    pair = list(newest.values())[-2:]
    return tuple(pair) if len(pair) == 2 else None


UPGRADE = _upgrade_pair()


@pytest.mark.parametrize("case", [
    "creation-cut-short",
    pytest.param("python-upgraded", marks=pytest.mark.skipif(
        UPGRADE is None, reason="no two Python versions installed")),
])
def test_environment_without_its_pip_is_mended_on_the_next_start(scratch, wheel_dir, case):
    """The environment's interpreter is there but has no pip: left so by a
    creation that ended before installing it, or by a working environment
    whose base interpreter's path leads to a newer Python after a system
    upgrade (a new, empty lib/python3.X). The next start creates over it,
    installs and hands over, keeping what was there; the one after hands
    over at once."""
    wheels.bundle_with_wheel(scratch, wheel_dir)
    venv_dir = scratch.data_root / "runtime" / ".venv"
    if case == "creation-cut-short":
        real = Real(scratch, "/usr/bin/python3")
        subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", venv_dir], check=True)
    else:
        # A link to one version, as /usr/bin/python3 is.
        system = scratch.root / "system" / "python3"
        system.parent.mkdir()
        system.symlink_to(UPGRADE[0])
        real = Real(scratch, system)
        assert scratch.run().returncode == 0
        assert scratch.run().returncode == 0
        system.unlink()
        system.symlink_to(UPGRADE[1])
    real.log.unlink(missing_ok=True)
    before = {p.name for p in (venv_dir / "lib").iterdir()}
    no_pip = subprocess.run([scratch.venv_py, "-m", "pip", "--version"], capture_output=True, text=True)
    assert "No module named pip" in no_pip.stderr, no_pip.stdout + no_pip.stderr

    mended = scratch.run()
    assert mended.returncode == 0, mended.stderr.decode()
    assert "Successfully installed %s-%s" % (wheels.DIST, wheels.VERSION) in mended.stdout.decode()
    report = app_report(mended.stdout)
    assert report["executable"] == str(scratch.venv_py)
    assert report["av"].startswith(str(venv_dir))
    assert real.venv_creations() == ["-m venv %s" % venv_dir]
    assert before <= {p.name for p in (venv_dir / "lib").iterdir()}

    runs_before = len(real.base_runs())
    again = scratch.run()
    assert (again.returncode, again.stderr) == (0, b""), again.stderr.decode()
    assert len(again.stdout.decode().splitlines()) == 1
    assert app_report(again.stdout)["executable"] == str(scratch.venv_py)
    assert len(real.base_runs()) == runs_before


# (case, bundle members, exit status of each start)
UNFINISHED = [
    ("no requirements.txt", {"main.py": "print('app')\n"}, 73),
    ("requirements install nothing", {"main.py": "print('app')\n", "requirements.txt": ""}, 0),
]


@pytest.mark.parametrize("case, members, status", UNFINISHED, ids=[u[0] for u in UNFINISHED])
def test_environment_that_never_passes_the_probe(scratch, case, members, status):
    """Every start provisions again, in the environment that the first one
    made, which works and is not created again."""
    real = Real(scratch, "/usr/bin/python3")
    scratch.bundle(members)
    req = scratch.app_dir / "requirements.txt"
    for _ in range(2):
        r = scratch.run()
        assert r.returncode == status, r.stderr.decode()
        if status:
            last = r.stderr.decode().splitlines()[-1]
            assert last.startswith("marenlode: ") and '"%s"' % req in last, last
            assert "status de saída 1" in last
        else:
            assert r.stdout.decode().splitlines()[-1] == "app"
        assert scratch.venv_py.is_file()
    assert len(real.venv_creations()) == 1


def test_example_application(scratch):
    """The example bundle that the build makes installs offline and shows what it got."""
    Real(scratch, "/usr/bin/python3")
    built = os.environ.get("MARENLODE_BUILD_DIR")
    if built:
        bundle = pathlib.Path(built, "app_bundle.zip").read_bytes()
        scratch.bundle_path.write_bytes(bundle)
    else:
        sys.path.insert(0, str(ROOT / "tools"))
        import make_bundle
        make_bundle.build(ROOT / "example", scratch.bundle_path,
                          ("deps", "marenlode-example-deps", "1.0.0"))
    scratch.env["LD_LIBRARY_PATH_ORIG"] = "/orig/lib"
    r = scratch.run("--demo", cwd=scratch.tmp)
    assert r.returncode == 0, r.stderr.decode()
    out = r.stdout.decode()
    assert "sys.executable: %s\n" % scratch.venv_py in out
    assert "sys.argv: %r\n" % ([str(scratch.app_dir / "main.py"), "--demo"],) in out
    assert "LD_LIBRARY_PATH: set to '/orig/lib'\n" in out
    for name in wheels.MODULES:
        assert re.search(r"^%s: imports \(stand-in\) from %s/" % (name, re.escape(
            str(scratch.data_root / "runtime" / ".venv"))), out, re.M), out


def test_working_environment_is_not_created_again_by_another_python3_on_path(scratch, wheel_dir):
    """An environment made by the system's python3 that needs its
    requirements again is provisioned with another installation of the same
    version first on PATH: its pip works, so it is not created again, and its
    pyvenv.cfg and links still lead to the interpreter that made it."""
    real = Real(scratch, "/usr/bin/python3")
    wheels.bundle_with_wheel(scratch, wheel_dir)
    assert scratch.run().returncode == 0
    venv_dir = scratch.data_root / "runtime" / ".venv"
    subprocess.run([scratch.venv_py, "-m", "pip", "uninstall", "-q", "-y", wheels.DIST],
                   env=scratch.env, check=True)
    cfg = (venv_dir / "pyvenv.cfg").read_bytes()
    links = {p.name: os.readlink(p) for p in (venv_dir / "bin").iterdir() if p.is_symlink()}
    other = scratch.root / "other" / "bin" / "python3"
    other.parent.mkdir(parents=True)
    other.symlink_to(os.path.realpath("/usr/bin/python3"))
    real = Real(scratch, other)
    real.log.unlink(missing_ok=True)

    r = scratch.run()
    assert r.returncode == 0, r.stderr.decode()
    assert "Successfully installed %s-%s" % (wheels.DIST, wheels.VERSION) in r.stdout.decode()
    assert app_report(r.stdout)["executable"] == str(scratch.venv_py)
    assert real.venv_creations() == []
    assert (venv_dir / "pyvenv.cfg").read_bytes() == cfg
    assert {p.name: os.readlink(p) for p in (venv_dir / "bin").iterdir() if p.is_symlink()} == links


@pytest.mark.parametrize("gone", ["removed", "link-loop"])
def test_environment_whose_base_interpreter_was_removed_is_made_again(scratch, wheel_dir, gone):
    """An environment made by a python3 in a directory of its own (as pyenv,
    conda or /opt installations are), which was then removed, or replaced by
    a link to itself: its bin/python* links dangle or loop. The next start
    removes those links, and only those, creates
    the environment with the python3 on PATH and hands over; the start after
    hands over at once."""
    base = scratch.root / "opt" / "bin" / "python3"
    base.parent.mkdir(parents=True)
    base.symlink_to(os.path.realpath("/usr/bin/python3"))
    Real(scratch, base)
    wheels.bundle_with_wheel(scratch, wheel_dir)
    assert scratch.run().returncode == 0
    venv_dir = scratch.data_root / "runtime" / ".venv"
    bin_dir = venv_dir / "bin"
    assert os.readlink(bin_dir / "python3") == str(base)
    # Beside the interpreter's links: what is not a dangling python* link stays.
    (bin_dir / "pythonista").write_text("kept\n")
    (bin_dir / "tool").symlink_to(scratch.root / "nowhere")
    (bin_dir / "python-here").symlink_to(bin_dir / "pythonista")
    shutil.rmtree(base.parent.parent)
    if gone == "link-loop":
        base.parent.mkdir(parents=True)
        base.symlink_to(base)
    real = Real(scratch, "/usr/bin/python3")
    real.log.unlink(missing_ok=True)
    assert not scratch.venv_py.exists() and scratch.venv_py.is_symlink()

    r = scratch.run()
    assert r.returncode == 0, r.stderr.decode()
    assert app_report(r.stdout)["executable"] == str(scratch.venv_py)
    assert real.venv_creations() == ["-m venv %s" % venv_dir]
    assert os.path.realpath(scratch.venv_py) == os.path.realpath("/usr/bin/python3")
    assert (bin_dir / "pythonista").read_text() == "kept\n"
    assert os.readlink(bin_dir / "tool") == str(scratch.root / "nowhere")
    assert (bin_dir / "python-here").read_text() == "kept\n"

    runs_before = len(real.base_runs())
    again = scratch.run()
    assert (again.returncode, again.stderr) == (0, b""), again.stderr.decode()
    assert app_report(again.stdout)["executable"] == str(scratch.venv_py)
    assert len(real.base_runs()) == runs_before
