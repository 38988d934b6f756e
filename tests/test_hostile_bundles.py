"""Damaged and hostile bundles.

Each bundle either unpacks exactly as the naming rules give, or the launcher
ends with one message and exit status 71 and no stamp file. In no case does
it crash, hang, make a symbolic link or special file, apply the archive's
permission bits, or write anything outside the application directory: every
run happens in a scratch tree whose every entry outside app_v100 is compared
before and after, and the places a naive extractor would write to outside
that tree are checked too.
"""
import io
import lzma
import os
import pathlib
import random
import resource
import shutil
import signal
import stat
import subprocess
import zipfile
import zlib

import pytest

from support.archives import (BZIP2, CORPUS, DEFLATED, LZMA, Member as M, build, compress,
                              expected_tree, infozip, landing, small_archive, zeros_deflated)
from support.hostile import BIG, CASES, EITHER, ESCAPE, FAIL, OK
from support.launcher import WRAPPER, handed_over, sanitized
from support.layout import STAMP
from support.stand_ins import program
from support.trees import read_tree, write_tree

UMASK = 0o027
FILE_MODE, DIR_MODE = 0o666 & ~UMASK, 0o777 & ~UMASK
FUZZ_FIXTURES = pathlib.Path(__file__).parent / "fixtures" / "fuzz"


# -- running the launcher over one bundle -------------------------------------

def snapshot(root, skip):
    """Every entry under root except those under a path in skip: its kind and
    mode, and for files size and mtime (any write changes them)."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = pathlib.Path(dirpath) / name
            if any(p == s or s in p.parents for s in skip):
                continue
            st = p.lstat()
            if stat.S_ISLNK(st.st_mode):
                entries[p] = ("link", os.readlink(p))
            elif stat.S_ISDIR(st.st_mode):
                entries[p] = ("dir", st.st_mode)
            else:
                entries[p] = ("file", st.st_mode, st.st_size, st.st_mtime_ns)
    return entries


def with_parents(files):
    """files ({path: bytes, "dir/": None}) together with every parent
    directory, as read_tree gives a tree (directories without their "/")."""
    out = {}
    for path, data in files.items():
        parts = path.rstrip("/").split("/")
        for i in range(1, len(parts)):
            out["/".join(parts[:i])] = None
        out[path.rstrip("/")] = data
    return out


class Unpack:
    """One start of the launcher over a bundle, with what it left."""

    def __init__(self, scratch, archive, timeout=120, **kw):
        self.scratch = scratch
        if scratch.data_root.exists():
            shutil.rmtree(scratch.data_root)
        scratch.bundle_path.write_bytes(archive)
        outside = scratch.root / "outside"
        outside.mkdir(exist_ok=True)
        (outside / "target").write_text("untouched\n")
        self.log = scratch.root / "calls.jsonl"
        if self.log.exists():
            self.log.unlink()
        scratch.stand_in(scratch.bin / "python3", log=self.log)
        skip = {scratch.app_dir, self.log}
        before = snapshot(scratch.root, skip)
        already = {p for p in escape_targets(scratch) if p.exists()}
        self.proc = scratch.run(timeout=timeout, umask=UMASK, **kw)
        after = snapshot(scratch.root, skip)
        after.pop(scratch.data_root, None)  # made by this start
        self.changed = sorted(str(p) for p in set(before) | set(after)
                              if before.get(p) != after.get(p))
        self.escaped = sorted(str(p) for p in set(escape_targets(scratch)) - already
                              if p.exists())
        self.stderr = self.proc.stderr.decode("utf-8", "replace")
        self.stamp = scratch.app_dir / STAMP

    def check_clean(self):
        """Whatever the outcome: no crash, nothing written outside, and either a
        hand-over or one message with status 71."""
        assert self.proc.returncode in (0, 71), (self.proc.returncode, self.stderr)
        assert not self.changed, f"written outside app_v100: {self.changed}"
        assert not self.escaped, f"written outside the scratch tree: {self.escaped}"
        # The stamp's place as a file system that folds names sees it.
        spelled = [n for n in os.listdir(self.scratch.app_dir) if n != STAMP and
                   n.rstrip(". ").translate(ASCII_LOWER) == STAMP] \
            if self.scratch.app_dir.is_dir() else []
        assert not spelled, f"written at the stamp's place: {spelled}"
        if self.proc.returncode == 0:
            assert self.stderr == "" and self.proc.stdout == b""
            assert self.stamp.read_bytes() == b"ok"
            calls = self.scratch.calls(self.log)
            assert calls and calls[-1]["argv"][1] == str(self.scratch.app_dir / "main.py")
        else:
            lines = self.stderr.splitlines()
            assert len(lines) == 1 and lines[0].startswith("marenlode: "), self.stderr
            assert not self.stamp.is_file()
            assert self.scratch.calls(self.log) == [], "an interpreter ran after a failed unpacking"

    def tree(self):
        """The application directory, the stamp left out; anything that is
        neither a regular file nor a directory fails the test, and so do
        permission bits (the stamp's too) other than the defaults under UMASK."""
        tree = read_tree(self.scratch.app_dir, skip=(), modes=(FILE_MODE, DIR_MODE))
        tree.pop(STAMP, None)
        return tree


ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def escape_targets(scratch):
    places = [pathlib.Path("/"), pathlib.Path("/tmp"), pathlib.Path("/etc"),
              *scratch.root.parents]
    return [p / ESCAPE for p in places]


def expect(result, outcome, files=None, kept=None):
    """outcome OK, FAIL or EITHER; files: the tree a correct extraction gives
    (a list: one of these trees); kept: for a failure, the members that stay
    from before it ({}: none may be written)."""
    result.check_clean()
    rc = result.proc.returncode
    if outcome == OK:
        assert rc == 0, f"expected a correct extraction, got: {result.stderr}"
    elif outcome == FAIL:
        assert rc == 71, "expected a failure, the bundle was unpacked"
    if rc == 0 and isinstance(files, list):  # ambiguous archives: one of these
        assert result.tree() in [with_parents(f) for f in files]
    elif rc == 0 and files is not None:
        assert result.tree() == with_parents(files)
    if rc == 71 and kept is not None:
        tree = result.tree()
        if not kept:  # refused before any member was written
            assert tree == {}
        for path, data in kept.items():
            assert tree.get(path) == data, f"{path} should stay from before the failure"


@pytest.mark.parametrize("make, outcome, files", [pytest.param(*c[1:4], id=c[0]) for c in CASES
                                                  if c[2] != FAIL])
def test_unpacks_by_the_rules(scratch, tmp_path_factory, make, outcome, files):
    archive = make(tmp_path_factory.mktemp("archive"))
    expect(Unpack(scratch, archive), outcome, files=files)


@pytest.mark.parametrize("make, kept", [pytest.param(c[1], c[3], id=c[0]) for c in CASES if c[2] == FAIL])
def test_fails_cleanly(scratch, tmp_path_factory, make, kept):
    archive = make(tmp_path_factory.mktemp("archive"))
    expect(Unpack(scratch, archive), FAIL, kept=kept)


def test_mixed_encrypted_member_fails_after_the_plain_one(scratch, tmp_path):
    src = write_tree(tmp_path / "src", {"plain.txt": b"plain\n", "secret.txt": b"secret\n"})
    out = tmp_path / "mixed.zip"
    infozip(out, src, names=["plain.txt"], extra_fields=True)
    infozip(out, src, "-P", "pw", names=["secret.txt"], extra_fields=True)
    expect(Unpack(scratch, out.read_bytes()), FAIL, kept={"plain.txt": b"plain\n"})


def test_truncation_at_every_offset(scratch):
    """Every proper prefix of a small archive is refused, none crashes."""
    whole = small_archive()
    wrong = []
    for n in range(len(whole)):
        r = Unpack(scratch, whole[:n], timeout=300)
        try:
            expect(r, FAIL)
        except AssertionError as e:
            wrong.append(f"{n}: {str(e).splitlines()[0]}")
    assert not wrong, f"{len(wrong)} of {len(whole)} truncations: " + "; ".join(wrong[:10])
    expect(Unpack(scratch, whole), OK, {"pkg/mod.py": b"x = 1\n" * 20, "main.py": b"print('app')\n"})


# -- many members, big members --------------------------------------------------

# (id, members, ZIP64 end records, the entry count in the classic end record
# when there are none)
MANY = [
    ("65535-classic-end-record", 65535, None, None),
    ("65536-zip64", 65536, None, None),
    ("70000-zip64", 70000, None, None),
    # Writers without ZIP64 records keep the count modulo 65,536.
    ("65536-count-wrapped-to-0", 65536, False, 0),
    ("65537-count-wrapped-to-1", 65537, False, 1),
]


@pytest.mark.parametrize("count, zip64_end, stored_count", [m[1:] for m in MANY], ids=[m[0] for m in MANY])
def test_many_members(scratch, count, zip64_end, stored_count):
    """Every member unpacks, main.py last of all: a reader that believed a
    wrapped count would stop after the first and hand over without it."""
    members = [M(f"d{i % 97}/f{i}", str(i)) for i in range(count - 1)] + [M("main.py", "print(1)\n")]
    archive = build(members, zip64_end=zip64_end, count=stored_count)
    r = Unpack(scratch, archive, timeout=300)
    expect(r, OK)
    found = sorted(p for p in scratch.app_dir.rglob("f*"))
    assert len(found) == count - 1
    for i in (0, 1, count // 2, count - 2):
        assert (scratch.app_dir / f"d{i % 97}" / f"f{i}").read_text() == str(i)
    assert (scratch.app_dir / "main.py").read_text() == "print(1)\n"


# Decompressing gigabytes under valgrind would take hours.
gigabytes = pytest.mark.skipif(bool(WRAPPER), reason="too slow behind MARENLODE_WRAPPER")


@pytest.fixture(scope="module")
def five_gib_of_zeros():
    return zeros_deflated(5 << 30)


@gigabytes
def test_member_of_several_gib(scratch, five_gib_of_zeros):
    """5 GiB of zeros deflated (about 1000:1): sizes and offsets beyond 32 bits."""
    stream, crc = five_gib_of_zeros
    size = 5 << 30
    archive = build([M("main.py", "x"), M("big.bin", raw=stream, method=DEFLATED, crc=crc,
                                          usize=size, zip64=True), M("after", "a")])
    try:
        r = Unpack(scratch, archive, timeout=600)
        expect(r, OK)
        big = scratch.app_dir / "big.bin"
        assert big.stat().st_size == size
        with big.open("rb") as f:
            for where in (0, size // 2, size - (1 << 20)):
                f.seek(where)
                assert f.read(1 << 20) == bytes(1 << 20)
        assert (scratch.app_dir / "after").read_bytes() == b"a"
    finally:
        shutil.rmtree(scratch.data_root, ignore_errors=True)


@gigabytes
def test_member_of_several_gib_with_wrong_crc(scratch, five_gib_of_zeros):
    stream, crc = five_gib_of_zeros
    archive = build([M("big.bin", raw=stream, method=DEFLATED, crc=crc ^ 0x80000000,
                       usize=5 << 30, zip64=True)])
    try:
        expect(Unpack(scratch, archive, timeout=600), FAIL)
    finally:
        shutil.rmtree(scratch.data_root, ignore_errors=True)


@gigabytes
def test_bzip2_at_a_very_high_ratio(scratch):
    data = bytes(256 << 20)
    archive = build([M("zeros", data, BZIP2)])
    assert len(archive) < len(data) // 10000
    try:
        r = Unpack(scratch, archive, timeout=300)
        expect(r, OK)
        assert (scratch.app_dir / "zeros").stat().st_size == len(data)
    finally:
        shutil.rmtree(scratch.data_root, ignore_errors=True)


XFSZ_BIT = 1 << (signal.SIGXFSZ - 1)
DISPOSITIONS = [signal.SIG_DFL, signal.SIG_IGN]


def file_size_limit(disposition):
    """ulimit -f of 1 MiB, with SIGXFSZ as a parent may leave it."""
    def limit():
        signal.signal(signal.SIGXFSZ, disposition)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
    return limit


@pytest.mark.parametrize("disposition", DISPOSITIONS, ids=["default", "ignored"])
def test_member_over_the_file_size_limit(scratch, disposition):
    """A member larger than the limit fails with the system's text (EFBIG)
    and the unpacking's status, whatever the parent left SIGXFSZ as: with
    its default action the signal would end the launcher without a word."""
    archive = build([M("keep", "k"), M("big", bytes(4 << 20), DEFLATED)])
    r = Unpack(scratch, archive, preexec_fn=file_size_limit(disposition))
    expect(r, FAIL, kept={"keep": b"k"})
    assert f'{scratch.app_dir / "big"}"' in r.stderr and "File too large" in r.stderr, r.stderr


# Python ignores SIGXFSZ as it starts, so a shell stands in for the
# interpreter here and records the signals ignored when it was started.
SIGIGN_RECORDER = """#!/bin/sh
while read -r key value; do
    [ "$key" = SigIgn: ] && echo "$1 $value" >> @LOG@
done < /proc/self/status
exit 0
"""


@pytest.mark.skipif(bool(WRAPPER), reason="valgrind does not pass an ignored signal on at execve")
@pytest.mark.parametrize("disposition", DISPOSITIONS, ids=["default", "ignored"])
def test_application_gets_sigxfsz_as_inherited(scratch, disposition):
    """A first start within the limit unpacks and hands over; the application
    gets SIGXFSZ as the launcher got it, not as the unpacking set it."""
    log = scratch.root / "sigign.txt"
    program(scratch.bin / "python3", SIGIGN_RECORDER, LOG=str(log))
    data = bytes(1 << 19)
    archive = build([M("main.py", "print(1)\n"), M("half", data, DEFLATED)])
    scratch.bundle_path.write_bytes(archive)
    handed_over(scratch.run(preexec_fn=file_size_limit(disposition)))
    assert (scratch.app_dir / "half").read_bytes() == data
    starts = dict(line.split() for line in log.read_text().splitlines())
    run = starts[str(scratch.app_dir / "main.py")]
    assert bool(int(run, 16) & XFSZ_BIT) == (disposition == signal.SIG_IGN), starts


def unpack_in_address_space(scratch, archive, limit):
    """One start over archive with an address space of limit bytes and a
    directory where the stamp goes, so that the start ends after the
    unpacking and no interpreter has to run in that space. Its message."""
    shutil.rmtree(scratch.data_root, ignore_errors=True)
    (scratch.app_dir / STAMP).mkdir(parents=True)
    scratch.bundle_path.write_bytes(archive)
    r = scratch.run(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    assert r.returncode == 71, (r.returncode, r.stderr)
    return r.stderr.decode("utf-8", "replace")


# (id, method, data): a member whose decoder needs some MiB of its own, the
# bzip2 block (3.6 MB for 900 kB blocks) or the LZMA dictionary (8 MiB).
CODEC_MEMORY = [
    ("bzip2", BZIP2, bytes(1 << 20)),
    ("lzma", LZMA, bytes(9 << 20)),
]


@pytest.mark.parametrize("method, data", [c[1:] for c in CODEC_MEMORY], ids=[c[0] for c in CODEC_MEMORY])
def test_codec_without_memory_is_not_damaged_data(scratch, method, data):
    """The smallest address space in which the same member stored unpacks,
    plus 1 MiB: the codec cannot get its memory, and the message says so
    instead of calling the sound member damaged; with room to spare it
    unpacks."""
    if WRAPPER or sanitized(scratch.launcher):
        pytest.skip("address-space limit does not apply under valgrind or sanitizers")
    stamp = str(scratch.app_dir / STAMP)
    stored = build([M("keep", "k"), M("x", data)])
    lo, hi = 1 << 20, 256 << 20  # fails, unpacks
    while hi - lo > 256 << 10:
        mid = (lo + hi) // 2
        if stamp in unpack_in_address_space(scratch, stored, mid):
            hi = mid
        else:
            lo = mid
    archive = build([M("keep", "k"), M("x", data, method)])
    tight = unpack_in_address_space(scratch, archive, hi + (1 << 20))
    assert '"x"' in tight and "memória" in tight and "danificad" not in tight, tight
    assert (scratch.app_dir / "keep").read_bytes() == b"k"
    roomy = unpack_in_address_space(scratch, archive, hi + (64 << 20))
    assert stamp in roomy, roomy
    assert (scratch.app_dir / "x").read_bytes() == data


def lzma_raw(data, dict_size):
    """An LZMA member's stored bytes, made with the given dictionary by the
    fast preset (which still finds matches across the whole dictionary)."""
    f = {"id": lzma.FILTER_LZMA1, "preset": 0, "dict_size": dict_size}
    props = lzma._encode_filter_properties(f)
    return bytes([9, 20, len(props), 0]) + props + lzma.compress(data, lzma.FORMAT_RAW, filters=[f])


def lzma_with_dictionary(data, dict_size):
    """An LZMA member's stored bytes whose properties declare dict_size."""
    raw = bytearray(compress(LZMA, data))
    raw[5:9] = dict_size.to_bytes(4, "little")  # after version (2), size (2), lc/lp/pb (1)
    return bytes(raw)


def test_lzma_dictionary_size_does_not_decide_memory_use(scratch):
    """A small LZMA member whose header declares a 4 GiB dictionary unpacks
    within a 1 GiB address space: the dictionary need not exceed the data."""
    if WRAPPER or sanitized(scratch.launcher):
        pytest.skip("address-space limit does not apply under valgrind or sanitizers")
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    archive = build([M("x", BIG, LZMA, raw=lzma_with_dictionary(BIG, 0xFFFFFFFF))])
    expect(Unpack(scratch, archive, preexec_fn=limit), OK, {"x": BIG})


def test_lzma_match_beyond_the_first_dictionary(scratch):
    """A member that repeats 9 MiB of noise needs more than the first 8 MiB
    dictionary: it is decoded again with a larger one, and the file holds the
    member once, not the first attempt before it."""
    noise = random.Random(7).randbytes(9 << 20)
    data = noise + noise
    archive = build([M("main.py", "x"), M("twice.bin", data, LZMA, raw=lzma_raw(data, 16 << 20)),
                     M("after", "a")])
    assert len(archive) < len(data) * 0.6  # the second copy is one long match
    expect(Unpack(scratch, archive, timeout=300), OK,
           {"main.py": b"x", "twice.bin": data, "after": b"a"})


def test_lzma_dictionary_follows_the_output_not_the_header(scratch):
    """320 MiB of zeros whose header asks a 4 GiB dictionary, under a 256 MiB
    address space: the dictionary grows with what the member produces, and
    zeros never reach back far."""
    if WRAPPER or sanitized(scratch.launcher):
        pytest.skip("address-space limit does not apply under valgrind or sanitizers")
    size = 320 << 20
    c = zipfile.LZMACompressor()
    chunk = bytes(16 << 20)
    raw = bytearray(b"".join(c.compress(chunk) for _ in range(size // len(chunk))) + c.flush())
    raw[5:9] = (0xFFFFFFFF).to_bytes(4, "little")
    archive = build([M("zeros", raw=bytes(raw), method=LZMA, crc=zlib.crc32(bytes(size)),
                       usize=size), M("after", "a")])
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))
    try:
        r = Unpack(scratch, archive, timeout=300, preexec_fn=limit)
        r.check_clean()
        assert r.proc.returncode == 0, r.stderr
        assert (scratch.app_dir / "zeros").stat().st_size == size
        assert (scratch.app_dir / "after").read_bytes() == b"a"
    finally:
        shutil.rmtree(scratch.data_root, ignore_errors=True)


# -- real-world archives and fuzzer finds ----------------------------------------

def corpus_files():
    return sorted(p for p in CORPUS.rglob("*")
                  if p.is_file() and not p.name.startswith(("LICENSE", "NOTICE", "README")))


ASDF = {"b.txt": b"bsdf\n"}
HELLO = b"\xef\xbb\xbfhello hello hello hello"
TEST_FILE = b"Test file"

# What every archive of the corpus must give, one row each (the directory
# and this table must name the same files). OK: unpacks to what Python's
# zipfile reads (expected_tree), or to the tree in the row where zipfile itself
# refuses the archive; FAIL: exit 71 with one message, after the members
# named in the row (() for none: refused before any member is written; None:
# no claim); EITHER: no rule of the format decides, only a clean end is
# required, and the tree when it unpacks must be what zipfile reads or one of
# the trees in the row.
CORPUS_EXPECTED = [
    ("commons-compress/COMPRESS-214_unix_symlinks.zip", OK, None),
    ("commons-compress/COMPRESS-227.zip", EITHER, None),
    ("commons-compress/COMPRESS-479.zip", OK, None),
    ("commons-compress/SHRUNK.ZIP", FAIL, None),
    ("commons-compress/SunOS.zip", OK, None),
    # Stored members with data descriptors whose directory offsets are 16
    # bytes short of where the directory lies.
    ("commons-compress/bla-stored-dd.zip", EITHER, None),
    ("commons-compress/bla.jar", OK, None),
    ("commons-compress/bzip2-zip.zip", OK, None),
    ("commons-compress/imploding-4Kdict-2trees.zip", FAIL, None),
    ("commons-compress/long-name.zip", FAIL, None),  # a component over 255 bytes
    ("commons-compress/lorem-ipsum-deflate64.zip", FAIL, None),
    ("commons-compress/moby.zip", FAIL, None),
    ("commons-compress/utf8-7zip-test.zip", OK, None),
    ("commons-compress/utf8-winzip-test.zip", OK, None),
    ("cpython/example-21.12-py3-none-any.whl", OK, None),
    ("cpython/example-21.12-py3.6.egg", OK, None),
    ("cpython/exe_with_z64", EITHER, None),
    ("cpython/exe_with_zip", EITHER, None),
    ("cpython/zip_cp437_header.zip", OK, None),
    ("cpython/zipdir.zip", OK, None),
    ("dotnet/CDoffsetOutOfBounds.zip", FAIL, ()),
    ("dotnet/EOCDmissing.zip", FAIL, ()),
    ("dotnet/LZMA.zip", OK, None),
    ("dotnet/NullCharFileName_FromUnix.zip", EITHER, None),
    ("dotnet/backslashes_FromWindows.zip", OK, None),
    ("dotnet/dataDescriptor.zip", OK, None),
    ("dotnet/emptyWith64KBComment.zip", OK, None),
    ("dotnet/encrypted_entries_mixed.zip", FAIL, None),
    # The local header has another name, time and sizes; the directory's are
    # right (unzip: "continuing with central filename version").
    ("dotnet/filenameTimeAndSizesDifferentInLH.zip", OK, {"small.txt": HELLO}),
    ("dotnet/invalidDeflate.zip", FAIL, None),
    ("dotnet/localFileOffsetOutOfBounds.zip", FAIL, None),
    ("dotnet/nameDuplicates.zip", OK, None),
    ("dotnet/nameEmpty.zip", FAIL, None),
    ("dotnet/nameRooted.zip", OK, None),
    ("dotnet/nameSlashedAndNonzero.zip", OK, None),
    ("dotnet/net46_unicode.zip", OK, None),
    # The end record gives a directory larger than the file.
    ("dotnet/numberOfEntriesDifferent.zip", FAIL, ()),
    ("dotnet/prepended.zip", EITHER, None),
    ("dotnet/word.docx", OK, None),
    ("go/dd.zip", OK, None),
    ("go/gophercolor16x16.png", FAIL, ()),
    ("go/readme.notzip", EITHER, None),
    ("go/symlink.zip", OK, None),
    ("go/test-trailing-junk.zip", EITHER, None),
    ("go/test.zip", OK, None),
    ("go/time-win7.zip", OK, None),
    ("go/unix.zip", OK, None),
    ("go/utf8-7zip.zip", OK, None),
    ("go/utf8-infozip.zip", OK, None),
    ("go/utf8-osx.zip", OK, None),
    ("go/utf8-winrar.zip", OK, None),
    ("go/utf8-winzip.zip", OK, None),
    ("go/winxp.zip", OK, None),
    ("go/zip64.zip", OK, None),
    ("libarchive/test_compat_zip_8.zip", OK, None),
    ("libarchive/test_read_format_zip.zip", EITHER, None),
    # A Windows tool: placeholder names in the local headers, the real ones
    # in code page 437 in the directory (and in UTF-8 in 0x7075 fields).
    ("libarchive/test_read_format_zip_7075_utf8_paths.zip", OK,
     {"File 1.txt": TEST_FILE, "File 2 - ö.txt": TEST_FILE, "File 3 - ä.txt": TEST_FILE,
      "File 4 - å.txt": TEST_FILE}),
    ("libarchive/test_read_format_zip_7z_lzma.zip", OK, None),
    ("libarchive/test_read_format_zip_bzip2_multi.zipx", OK, None),
    ("libarchive/test_read_format_zip_encryption_header.zip", EITHER, None),
    ("libarchive/test_read_format_zip_encryption_partially.zip", FAIL, ("bar.txt",)),
    ("libarchive/test_read_format_zip_filename_cp932.zip", OK, None),
    ("libarchive/test_read_format_zip_mac_metadata.zip", OK, None),
    # "def" is a file (no trailing "/"), so "def/foo" meets a file in the way.
    ("libarchive/test_read_format_zip_msdos.zip", FAIL, ("abc",)),
    ("libarchive/test_read_format_zip_ppmd8.zipx", FAIL, None),
    ("libarchive/test_read_format_zip_sfx", EITHER, None),
    ("libarchive/test_read_format_zip_size_exceeds_declared_deflate.zip", EITHER, None),
    ("libarchive/test_read_format_zip_symlink_unsupported_compression.zip", FAIL, None),
    ("libarchive/test_read_format_zip_traditional_encryption_data.zip", FAIL, None),
    ("libarchive/test_read_format_zip_winzip_aes256.zip", FAIL, None),
    ("libarchive/test_read_format_zip_with_invalid_traditional_eocd.zip", EITHER, None),
    ("libarchive/test_read_format_zip_zip64a.zip", OK, None),
    ("libarchive/test_symlink_dotdot.zip", OK, None),
    ("libzip/bogus.zip", FAIL, ()),
    ("libzip/broken.zip", FAIL, ("storedok",)),
    ("libzip/encrypt-aes128.zip", FAIL, ("plain",)),
    ("libzip/encrypt-pkware-noentropy.zip", FAIL, ("plain",)),
    ("libzip/incons-cdoffset.zip", EITHER, None),
    # The end record counts 32 entries, the directory holds one.
    ("libzip/incons-file-count-high.zip", FAIL, ()),
    ("libzip/junk-at-start.zip", EITHER, None),
    ("libzip/lzma-no-eos.zip", OK, None),
    ("libzip/multidisk.zip", EITHER, None),
    ("libzip/streamed-zip64.zip", OK, None),
    ("libzip/test-cp437-fc-utf-8-filename.zip", OK, None),
    ("libzip/test-cp437.zip", OK, None),  # every byte of code page 437 in names
    ("libzip/testbzip2.zip", OK, None),
    ("libzip/testbzip2broken.zip", FAIL, None),
    ("libzip/testempty.zip", OK, None),
    ("libzip/testfile-cp437.zip", OK, None),
    ("libzip/testfile-long-comment.zip", OK, None),
    ("libzip/testfile-lzma.zip", OK, None),
    ("libzip/testfile-truncated.zip", FAIL, ()),
    ("libzip/testfile-xz.zip", FAIL, None),
    ("libzip/testfile-zstd.zip", FAIL, None),
    # The comment holds a second archive: names and data from one of the two.
    ("libzip/zip-in-archive-comment.zip", EITHER, [{"test": b"test\n"}, {"testfile.txt": b""}]),
    ("yauzl/End of central directory record signature not found Either not a zip file or file is "
     "truncated_1.zip", FAIL, ()),
    # Three archives whose first member has the local name a.txt and another
    # name in the directory (unzip: "continuing with central filename version").
    ("yauzl/absolute path C xt.zip", OK, {"C:/xt": b"asdf\n", **ASDF}),
    ("yauzl/absolute path atxt.zip", OK, {"atxt": b"asdf\n", **ASDF}),
    ("yauzl/everything.zip", OK, None),
    ("yauzl/invalid central directory file header signature 0x1014b50.zip", FAIL, ()),
    ("yauzl/invalid code lengths set.zip", FAIL, None),
    # b.txt's local header has a wrong signature (its data and CRC are right):
    # a damaged bundle.
    ("yauzl/invalid local file header signature 0x3034b50.zip", FAIL, ("a.txt",)),
    ("yauzl/invalid relative path xt.zip", OK, {"xt": b"asdf\n", **ASDF}),
    ("yauzl/invalid zip64 end of central directory record signature.zip", EITHER, None),
    ("yauzl/strong encryption is not supported.zip", FAIL, None),
    ("yauzl/traditional-encryption-and-compression.zip", FAIL, None),
    ("yauzl/unicode.zip", OK, None),
    ("yauzl/unsupported compression method 1.zip", FAIL, ("a.txt",)),
    ("yauzl/wrong-entry-sizes.zip", EITHER, None),
    ("yauzl/zip64 extended information extra field does not include relative header offset.zip",
     EITHER, None),
    ("yauzl/zip64.zip", OK, None),
    ("zip2/aes_archive.zip", FAIL, None),
    ("zip2/chinese.zip", OK, None),
    ("zip2/comment_garbage.zip", EITHER, None),
    ("zip2/extended_timestamp_bad.zip", EITHER, None),
    ("zip2/files_and_dirs.zip", OK, None),
    ("zip2/ignore_encryption_flag.zip", FAIL, None),
    ("zip2/reduce.zip", FAIL, None),
    ("zip2/windows-7zip.zip", OK, None),
    ("zip2/zip64_demo.zip", EITHER, None),  # leading junk before a zip64 end record
]


def test_corpus_table_names_the_corpus():
    rows = [row[0] for row in CORPUS_EXPECTED]
    assert len(rows) == len(set(rows)), "a corpus archive with two rows"
    assert set(rows) == {str(p.relative_to(CORPUS)) for p in corpus_files()}


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: str(p.relative_to(CORPUS)))
def test_real_world_archive(scratch, path):
    rel = str(path.relative_to(CORPUS))
    outcome, detail = next(row[1:] for row in CORPUS_EXPECTED if row[0] == rel)
    data = path.read_bytes()
    try:
        files = expected_tree(data)
    except Exception:  # Python refuses it
        files = None
    if outcome == OK and detail is None:
        assert files is not None, "zipfile cannot give this archive's tree: name one in the row"
    if outcome == FAIL:
        if detail is not None:
            z = zipfile.ZipFile(io.BytesIO(data)) if detail else None
            detail = {landing(name): z.read(name) for name in detail}
        expect(Unpack(scratch, data), FAIL, kept=detail)
    else:
        expect(Unpack(scratch, data), outcome, files=files if detail is None else detail)


@pytest.mark.parametrize("path", sorted(FUZZ_FIXTURES.glob("*")) if FUZZ_FIXTURES.is_dir() else [],
                         ids=lambda p: p.name)
def test_fuzzer_find(scratch, path):
    expect(Unpack(scratch, path.read_bytes()), EITHER)


@pytest.fixture
def case_folding_dir(tmp_path):
    """A directory whose names fold (ext4 with casefold on a loop device),
    where the kernel and the tools can make one; skipped elsewhere."""
    image, mount = tmp_path / "casefold.img", tmp_path / "casefold"
    mount.mkdir()
    with open(image, "wb") as f:
        f.truncate(32 << 20)
    made = subprocess.run(["mkfs.ext4", "-q", "-F", "-O", "casefold", str(image)],
                          capture_output=True)
    if made.returncode != 0 or subprocess.run(["mount", "-o", "loop", str(image), str(mount)],
                                              capture_output=True).returncode != 0:
        pytest.skip("no ext4 with casefold here (kernel without it, or no loop device)")
    try:
        folding = mount / "data"
        folding.mkdir()
        subprocess.run(["chattr", "+F", str(folding)], check=True)
        (folding / "PROBE").touch()
        assert (folding / "probe").exists()
        yield folding
    finally:
        subprocess.run(["umount", str(mount)], check=True)


def test_stamp_spelled_otherwise_on_a_case_folding_file_system(scratch, case_folding_dir):
    """Members that such a file system puts at the stamp's place are skipped:
    the stamp is the launcher's, written once the tree is complete."""
    scratch.env["XDG_DATA_HOME"] = str(case_folding_dir)
    scratch.xdg = case_folding_dir
    log = scratch.stand_in(scratch.bin / "python3")
    scratch.bundle_path.write_bytes(build([M(".EXTRACTED_V100_2", "not ok"), M("main.py", "1"),
                                           M(".Extracted_v100_2.", "no"), M("keep", "k")]))
    handed_over(scratch.run())
    assert (scratch.app_dir / STAMP).read_bytes() == b"ok"
    assert sorted(p.name for p in scratch.app_dir.iterdir()) == [STAMP, "keep", "main.py"]
    assert scratch.calls(log)
