"""A private environment left without its pip, mended by the next start.

In the minimal roots of test_shipped.py, offline, as the user, with the
tarball's launcher: an environment whose interpreter runs but finds no pip
makes the next start create over it, install and hand over; the start after
hands over at once. Three ways to get there: the system upgraded under the
same home (Debian 12's Python 3.11 environment started on Debian 13's 3.13),
a creation that ended before it installed pip, and a first start on a system
without python3-venv, whose venv module makes bin/python and then fails, run
again once python3-venv is there.
"""

import pytest

from roots import (DATA, DIST, INSTALLS, START, USER_HOME, VENV_PYTHON, Root,
                   assert_handed_over_at_once, assert_provisioned_then_handed_over)

VENV = f"{DATA}/runtime/.venv"
# What the environment's pip needs and a broken environment lacks.
HAS_NO_PIP = f"! {VENV_PYTHON} -m pip --version 2>/dev/null"
SUITES = ["bullseye", "bookworm", "trixie"]


def with_tarball(suite, scratch):
    """A root of suite with the tarball unpacked in the user's home."""
    root = Root(suite, scratch)
    res = root.sh(INSTALLS["tarball"][0], binds=[(DIST, "/dist")])
    assert res.returncode == 0, res.stdout + res.stderr
    return root


def same_home(old, suite, scratch):
    """A root of suite with the user's home of old, as a system upgrade or a
    package installation leaves it, owner and links included."""
    carried = scratch / "carried"
    carried.mkdir(parents=True)
    res = old.sh(f"cp -a {USER_HOME} /carried/", binds=[(carried, "/carried")])
    assert res.returncode == 0, res.stdout + res.stderr
    new = Root(suite, scratch)
    uids = [r.sh("id -u ana").stdout for r in (old, new)]
    assert uids[0] == uids[1], uids
    res = new.sh(f"cp -a /carried/ana/. {USER_HOME}/", binds=[(carried, "/carried")])
    assert res.returncode == 0, res.stdout + res.stderr
    return new


def assert_mended(root):
    """The environment is there without a pip; the next start mends it and
    hands over, and the one after hands over at once."""
    res = root.sh(f"test -L {VENV_PYTHON} && {HAS_NO_PIP}", user=True)
    assert res.returncode == 0, res.stdout + res.stderr
    assert_provisioned_then_handed_over(root.sh(START, user=True))
    assert_handed_over_at_once(root.sh(START, user=True))


def test_environment_of_debian_12_started_on_debian_13(tmp_path):
    old = with_tarball("bookworm", tmp_path / "bookworm")
    assert_provisioned_then_handed_over(old.sh(START, user=True))
    new = same_home(old, "trixie", tmp_path / "trixie")
    # Python 3.13 finds nothing in its own lib/python3.13 of the environment.
    res = new.sh(f"ls {VENV}/lib", user=True)
    assert res.stdout.split() == ["python3.11"], res.stdout + res.stderr
    assert_mended(new)
    # Nothing of the old version's was removed.
    res = new.sh(f"ls {VENV}/lib; test -f {VENV}/lib/python3.11/site-packages/faster_whisper.py",
                 user=True)
    assert (res.returncode, res.stdout.split()) == (0, ["python3.11", "python3.13"]), res.stderr


@pytest.mark.parametrize("suite", SUITES)
def test_environment_whose_creation_ended_before_pip(suite, tmp_path):
    root = with_tarball(suite, tmp_path)
    # What a creation killed before ensurepip leaves: the interpreter and no pip.
    res = root.sh(f"python3 -m venv {VENV}"
                  f" && rm -r {VENV}/bin/pip* {VENV}/lib/python3.*/site-packages/pip*", user=True)
    assert res.returncode == 0, res.stdout + res.stderr
    assert_mended(root)


@pytest.mark.parametrize("suite", SUITES)
def test_first_start_without_python3_venv_then_with_it(suite, tmp_path):
    without = with_tarball(suite, tmp_path / "without")
    res = without.sh("dpkg --purge python3-venv $(dpkg-query -W -f '${Package}\\n' 'python3.*-venv')")
    assert res.returncode == 0, res.stdout + res.stderr
    first = without.sh(START, user=True)
    assert first.returncode == 73, first.stdout + first.stderr
    # The venv module's own advice, then the launcher's one line.
    assert "python3-venv" in first.stdout + first.stderr
    last = first.stderr.splitlines()[-1]
    assert last.startswith("marenlode: ") and f'"-m" "venv" "{VENV}"' in last, last
    # The user installs python3-venv: the same home on the root that has it.
    assert_mended(same_home(without, suite, tmp_path / "with"))
