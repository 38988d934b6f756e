"""Example application: shows what the launcher handed over to it.

It prints the interpreter it runs in, its arguments, the library search path
it received and whether each package the real application needs imports.
The exit status is 0 when all of them import, 1 otherwise.
"""
import importlib
import os
import sys

PACKAGES = ("PySide6", "faster_whisper", "av", "ctranslate2")


def main():
    print("Marenlode example application")
    print("sys.executable: %s" % sys.executable)
    print("sys.argv: %r" % (sys.argv,))
    if "LD_LIBRARY_PATH" in os.environ:
        print("LD_LIBRARY_PATH: set to %r" % os.environ.get("LD_LIBRARY_PATH"))
    else:
        print("LD_LIBRARY_PATH: not set")
    missing = 0
    for name in PACKAGES:
        try:
            module = importlib.import_module(name)
        except Exception as exc:  # any failure to import is what we report
            missing += 1
            print("%s: not importable (%s: %s)" % (name, type(exc).__name__, exc))
            continue
        kind = "stand-in" if getattr(module, "STAND_IN", False) else "version %s" % getattr(
            module, "__version__", "unknown")
        print("%s: imports (%s) from %s" % (name, kind, getattr(module, "__file__", "?")))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
