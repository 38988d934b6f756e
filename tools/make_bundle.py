#!/usr/bin/env python3
"""Build app_bundle.zip from an application directory, with the standard library only.

Every file under SOURCE goes into the archive under its path relative to
SOURCE ("main.py", "wheels/x.whl": no "./" and no directory members),
compressed with deflate, in sorted order, with a fixed timestamp and the
mode 0644 or 0755, so the same tree always gives the same bytes. With
--wheel DIR NAME VERSION, the top-level modules and packages in SOURCE/DIR
are packed into a pure-Python wheel that the archive carries as
wheels/<wheel file>; DIR itself is left out of the archive, so nothing in it
is importable from the unpacked application directory. The launcher's stamp
(.extracted_v100_2 at the top, as an unpacked directory holds it) is left
out: the launcher writes it once a tree is complete.
"""
import argparse
import base64
import hashlib
import io
import os
import pathlib
import re
import sys
import zipfile

# The earliest time a zip entry can hold; used for every member.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)
SKIPPED_DIRS = {"__pycache__"}
# The launcher's stamp in an unpacked application directory: the launcher
# writes it itself once a tree is complete, and skips a member at its place.
STAMP = ".extracted_v100_2"


def _files(root):
    """Relative POSIX paths of the regular files under root, sorted."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_DIRS)
        for name in filenames:
            if name.endswith(".pyc"):
                continue
            path = pathlib.Path(dirpath, name)
            found.append(path.relative_to(root).as_posix())
    return sorted(found)


def _add(archive, name, data, mode=0o644):
    info = zipfile.ZipInfo(name, FIXED_TIME)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = (0o100000 | mode) << 16
    info.create_system = 3  # Unix, so the mode bits above mean something
    archive.writestr(info, data)


def wheel_filename(name, version):
    return "%s-%s-py3-none-any.whl" % (re.sub(r"[-_.]+", "_", name), version)


def wheel_bytes(name, version, modules, summary="Stand-in modules"):
    """A py3-none-any wheel holding modules ({relative path: bytes}) at the top level."""
    dist = "%s-%s.dist-info" % (re.sub(r"[-_.]+", "_", name), version)
    files = dict(sorted(modules.items()))
    files[dist + "/METADATA"] = (
        "Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\n" % (name, version, summary)
    ).encode()
    files[dist + "/WHEEL"] = (
        b"Wheel-Version: 1.0\nGenerator: make_bundle\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
    files[dist + "/top_level.txt"] = "".join(
        sorted({p.split("/")[0].removesuffix(".py") + "\n" for p in modules})).encode()
    record = []
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d\n" % (path, digest, len(data)))
    record.append(dist + "/RECORD,,\n")
    files[dist + "/RECORD"] = "".join(record).encode()
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for path, data in files.items():
            _add(archive, path, data)
    return out.getvalue()


def write_wheel(dest_dir, name, version, modules, summary="Stand-in modules"):
    """Write the wheel of wheel_bytes into dest_dir; returns its path."""
    dest = pathlib.Path(dest_dir)
    dest.mkdir(parents=True, exist_ok=True)
    path = dest / wheel_filename(name, version)
    path.write_bytes(wheel_bytes(name, version, modules, summary))
    return path


def build(source, output, wheel=None):
    source = pathlib.Path(source)
    members = {}
    excluded = None
    if wheel:
        wheel_dir, name, version = wheel
        excluded = pathlib.Path(wheel_dir).as_posix().strip("/") + "/"
        modules = {p: (source / wheel_dir / p).read_bytes() for p in _files(source / wheel_dir)}
        if not modules:
            sys.exit("make_bundle: %s holds no modules" % (source / wheel_dir))
        members["wheels/" + wheel_filename(name, version)] = (
            wheel_bytes(name, version, modules), 0o644)
    for rel in _files(source):
        if (excluded and rel.startswith(excluded)) or rel == STAMP:
            continue
        path = source / rel
        # As git records it: executable or not. The bits themselves follow the
        # umask of whoever checked the tree out.
        executable = path.stat().st_mode & 0o111
        members[rel] = (path.read_bytes(), 0o755 if executable else 0o644)
    output = pathlib.Path(output)
    partial = output.with_name(output.name + ".partial")
    with zipfile.ZipFile(partial, "w") as archive:
        for name in sorted(members):
            data, mode = members[name]
            _add(archive, name, data, mode)
    os.replace(partial, output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", help="the application directory")
    parser.add_argument("output", help="the archive to write")
    parser.add_argument("--wheel", nargs=3, metavar=("DIR", "NAME", "VERSION"),
                        help="pack SOURCE/DIR into wheels/NAME-VERSION-py3-none-any.whl")
    args = parser.parse_args()
    build(args.source, args.output, args.wheel)


if __name__ == "__main__":
    main()
