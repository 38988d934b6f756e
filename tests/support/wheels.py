"""Offline wheels and bundles for the provisioning tests.

The stand-in wheel provides the four top-level modules that the import probe
asks for, so that a real `pip install --no-index` makes an environment pass
the probe. It is written by the same standard-library wheel writer that packs
the example application (tools/make_bundle.py).
"""
import pathlib
import sys
import zipfile

from support.stand_ins import MODULES, PROBE

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import make_bundle  # noqa: E402

DIST = "marenlode-test-deps"
VERSION = "1.0.0"

# The application of the test bundles: one JSON line per run with what it got.
MAIN_PY = "import json, os, sys\n" + PROBE + r'''
print(json.dumps({"executable": sys.executable, "argv": sys.argv, "prefix": sys.prefix,
                  "ld": os.environ.get("LD_LIBRARY_PATH"), "av": av.__file__}))
'''


def stand_in_wheel(dest_dir, name=DIST, version=VERSION):
    """Write the stand-in wheel into dest_dir; returns its path."""
    modules = {m + ".py": ("STAND_IN = True\nNAME = %r\n" % m).encode() for m in MODULES}
    return make_bundle.write_wheel(dest_dir, name, version, modules)


def requirements(wheel_dir, name=DIST):
    """A requirements.txt that installs name from wheel_dir and nothing else."""
    return "--no-index\n--find-links %s\n%s\n" % (wheel_dir, name)


def bundle_with_wheel(scratch, wheel_dir, main_py=MAIN_PY):
    """app_bundle.zip beside the scratch launcher whose requirements name the wheel."""
    return scratch.bundle({"main.py": main_py, "requirements.txt": requirements(wheel_dir)},
                          compression=zipfile.ZIP_DEFLATED)
