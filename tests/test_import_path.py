"""A working directory that holds modules of the probe's names, or a `pip` or
`venv` of its own, started from with a real interpreter, a real venv and a
real offline pip.

Python puts the working directory first on the import path for -c and -m;
main.py, run as a script, has its own directory first instead. So none of
that code may run: the probe must fail for an interpreter that lacks the
packages, provisioning must make the private environment with the real venv
and pip, and the application must import the packages from there. The next
start then hands over at once, also with a relative data directory (whose
interpreter path is relative to the launcher's working directory).
"""
import json
import pathlib

import pytest

from support import wheels
from support.stand_ins import Real

PYTHON39 = pathlib.Path("/root/.pyenv/versions/3.9.18/bin/python3")

# Code that leaves a mark where it ran, for the modules and the tools.
MARK = "import pathlib; pathlib.Path({!r}).touch()\n"


def hostile_directory(work, marks, shape):
    """The probe's four names as modules that mark their import ("modules"),
    or as bare folders, which import as namespace packages ("folders"), or
    not at all ("tools"); and `pip` and `venv` packages whose __main__ marks
    its run and exits 0."""
    work.mkdir()
    for name in wheels.MODULES if shape != "tools" else ():
        if shape == "modules":
            (work / f"{name}.py").write_text(MARK.format(str(marks / name)))
        else:
            (work / name).mkdir()
    for tool in ("pip", "venv"):
        (work / tool).mkdir()
        (work / tool / "__init__.py").write_text("")
        main = MARK.format(str(marks / tool)) + "raise SystemExit(0)\n"
        (work / tool / "__main__.py").write_text(main)


NO_39 = pytest.mark.skipif(not PYTHON39.exists(), reason="no Python 3.9")
# base interpreter, shape of the working directory, XDG_DATA_HOME absolute
# or relative to the working directory
CASES = [
    pytest.param("/usr/bin/python3", "modules", "absolute", id="modules"),
    pytest.param("/usr/bin/python3", "folders", "absolute", id="folders"),
    pytest.param("/usr/bin/python3", "tools", "absolute", id="tools"),
    pytest.param("/usr/bin/python3", "modules", "relative", id="modules-relative-data"),
    pytest.param(str(PYTHON39), "folders", "relative", id="folders-relative-data-3.9",
                 marks=NO_39),
]


@pytest.fixture(scope="module")
def wheel_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("wheels")
    wheels.stand_in_wheel(d)
    return d


@pytest.mark.parametrize("base, shape, data", CASES)
def test_working_directory_never_runs_as_probe_or_installer(scratch, wheel_dir, base, shape, data):
    real = Real(scratch, base)
    wheels.bundle_with_wheel(scratch, wheel_dir)
    work, marks = scratch.root / "work", scratch.root / "marks"
    marks.mkdir()
    hostile_directory(work, marks, shape)
    if data == "relative":
        scratch.env["XDG_DATA_HOME"] = "data"
        data_root = "data/Marenlode"
    else:
        data_root = str(scratch.data_root)
    venv_dir = work / data_root / "runtime/.venv"  # an absolute data_root stays as it is

    first = scratch.run("arg", cwd=work, timeout=300)
    assert first.returncode == 0, first.stderr.decode()
    report = json.loads(first.stdout.decode().splitlines()[-1])
    assert report["argv"] == [f"{data_root}/app_v100/main.py", "arg"]
    assert pathlib.Path(report["prefix"]).resolve() == venv_dir.resolve()
    assert pathlib.Path(report["av"]).resolve().is_relative_to(venv_dir.resolve())
    assert len(real.venv_creations()) == 1
    assert sorted(p.name for p in marks.iterdir()) == []

    second = scratch.run(cwd=work)
    assert (second.returncode, second.stderr) == (0, b""), second.stderr.decode()
    assert len(second.stdout.decode().splitlines()) == 1, second.stdout.decode()
    assert len(real.venv_creations()) == 1
    assert sorted(p.name for p in marks.iterdir()) == []
