"""Archive builders and launcher-outcome checks shared by the black-box tests.

Archives come from five makers: Python's zipfile (methods 0, 8, 12, 14),
Info-ZIP `zip`, 7-Zip `7z`, libarchive's `bsdtar`, and `crafted`, which writes the bytes of a zip
file itself so that a test can set what the tools will not: a name in code
page 437 without bit 11, a wrong CRC-32, method 93, Unix mode bits such as a
symbolic link, or a name that keeps no component.
"""
import os
import pathlib
import shutil
import struct
import subprocess
import zipfile
import zlib

# Real-world archives from other projects' test suites, each folder with its
# project's licence (tests/corpus/zip/README.md).
CORPUS = pathlib.Path(__file__).resolve().parent / "corpus" / "zip"
STAMP = ".extracted_v100_2"
NOBODY = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

# A small application tree: the two members the launcher relies on, a
# package, a compressible text and an incompressible binary asset.
APP = {
    "main.py": b"print('app')\n",
    "requirements.txt": b"",
    "marenlode_app/__init__.py": b"",
    "marenlode_app/ui/window.py": b"# window\n" * 400,
    "assets/fonts/LICENSE.txt": b"Lorem ipsum dolor sit amet. " * 2000,
    "assets/icons/app.png": bytes((i * 131 + 7) % 251 for i in range(65536)),
}


# --- trees on disk -----------------------------------------------------------

def write_tree(root, files):
    """Write {relative path: bytes} under root; returns root."""
    root = pathlib.Path(root)
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    return root


def read_tree(root, skip=(STAMP,)):
    """{relative path: bytes for a regular file, None for a directory} under root.

    Anything else (a symbolic link, a fifo) is recorded as the string "other",
    so that a comparison with an expected tree fails on it."""
    root = pathlib.Path(root)
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = pathlib.Path(dirpath, name)
            rel = str(p.relative_to(root))
            if rel in skip:
                continue
            if p.is_symlink():
                tree[rel] = "other"
            elif p.is_dir():
                tree[rel] = None
            elif p.is_file():
                tree[rel] = p.read_bytes()
            else:
                tree[rel] = "other"
    return tree


def landing(name):
    """Where a member name lands under the application directory: split at
    "/", empty, "." and ".." components dropped."""
    return "/".join(c for c in name.split("/") if c not in ("", ".", ".."))


def expected_tree(zip_path):
    """The tree that unpacking zip_path must give, read with Python's zipfile
    (which decodes a name as UTF-8 with bit 11 and as code page 437 without)."""
    tree = {}
    with zipfile.ZipFile(zip_path) as z:
        for info in z.infolist():
            rel = landing(info.filename)
            parts = rel.split("/")
            for i in range(1, len(parts)):
                tree.setdefault("/".join(parts[:i]), None)
            if info.filename.endswith("/"):
                if rel:
                    tree.setdefault(rel, None)
            else:
                tree[rel] = z.read(info)
    return tree


# --- makers ------------------------------------------------------------------

def py_zip(path, files=APP, method=zipfile.ZIP_DEFLATED):
    """Python's zipfile; method is one of ZIP_STORED, ZIP_DEFLATED, ZIP_BZIP2, ZIP_LZMA."""
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return pathlib.Path(path)


def infozip(path, src, *opts, names=(".",)):
    """Info-ZIP zip run in src on names (recursively, no extra fields)."""
    path = pathlib.Path(path).absolute()
    subprocess.run(["zip", "-q", "-r", "-X", *opts, str(path), *names], cwd=src, check=True)
    return path


def sevenzip(path, src, method="Deflate", names=(".",)):
    """7-Zip writing a zip archive with the given -mm method (Copy, Deflate,
    Deflate64, BZip2, LZMA)."""
    path = pathlib.Path(path).absolute()
    subprocess.run(["7z", "a", "-tzip", f"-mm={method}", str(path), *names], cwd=src,
                   check=True, stdout=subprocess.DEVNULL)
    return path


def bsdtar(path, src, *opts, names=(".",)):
    """libarchive's bsdtar writing a zip archive (deflate unless opts say
    otherwise); it streams, so every file member has a data descriptor."""
    path = pathlib.Path(path).absolute()
    subprocess.run(["bsdtar", "--format", "zip", *opts, "-cf", str(path), *names], cwd=src,
                   check=True)
    return path


def member(name, data=b"", method=0, flags=0, mode=None, crc=None, payload=None):
    """One member for crafted(). name is bytes (or str, written in UTF-8);
    mode is a Unix st_mode put in the external attributes (made by Unix);
    crc overrides the recorded CRC-32; payload overrides the compressed bytes."""
    if isinstance(name, str):
        name = name.encode()
    if payload is None:
        if method == 0:
            payload = data
        elif method == 8:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            payload = c.compress(data) + c.flush()
        elif method == 93:
            payload = subprocess.run(["zstd", "-q", "-c"], input=data, check=True,
                                     capture_output=True).stdout
        else:
            raise ValueError(f"no payload for method {method}")
    return dict(name=name, data=data, method=method, flags=flags, mode=mode,
                crc=zlib.crc32(data) if crc is None else crc, payload=payload)


def crafted(path, members):
    """Write a zip archive byte by byte: local headers with the data, then the
    central directory in the same order, then the end record."""
    out = bytearray()
    central = bytearray()
    dos_time, dos_date = 0, (2024 - 1980) << 9 | 1 << 5 | 1
    for m in members:
        offset = len(out)
        made_by = (3 << 8 | 30) if m["mode"] is not None else 20
        ext_attr = (m["mode"] << 16) if m["mode"] is not None else 0
        fields = (20, m["flags"], m["method"], dos_time, dos_date, m["crc"],
                  len(m["payload"]), len(m["data"]), len(m["name"]))
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, *fields, 0) + m["name"] + m["payload"]
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, *fields,
                               0, 0, 0, 0, ext_attr, offset) + m["name"]
    cd_offset = len(out)
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members),
                       len(central), cd_offset, 0)
    pathlib.Path(path).write_bytes(bytes(out))
    return pathlib.Path(path)


# --- outcomes ----------------------------------------------------------------

def handed_over(r, status=0):
    """The launcher became the application: its status, and nothing of its own
    on the standard streams."""
    assert r.returncode == status, (r.returncode, r.stderr)
    assert r.stdout == b"" and r.stderr == b"", (r.stdout, r.stderr)


def failed(r, status, *needles):
    """The launcher ended with one "marenlode: ..." line on stderr that holds
    every needle (str), nothing on stdout, and the given exit status."""
    err = r.stderr.decode("utf-8", "replace")
    assert r.returncode == status, (r.returncode, err)
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("marenlode: "), err
    for needle in needles:
        assert needle in lines[0], (needle, lines[0])
    assert r.stdout == b""
    return lines[0]


def open_to_others(path):
    """Let an unprivileged user reach path: add search permission to it and to
    every directory above it (pytest's base directory is 0700)."""
    p = pathlib.Path(path).absolute()
    for d in [p, *p.parents]:
        mode = d.stat().st_mode
        os.chmod(d, mode | 0o111)
