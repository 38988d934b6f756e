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
import subprocess
import sys

import pytest

from support import wheels
from support.stand_ins import Real

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _newest_pyenv_python():
    def version(path):
        return tuple(int(x) for x in re.findall(r"\d+", path.split("/versions/")[1])[:3])
    found = [p for p in glob.glob("/root/.pyenv/versions/3.*/bin/python3") if os.access(p, os.X_OK)]
    return max(found, key=version) if found else None


OTHER_PYTHON = _newest_pyenv_python()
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
    assert len(real.venv_creations()) == 1
    check = subprocess.run([scratch.venv_py, "-m", "pip", "check"], env=scratch.env,
                           capture_output=True)
    assert check.returncode == 0, check.stdout.decode() + check.stderr.decode()


# (case, bundle members, exit status of each start)
UNFINISHED = [
    ("no requirements.txt", {"main.py": "print('app')\n"}, 73),
    ("requirements install nothing", {"main.py": "print('app')\n", "requirements.txt": ""}, 0),
]


@pytest.mark.parametrize("case, members, status", UNFINISHED, ids=[u[0] for u in UNFINISHED])
def test_environment_that_never_passes_the_probe(scratch, case, members, status):
    """Every start provisions again, reusing the environment the first one made."""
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
