"""Archives for the bundle, from every writer the tests use.

  py_zip, infozip, sevenzip, bsdtar   Python's zipfile (methods 0, 8, 12, 14),
      Info-ZIP zip, 7-Zip and libarchive's bsdtar, over a tree on disk
  Member, build, write_zip            a zip laid out byte by byte, so that a
      test can set what the tools will not: every field of a member's local
      header and of its central directory entry apart from the other, end
      records that lie, a name in code page 437 without bit 11, a wrong
      CRC-32, a method the launcher does not read, Unix mode bits such as a
      symbolic link, a name that keeps no component
  expected_tree                       what unpacking an archive must give, as
      Python's zipfile reads it
  write_bundle                        a bundle of seeded files and its manifest
  CORPUS                              real-world archives from other projects'
      test suites, each folder with its project's licence
      (tests/corpus/zip/README.md)
"""
import bz2
import hashlib
import io
import pathlib
import random
import struct
import subprocess
import zipfile
import zlib

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "corpus" / "zip"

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


# --- the archivers -------------------------------------------------------------

def py_zip(path, files=APP, method=zipfile.ZIP_DEFLATED):
    """Python's zipfile; method is one of ZIP_STORED, ZIP_DEFLATED, ZIP_BZIP2, ZIP_LZMA."""
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data in files.items():
            z.writestr(name, data)
    return pathlib.Path(path)


def infozip(path, src, *opts, names=(".",), extra_fields=False):
    """Info-ZIP zip run in src on names (recursively), with its extra fields
    (Unix ids, times) or without them (-X)."""
    path = pathlib.Path(path).absolute()
    subprocess.run(["zip", "-q", "-r", *([] if extra_fields else ["-X"]), *opts, str(path),
                    *names], cwd=src, check=True)
    return path


def sevenzip(path, src, *opts, names=(".",)):
    """7-Zip writing a zip archive, run in src on names; opts are its switches,
    such as the method: -mm=Copy, Deflate (the default), Deflate64, BZip2,
    LZMA, PPMd."""
    path = pathlib.Path(path).absolute()
    subprocess.run(["7z", "a", "-bd", "-bso0", "-tzip", *opts, str(path), *names], cwd=src,
                   check=True, stdout=subprocess.DEVNULL)
    return path


def bsdtar(path, src, *opts, names=(".",)):
    """libarchive's bsdtar writing a zip archive (deflate unless opts say
    otherwise); it streams, so every file member has a data descriptor."""
    path = pathlib.Path(path).absolute()
    subprocess.run(["bsdtar", "--format", "zip", *opts, "-cf", str(path), *names], cwd=src,
                   check=True)
    return path


# --- byte by byte ----------------------------------------------------------------

STORED, DEFLATED, BZIP2, LZMA = 0, 8, 12, 14
ZSTD = 93  # a method the launcher does not read
UNIX = 3 << 8 | 20  # "version made by": Unix, zip 2.0

# Unix file kinds as an archive records them in the upper half of the
# external attributes.
S_IFREG, S_IFDIR, S_IFLNK = 0o100000, 0o040000, 0o120000
S_IFCHR, S_IFBLK, S_IFIFO, S_IFSOCK = 0o020000, 0o060000, 0o010000, 0o140000

FLAG_ENCRYPTED = 0x0001
FLAG_DESCRIPTOR = 0x0008
FLAG_UTF8 = 0x0800

U32 = 0xFFFFFFFF
U16 = 0xFFFF
DOS_TIME = (0, 0x21)  # (time, date): midnight, 1 January 1980


def compress(method, data):
    """The member data as the archive stores it for method."""
    if method == STORED:
        return data
    if method == DEFLATED:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == BZIP2:
        return bz2.compress(data)
    if method == LZMA:
        c = zipfile.LZMACompressor()
        return c.compress(data) + c.flush()
    if method == ZSTD:
        return subprocess.run(["zstd", "-q", "-c"], input=data, check=True,
                              capture_output=True).stdout
    raise ValueError(f"no compressor for method {method}")


class Member:
    """One member of a zip laid out byte by byte (build()). name is str
    (written in UTF-8, marked so when it is not ASCII) or bytes; mode is a Unix
    st_mode for the external attributes (by default a regular file or, for a
    name ending in "/", a directory). `raw` replaces the stored data (for methods that this module
    cannot compress, or for damaged data); `crc`, `csize` and `usize` replace the
    recorded values; `local` holds fields whose local-header value differs from
    the central directory's (keys: name, method, flags, time (a DOS time and
    date), crc, csize, usize, signature, extra)."""

    def __init__(self, name, data=b"", method=STORED, *, mode=None, flags=0,
                 raw=None, crc=None, csize=None, usize=None, zip64=False,
                 local=None, descriptor=False, extra=b"", made_by=UNIX,
                 external=None, offset_of=None, offset=None):
        if isinstance(name, str):
            if not name.isascii():
                flags |= FLAG_UTF8
            name = name.encode("utf-8")
        self.name = name
        self.data = data if isinstance(data, bytes) else data.encode()
        self.method = method
        self.flags = flags | (FLAG_DESCRIPTOR if descriptor else 0)
        self.stored = compress(method, self.data) if raw is None else raw
        self.crc = zlib.crc32(self.data) if crc is None else crc
        self.csize = len(self.stored) if csize is None else csize
        self.usize = len(self.data) if usize is None else usize
        self.zip64 = zip64
        self.local = local or {}
        self.extra = extra
        self.made_by = made_by
        if external is None:
            if mode is None:
                mode = (S_IFDIR | 0o755) if name.endswith(b"/") else (S_IFREG | 0o644)
            external = mode << 16
        self.external = external
        self.offset_of = offset_of  # central entry points at another member's header
        self.offset = offset        # central entry points at this absolute offset


def local_header(m):
    """A member's local header (name and extra field included)."""
    g = lambda key, default: m.local.get(key, default)
    name = g("name", m.name)
    crc, csize, usize = g("crc", m.crc), g("csize", m.csize), g("usize", m.usize)
    extra = g("extra", m.extra)
    if m.zip64:
        extra = struct.pack("<HHQQ", 1, 16, usize, csize) + extra
        csize = usize = U32
    if m.flags & FLAG_DESCRIPTOR and "crc" not in m.local:
        crc = csize = usize = 0
    head = struct.pack("<IHHHHHIIIHH", g("signature", 0x04034B50), 45 if m.zip64 else 20,
                       g("flags", m.flags), g("method", m.method), *g("time", DOS_TIME),
                       crc, csize, usize, len(name), len(extra))
    return head + name + extra


def descriptor(m):
    if not m.flags & FLAG_DESCRIPTOR:
        return b""
    if m.zip64:
        return struct.pack("<IIQQ", 0x08074B50, m.crc, m.csize, m.usize)
    return struct.pack("<IIII", 0x08074B50, m.crc, m.csize, m.usize)


def central_entry(m, offset):
    """A member's central directory entry, pointing at offset."""
    csize, usize, off, extra64 = m.csize, m.usize, offset, b""
    if m.zip64:
        extra64 = struct.pack("<HHQQQ", 1, 24, usize, csize, offset)
        csize = usize = off = U32
    extra = extra64 + m.extra
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, m.made_by, 45 if m.zip64 else 20,
                       m.flags, m.method, *DOS_TIME, m.crc, csize, usize,
                       len(m.name), len(extra), 0, 0, 0, m.external, off) + m.name + extra


def build(members, *, prefix=b"", adjust=True, trailing=b"", comment=b"",
          between=b"", zip64_end=None, count=None, cd_offset=None, cd_size=None,
          comment_length=None, order=None):
    """The archive's bytes.

    prefix: bytes before the first local header (a self-extractor stub);
    adjust: offsets count from the start of the file (True, as `zip -A`
    leaves them) or from the start of the archive proper (False, as `cat`
    leaves them). between: bytes between the last member and the central
    directory. zip64_end: write the zip64 end records (None: only for more
    than 65,535 entries, so that exactly 65,535 fit the classic end record).
    count, cd_offset, cd_size, comment_length: lie in the end record.
    order: the members' indices in the order of their central entries (by
    default that of their records; offset_of counts in the records' order)."""
    out = bytearray(prefix)
    base = len(prefix) if adjust else 0
    offsets = []
    for m in members:
        offsets.append(len(out) - len(prefix) + base)
        out += local_header(m) + m.stored + descriptor(m)
    out += between
    cd_start = len(out) - len(prefix) + base
    central = bytearray()
    for i in range(len(members)) if order is None else order:
        m = members[i]
        if m.offset is not None:
            off = m.offset
        elif m.offset_of is not None:
            off = offsets[m.offset_of]
        else:
            off = offsets[i]
        central += central_entry(m, off)
    out += central
    n = len(members) if count is None else count
    size = len(central) if cd_size is None else cd_size
    start = cd_start if cd_offset is None else cd_offset
    if zip64_end or (zip64_end is None and n > U16):
        z64_at = len(out) - len(prefix) + base
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, UNIX, 45, 0, 0, n, n, size, start)
        out += struct.pack("<IIQI", 0x07064B50, 0, z64_at, 1)
        n16, size32, start32 = min(n, U16), min(size, U32), min(start, U32)
        if zip64_end:
            n16, size32, start32 = U16, U32, U32
    else:
        n16, size32, start32 = n, size, start
    clen = len(comment) if comment_length is None else comment_length
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n16, n16, size32, start32, clen)
    out += comment + trailing
    return bytes(out)


def aes_extra(method):
    """The WinZip AES extra field of a member whose real method is method."""
    return struct.pack("<HHH2sBH", 0x9901, 7, 2, b"AE", 3, method)


def small_archive():
    """Three members of three kinds: a directory, a stored and a deflated file."""
    return build([
        Member("pkg/"),
        Member("main.py", "print('app')\n"),
        Member("pkg/mod.py", "x = 1\n" * 20, DEFLATED),
    ])


def zeros_deflated(size, chunk=16 << 20):
    """A raw deflate stream of `size` zero bytes and its CRC-32, made without
    compressing `size` bytes: after a full flush the compressor starts afresh,
    so every middle chunk compresses to the same bytes."""
    assert size % chunk == 0 and size >= 3 * chunk
    zero = bytes(chunk)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    first = c.compress(zero) + c.flush(zlib.Z_FULL_FLUSH)
    middle = c.compress(zero) + c.flush(zlib.Z_FULL_FLUSH)
    last = c.compress(zero) + c.flush(zlib.Z_FINISH)
    n = size // chunk
    crc = 0
    for _ in range(n):
        crc = zlib.crc32(zero, crc)
    return first + middle * (n - 2) + last, crc


def write_zip(path, members, **layout):
    """Write build(members, **layout) at path; returns the path."""
    path = pathlib.Path(path)
    path.write_bytes(build(members, **layout))
    return path


# --- what unpacking must give ------------------------------------------------------

def landing(name):
    """Where a member name lands under the application directory: split at
    "/", empty, "." and ".." components dropped."""
    return "/".join(c for c in name.split("/") if c not in ("", ".", ".."))


def expected_tree(archive):
    """The tree (support.trees.read_tree's form) that unpacking archive (a
    path, or the bytes) must give, as Python's zipfile reads it: names
    decoded by the UTF-8 flag, landing() where they land, the later of two
    members at one place. None when a member must fail there: a file that
    keeps no component, or a file and a directory at one place."""
    if isinstance(archive, bytes):
        archive = io.BytesIO(archive)
    tree = {}
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            path = landing(info.filename)
            parts = path.split("/") if path else []
            is_dir = info.filename.endswith("/")
            for i in range(1, len(parts) + is_dir):
                d = "/".join(parts[:i])
                if tree.get(d, None) is not None:
                    return None
                tree[d] = None
            if is_dir:
                continue
            if not path or (path in tree and tree[path] is None):
                return None
            tree[path] = z.read(info)
    return tree


def write_bundle(path, files, seed):
    """A bundle of main.py, requirements.txt and `files` seeded data files
    (with a directory member now and then), written by Python's zipfile;
    returns the manifest {path: sha256} of all the files."""
    rng = random.Random(seed)
    manifest = {}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in (("main.py", b"print('app')\n"), ("requirements.txt", b"marenlode-app\n")):
            z.writestr(name, data)
            manifest[name] = hashlib.sha256(data).hexdigest()
        for i in range(files):
            name = f"pkg{i % 31}/sub{i % 7}/m{i}.dat"
            half = rng.randbytes(rng.choice([0, 8, 200, 3000, 20000]))
            data = half + half
            z.writestr(name, data)
            manifest[name] = hashlib.sha256(data).hexdigest()
            if i % 97 == 0:
                z.writestr(f"pkg{i % 31}/empty{i}/", b"")
    return manifest
