"""Shared fixtures and hooks for the black-box tests; what they share
otherwise is in tests/support."""
import shutil

import pytest

from support.display import xvfb
from support.launcher import LAUNCHER, Scratch


@pytest.fixture
def scratch(tmp_path):
    """A scratch tree with its own HOME, XDG_DATA_HOME, TMPDIR and PATH, and
    a private copy of the launcher (support.launcher.Scratch)."""
    if not LAUNCHER:
        pytest.fail("MARENLODE_BIN must name the built launcher")
    return Scratch(tmp_path)


@pytest.fixture(scope="module")
def display():
    """An Xvfb display for the real zenity (support.display)."""
    with xvfb() as name:
        yield name


def pytest_sessionfinish(session, exitstatus):
    """A passing file's scratch tree goes with it: the unpacking tests leave
    gigabytes, and the suite runs more than once on one disk (optimised,
    sanitised, inside the fresh-machine root). A failing file keeps its tree
    to be looked at."""
    basetemp = session.config.getoption("basetemp")
    if exitstatus == 0 and basetemp:
        shutil.rmtree(basetemp, ignore_errors=True)
