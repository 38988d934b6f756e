"""Builders for damaged and hostile zip archives.

Python's zipfile writes only well-formed archives, so this module lays the
records out byte by byte: every field of a member's local header and of its
central directory entry can be set apart from the other, and the end records
can lie about where the central directory is or how many entries it holds.
Archives made by the real tools (Info-ZIP zip, 7-Zip) come from `tool_zip`.
"""
import bz2
import os
import pathlib
import struct
import subprocess
import zipfile
import zlib

STORED, DEFLATED, BZIP2, LZMA = 0, 8, 12, 14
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
    raise ValueError(f"no compressor for method {method}")


class Member:
    """One member. `raw` replaces the stored data (for methods that this module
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


def _local_header(m):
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


def _descriptor(m):
    if not m.flags & FLAG_DESCRIPTOR:
        return b""
    if m.zip64:
        return struct.pack("<IIQQ", 0x08074B50, m.crc, m.csize, m.usize)
    return struct.pack("<IIII", 0x08074B50, m.crc, m.csize, m.usize)


def _central_entry(m, offset):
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
          comment_length=None):
    """The archive's bytes.

    prefix: bytes before the first local header (a self-extractor stub);
    adjust: offsets count from the start of the file (True, as `zip -A`
    leaves them) or from the start of the archive proper (False, as `cat`
    leaves them). between: bytes between the last member and the central
    directory. zip64_end: write the zip64 end records (None: only for more
    than 65,535 entries, so that exactly 65,535 fit the classic end record).
    count, cd_offset, cd_size, comment_length: lie in the end record."""
    out = bytearray(prefix)
    base = len(prefix) if adjust else 0
    offsets = []
    for m in members:
        offsets.append(len(out) - len(prefix) + base)
        out += _local_header(m) + m.stored + _descriptor(m)
    out += between
    cd_start = len(out) - len(prefix) + base
    central = bytearray()
    for i, m in enumerate(members):
        if m.offset is not None:
            off = m.offset
        elif m.offset_of is not None:
            off = offsets[m.offset_of]
        else:
            off = offsets[i]
        central += _central_entry(m, off)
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


def tool_zip(workdir, files, tool, *args):
    """An archive made by a real tool from files ({name: bytes, ("exec", bytes)
    for an executable file, or ("link", target)}), in workdir. tool: "zip"
    (Info-ZIP) or "7z"."""
    workdir = pathlib.Path(workdir)
    src = workdir / "src"
    src.mkdir(parents=True)
    for name, data in files.items():
        p = src / name
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(data, tuple) and data[0] == "link":
            os.symlink(data[1], p)
        elif isinstance(data, tuple):
            p.write_bytes(data[1])
            p.chmod(0o755)
        else:
            p.write_bytes(data)
    out = workdir / "out.zip"
    if tool == "zip":
        cmd = ["zip", "-q", "-r", *args, str(out), *files]
    else:
        cmd = ["7z", "a", "-bd", "-bso0", "-tzip", *args, str(out), *files]
    subprocess.run(cmd, cwd=src, check=True)
    return out.read_bytes()
