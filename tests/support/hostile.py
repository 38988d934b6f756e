"""The table of hostile and unusual archives: each case's name, how its
archive is made, the outcome a correct unpacker gives (OK, FAIL, or EITHER
where readers may differ) and the tree it leaves, or for a failure the
members that stay. test_hostile_bundles.py runs the launcher over each;
fuzz/make_seeds.py writes them as the fuzzer's seeds."""
import lzma
import os
import pathlib
import struct
import zlib

from support.archives import (BZIP2, DEFLATED, FLAG_ENCRYPTED, LZMA, STORED, S_IFBLK, S_IFCHR,
                              S_IFDIR, S_IFIFO, S_IFLNK, S_IFREG, S_IFSOCK, U32, Member as M,
                              aes_extra, bsdtar, build, central_entry, compress, infozip,
                              local_header, sevenzip)
from support.trees import write_tree

# A name no system holds; members that try to climb out of the scratch tree
# use it, and every place where it could land is checked after each run.
ESCAPE = "marenlode-hostile-escape"

OK, FAIL, EITHER = "ok", "fail", "either"


# -- the table ------------------------------------------------------------------

def tool(files, writer, *args):
    """An archive that a real writer, "zip" (Info-ZIP, with its extra fields)
    or "7z", makes of files (support.trees.write_tree) with args."""
    def make(tmp):
        src = write_tree(tmp / "src", files)
        if writer == "zip":
            out = infozip(tmp / "out.zip", src, *args, names=list(files), extra_fields=True)
        else:
            out = sevenzip(tmp / "out.zip", src, *args, names=list(files))
        return out.read_bytes()
    return make


def crafted(*members, **kw):
    return lambda tmp: build(list(members), **kw)


def flipped_last_byte(data):
    return data[:-1] + bytes([data[-1] ^ 0x01])


def _near_a_window():
    """(method, content, data, stored stream) for every method and NEAR_A_WINDOW content."""
    return [(method, kind, data, compress(METHODS[method], data))
            for method in METHODS for kind, data in NEAR_A_WINDOW.items()]


def _cut(method, stream):
    return stream[:len(stream) // 2] if method == "lzma" else stream[:-1]


def directory_in_comment():
    """An archive with member main.py whose comment holds a second end record
    and a directory that calls the same local header "evil"."""
    outer = build([M("main.py", "x")])
    entry = central_entry(M("evil", "x"), 0)
    inner_end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(entry), len(outer), 0)
    return build([M("main.py", "x")], comment=entry + inner_end)


def entries_sharing_one_record(count, member):
    """One local record of member and count central entries that all point
    at it: each entry would unpack the whole record again."""
    record = local_header(member) + member.stored
    central = b"".join(central_entry(M(f"z{i}", member.data, member.method), 0)
                       for i in range(count))
    return record + central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count,
                                          len(central), len(record), 0)


def longer_local_extra(archive, at):
    """archive with the local header at offset at claiming one byte more of
    extra field than it holds, so that its data would begin a byte later."""
    length = struct.unpack_from("<H", archive, at + 28)[0]
    return archive[:at + 28] + struct.pack("<H", length + 1) + archive[at + 30:]


def bsdtar_zip64(tmp, files):
    src = write_tree(pathlib.Path(tmp) / "src", files)
    return bsdtar(pathlib.Path(tmp) / "out.zip", src, "--options", "zip:zip64",
                  names=sorted(files)).read_bytes()


def _deflated(data):
    return compress(DEFLATED, data)


BIG = bytes(range(256)) * 64
# Sizes a few hundred bytes past the reader's 1 MiB window and output
# buffer, where a codec loop that stops when its input is used up, while the
# decoder still holds output, refuses a sound member.
NEAR_A_WINDOW = {
    "zeros": bytes((1 << 20) + 300),
    "text": b"".join(b"line %d of a text\n" % i for i in range(60000))[:(1 << 20) + 100],
}
METHODS = {"stored": STORED, "deflate": DEFLATED, "bzip2": BZIP2, "lzma": LZMA}
HIDDEN = local_header(M(f"../../../../../../tmp/{ESCAPE}", "hidden")) + b"hidden"
STUB = b"\x7fELF\x02\x01\x01" + bytes(4089)  # stands for a self-extractor
CAFE = "caf\u00e9.txt"

CASES = [
    # Names: split at "/" only; empty, "." and ".." components dropped.
    ("traversal", crafted(M("../../x", "1"), M(f"../../../../../../../../tmp/{ESCAPE}", "2"),
                          M("../../../outside/target", "3")),
     OK, {"x": b"1", f"tmp/{ESCAPE}": b"2", "outside/target": b"3"}),
    ("absolute", crafted(M(f"/etc/{ESCAPE}", "1"), M("//abs//y", "2"), M("/", "")),
     OK, {f"etc/{ESCAPE}": b"1", "abs/y": b"2"}),
    ("dot-components", crafted(M("a/../b", "1"), M("./c/./d", "2"), M("e//f", "3"),
                               M("g/..", "4"), M("h/.../i", "5")),
     OK, {"a/b": b"1", "c/d": b"2", "e/f": b"3", "g": b"4", "h/.../i": b"5"}),
    ("backslash-is-a-character", crafted(M("..\\..\\win.txt", "1"), M("a\\b", "2")),
     OK, {"..\\..\\win.txt": b"1", "a\\b": b"2"}),
    ("utf8-flag", crafted(M("ção/ü.txt", "u")), OK, {"ção/ü.txt": b"u"}),
    # Without the UTF-8 flag a name is code page 437, even when its bytes
    # happen to be valid UTF-8.
    ("cp437", crafted(M(b"caf\x82.txt", "1"), M(b"\xc3\xa9.txt", "2")),
     OK, {CAFE: b"1", b"\xc3\xa9.txt".decode("cp437"): b"2"}),
    ("longest-component", crafted(M("n" * 255, "1")), OK, {"n" * 255: b"1"}),
    ("component-too-long", crafted(M("keep", "k"), M("n" * 256, "1")), FAIL, {"keep": b"k"}),
    ("path-beyond-path-max", crafted(M("d/" * 2100 + "f", "1")), EITHER, {"d/" * 2100 + "f": b"1"}),
    ("nul-in-name", crafted(M(b"a\x00b", "1")), EITHER, None),
    ("file-without-component-dotdot", crafted(M("keep", "k"), M("..", "1")), FAIL, {"keep": b"k"}),
    ("file-without-component-empty", crafted(M("keep", "k"), M("", "1")), FAIL, {"keep": b"k"}),
    ("file-without-component-dots", crafted(M("keep", "k"), M("./../.", "1")), FAIL, {"keep": b"k"}),
    ("directory-without-component", crafted(M("../"), M("./"), M("//"), M("f", "1")),
     OK, {"f": b"1"}),
    # The stamp is the launcher's: a member at its place, of either kind, is
    # skipped, and the launcher writes the stamp once the tree is complete.
    ("stamp-named-member", crafted(M(".extracted_v100_2", "not ok"), M("./.extracted_v100_2", "no")),
     OK, {}),
    ("stamp-named-directory", crafted(M("keep", "k"), M(".extracted_v100_2/")), OK, {"keep": b"k"}),
    ("below-the-stamps-place", crafted(M("keep", "k"), M(".extracted_v100_2/x", "x")),
     FAIL, {"keep": b"k"}),
    # A start that succeeds writes the stamp over any such member, so only
    # a failed one shows that none of them was written: every spelling of
    # the stamp's place, holding the stamp's own text, then a member that
    # fails. The spellings include those that a file system folding names
    # (FAT, exFAT, casefold) puts there. The names nearest to it are members
    # like any other.
    ("stamp-spellings-then-a-failing-member",
     crafted(M("./.extracted_v100_2", "ok"), M("/.extracted_v100_2", "ok"),
             M("../.extracted_v100_2", "ok"), M(".extracted_v100_2/"),
             M(".EXTRACTED_V100_2", "ok"), M(".Extracted_v100_2. ", "ok"),
             M("d/.extracted_v100_2", "d"), M(".extracted_v100_2x", "x"),
             M(".extracted_v100_2.x", "x"), M("bad", "b", crc=zlib.crc32(b"b") ^ 1)),
     FAIL, {"d/.extracted_v100_2": b"d", ".extracted_v100_2x": b"x",
            ".extracted_v100_2.x": b"x"}),

    # Kinds: whatever the external attributes say, a file member is a regular
    # file with the default permission bits, and a directory is a directory.
    ("symlink-members", crafted(M("rel", "../../outside/target", mode=S_IFLNK | 0o777),
                                M("abs", "/etc/passwd", mode=S_IFLNK | 0o777)),
     OK, {"rel": b"../../outside/target", "abs": b"/etc/passwd"}),
    ("write-through-symlink-member", crafted(M("lnk", "../../../outside", mode=S_IFLNK | 0o777),
                                             M("lnk/target", "evil")),
     FAIL, {"lnk": b"../../../outside"}),
    ("symlinks-by-zip-y", tool({"t": b"x", "rel": ("link", "t"), "abs": ("link", "/etc/passwd"),
                                "up": ("link", "../../../outside")}, "zip", "-y"),
     OK, {"t": b"x", "rel": b"t", "abs": b"/etc/passwd", "up": b"../../../outside"}),
    ("device-members", crafted(M("chr", "c", mode=S_IFCHR | 0o666),
                               M("blk", "b", mode=S_IFBLK | 0o660),
                               M("fifo", "f", mode=S_IFIFO | 0o644),
                               M("sock", "s", mode=S_IFSOCK | 0o755)),
     OK, {"chr": b"c", "blk": b"b", "fifo": b"f", "sock": b"s"}),
    ("executable-and-setuid-members", crafted(M("run.sh", "#!/bin/sh\n", mode=S_IFREG | 0o4755),
                                              M("g", "g", mode=S_IFREG | 0o2777),
                                              M("d/", mode=S_IFDIR | 0o1777),
                                              M("ro", "r", mode=S_IFREG | 0o400)),
     OK, {"run.sh": b"#!/bin/sh\n", "g": b"g", "d/": None, "ro": b"r"}),
    ("executable-by-zip", tool({"tool.sh": ("exec", b"#!/bin/sh\nexit 0\n")}, "zip"),
     OK, {"tool.sh": b"#!/bin/sh\nexit 0\n"}),
    ("directory-attribute-without-slash", crafted(M("notdir", "data", mode=S_IFDIR | 0o755),
                                                  M("dosdir", "d", external=0x10, made_by=20)),
     OK, {"notdir": b"data", "dosdir": b"d"}),
    ("directory-name-with-data", crafted(M("dir/", "junk")), EITHER, {"dir/": None}),

    # Several members at one place: the later one wins; a member of another
    # kind in the way is a failure.
    ("duplicate-names", crafted(M("a", "1"), M("a", "2", DEFLATED)), OK, {"a": b"2"}),
    ("names-landing-together", crafted(M("x", "1"), M("./x", "2"), M("../x", "3")), OK, {"x": b"3"}),
    ("directory-then-file", crafted(M("d/"), M("d", "f")), FAIL, None),
    ("file-then-directory", crafted(M("f", "1"), M("f/")), FAIL, {"f": b"1"}),
    ("file-then-member-below-it", crafted(M("f", "1"), M("f/g", "2")), FAIL, {"f": b"1"}),
    # Members share no byte and end before the central directory, or the
    # archive is refused before anything is written; a data descriptor after
    # the data is no part of a member. Touching exactly is fine.
    ("overlapping-members", crafted(M("a", BIG, DEFLATED), M("b", BIG, DEFLATED, offset_of=0),
                                    M("c", BIG, DEFLATED, offset_of=0)),
     FAIL, {}),
    ("entries-sharing-one-bzip2-record",
     lambda tmp: entries_sharing_one_record(100, M("z", bytes(8 << 20), BZIP2)), FAIL, {}),
    ("members-overlapping-by-a-byte",
     crafted(M("a", BIG, DEFLATED, csize=len(_deflated(BIG)) + 1), M("b", "b"), M("c", "c")),
     FAIL, {}),
    ("member-running-into-the-directory",
     crafted(M("a", "a"), M("b", BIG, DEFLATED, csize=len(_deflated(BIG)) + 1)), FAIL, {}),
    ("member-running-into-the-directory-by-its-local-lengths",
     lambda tmp: longer_local_extra(build([M("a", "a"), M("b", "b")]), 31 + 1), FAIL, {}),
    ("members-touching-and-ending-at-the-directory",
     crafted(M("a", BIG, DEFLATED), M("b", BIG, descriptor=True), M("c", "c"), M("d/"),
             M("e", BIG, BZIP2, descriptor=True, zip64=True)),
     OK, {"a": BIG, "b": BIG, "c": b"c", "d/": None, "e": BIG}),
    # The directory need not follow the records' order: the check orders
    # the spans itself. Empty members (a file, a directory) have a span of
    # their local header alone; the last one ends at the directory.
    *[(f"directory-in-{kind}-order",
       crafted(M("a", BIG, DEFLATED), M("empty"), M("b", "b"), M("c", BIG, BZIP2, descriptor=True),
               M("d/"), order=order),
       OK, {"a": BIG, "empty": b"", "b": b"b", "c": BIG, "d/": None})
      for kind, order in [("reversed", [4, 3, 2, 1, 0]), ("shuffled", [2, 4, 0, 3, 1])]],
    # The local header's own lengths say where its data begins: a central
    # name longer than the local one does not stretch the member.
    ("local-name-shorter-than-central", crafted(M("a-long-central-name", "g", local={"name": b"s"}),
                                                M("y", "y")),
     OK, {"a-long-central-name": b"g", "y": b"y"}),
    ("member-only-in-local-records", crafted(M("main.py", "x"), between=HIDDEN), OK, {"main.py": b"x"}),

    # The central directory is what counts: it names the members and gives
    # their method, sizes and CRC-32. A local header must carry its signature
    # and no encryption flag; its name, time, method and sizes may differ
    # (some writers put a placeholder there), and its own lengths say where
    # the data begins.
    ("local-name-differs", crafted(M("good.txt", "g", local={"name": f"../../../../tmp/{ESCAPE}".encode()})),
     OK, {"good.txt": b"g"}),
    ("local-name-length-differs", crafted(M("keep", "k"), M("good.txt", "g", local={"name": b"good.txtx"})),
     OK, {"keep": b"k", "good.txt": b"g"}),
    ("local-name-of-a-directory-differs", crafted(M("d/", local={"name": b"placeholder"}), M("d/f", "f")),
     OK, {"d/": None, "d/f": b"f"}),
    ("local-time-differs", crafted(M("t.txt", BIG, DEFLATED, local={"time": (0xBF7D, 0xFF9F)})),
     OK, {"t.txt": BIG}),
    ("local-method-differs", crafted(M("m.txt", "plain data", local={"method": DEFLATED})),
     OK, {"m.txt": b"plain data"}),
    ("local-encryption-flag", crafted(M("keep", "k"), M("e.txt", "plain", local={"flags": FLAG_ENCRYPTED})),
     FAIL, {"keep": b"k"}),
    ("local-sizes-and-crc-differ",
     crafted(M("s.txt", BIG, DEFLATED, local={"csize": 1, "usize": 1, "crc": 0}), M("y", "y")),
     OK, {"s.txt": BIG, "y": b"y"}),
    ("local-sizes-of-stored-differ", crafted(M("s.txt", BIG, local={"csize": 7, "usize": 1 << 30})),
     OK, {"s.txt": BIG}),
    ("local-extra-differs", crafted(M("x.txt", BIG, DEFLATED, local={"extra": b"\xfe\xca\x04\x00junk"}), M("y", "y")),
     OK, {"x.txt": BIG, "y": b"y"}),
    ("local-signature-wrong", crafted(M("keep", "k"), M("bad", "b", local={"signature": 0x04034B51})),
     FAIL, {"keep": b"k"}),
    ("local-signature-wrong-directory", crafted(M("keep", "k"), M("d/", local={"signature": 0})),
     FAIL, {"keep": b"k"}),
    ("local-header-offset-past-end", crafted(M("keep", "k"), M("a", "1", offset=1 << 30)), FAIL, None),
    ("local-header-offset-into-central-directory", crafted(M("a", "1", offset=31 + 1)), FAIL, None),
    ("central-directory-past-end", crafted(M("a", "1"), cd_offset=1 << 20), FAIL, {}),
    ("central-directory-size-past-end", crafted(M("a", "1"), cd_size=1 << 20), FAIL, {}),
    ("central-directory-offset-zero", crafted(M("a", "1"), M("b", "2"), cd_offset=0), FAIL, {}),
    ("entry-count-too-high", crafted(M("a", "1"), M("b", "2"), count=7), FAIL, {}),
    # The directory's size decides how many entries there are. A count that
    # differs by a multiple of 65,536 is a writer without ZIP64 records (the
    # 16-bit field wraps: test_many_members); any other difference, in the
    # classic end record or in the ZIP64 one, fails before a member is written.
    ("entry-count-too-low", crafted(M("a", "1"), M("b", "2"), count=1), FAIL, {}),
    ("entry-count-zero", crafted(M("a", "1"), M("b", "2"), count=0), FAIL, {}),
    ("zip64-entry-count-too-low", crafted(M("a", "1"), M("b", "2"), M("c", "3"), zip64_end=True, count=2),
     FAIL, {}),
    ("zip64-entry-count-too-high", crafted(M("a", "1"), M("b", "2"), zip64_end=True, count=3), FAIL, {}),
    ("empty-file", lambda tmp: b"", FAIL, {}),
    ("not-a-zip", lambda tmp: b"#!/bin/sh\necho not an archive\n" * 10, FAIL, {}),
    ("end-record-only", crafted(), OK, {}),

    # Data checks: CRC-32, decompression errors, encryption, methods.
    ("bad-crc-at-last-byte", crafted(M("keep", "k"), M("big", BIG, raw=flipped_last_byte(BIG))),
     FAIL, {"keep": b"k"}),
    ("bad-crc-field", crafted(M("keep", "k"), M("x", BIG, DEFLATED, crc=0x12345678)), FAIL, {"keep": b"k"}),
    ("bad-crc-last-member-deflate", crafted(M("keep", "k"), M("x", BIG, DEFLATED, crc=zlib.crc32(BIG) ^ 1)),
     FAIL, {"keep": b"k"}),
    ("invalid-deflate", crafted(M("keep", "k"), M("x", BIG, DEFLATED, raw=b"\xff" * 64)),
     FAIL, {"keep": b"k"}),
    ("truncated-deflate", crafted(M("x", BIG, DEFLATED, raw=_deflated(BIG)[:-8])), FAIL, None),
    ("corrupt-bzip2", crafted(M("x", BIG, BZIP2, raw=compress(BZIP2, BIG)[:40] + b"\0" * 40)), FAIL, None),
    ("corrupt-lzma", crafted(M("x", BIG, LZMA, raw=compress(LZMA, BIG)[:30] + b"\xaa" * 40)), FAIL, None),
    ("zipcrypto", tool({"main.py": b"print(1)\n", "b": b"x" * 100}, "zip", "-P", "secret"), FAIL, {}),
    ("aes256", tool({"main.py": b"print(1)\n"}, "7z", "-mem=AES256", "-psecret"), FAIL, {}),
    ("encryption-flag-on-plain-data", crafted(M("keep", "k"), M("x", "plain", flags=FLAG_ENCRYPTED)),
     FAIL, {"keep": b"k"}),
    ("strong-encryption-flag", crafted(M("x", "plain", flags=FLAG_ENCRYPTED | 0x40)), FAIL, None),
    ("stored-deflate-bzip2-lzma",
     crafted(M("s", BIG), M("d", BIG, DEFLATED), M("b", BIG, BZIP2), M("l", BIG, LZMA)),
     OK, {"s": BIG, "d": BIG, "b": BIG, "l": BIG}),
    ("bzip2-by-7z", tool({"f": BIG}, "7z", "-mm=BZip2"), OK, {"f": BIG}),
    ("lzma-by-7z", tool({"f": BIG, "g": b""}, "7z", "-mm=LZMA"), OK, {"f": BIG, "g": b""}),
    ("deflate64-by-7z", tool({"f": BIG}, "7z", "-mm=Deflate64"), FAIL, {}),
    ("ppmd-by-7z", tool({"f": BIG}, "7z", "-mm=PPMd"), FAIL, {}),
    ("xz-method", crafted(M("keep", "k"), M("x", BIG, 95, raw=lzma.compress(BIG, lzma.FORMAT_XZ))),
     FAIL, {"keep": b"k"}),
    *[(f"method-{m}", crafted(M("keep", "k"), M("x", BIG, m, raw=_deflated(BIG))), FAIL, {"keep": b"k"})
      for m in (1, 6, 9, 10, 93, 97, 98, 0xFFFF)],
    ("winzip-aes-record", crafted(M("keep", "k"), M("x", BIG, 99, raw=os.urandom(len(BIG) // 2),
                                                    flags=FLAG_ENCRYPTED, extra=aes_extra(DEFLATED))),
     FAIL, {"keep": b"k"}),
    ("declared-size-too-small", crafted(M("x", BIG, DEFLATED, usize=10)), FAIL, None),
    ("declared-size-too-large", crafted(M("x", BIG, DEFLATED, usize=len(BIG) * 1000)), FAIL, None),
    ("stored-sizes-differ", crafted(M("keep", "k"), M("x", BIG, csize=len(BIG) - 1)), FAIL, {"keep": b"k"}),
    # Each method, the same data from both sides: the whole member unpacks;
    # cut short (by its last byte, LZMA by half, since a decoder that knows
    # the size may end without the end marker), or decoding to a byte more or
    # less than the directory says, it fails.
    *[(f"{defect}-{method}-{kind}", crafted(M("keep", "k"), M("x", data, METHODS[method], **change)),
       OK if defect == "whole" else FAIL, {"keep": b"k", **({"x": data} if defect == "whole" else {})})
      for method, kind, data, stream in _near_a_window()
      for defect, change in [("whole", {"raw": stream}), ("cut", {"raw": _cut(method, stream), "usize": len(data)}),
                             ("overlong", {"raw": stream, "usize": len(data) - 1}),
                             ("short", {"raw": stream, "usize": len(data) + 1})]],
    ("compressed-size-too-large", crafted(M("x", BIG, DEFLATED, csize=len(_deflated(BIG)) + 40), M("y", "y")),
     EITHER, {"x": BIG, "y": b"y"}),

    # Layout: ZIP64, data descriptors, prefixes, trailing bytes, comments.
    ("zip64-records", crafted(M("a", BIG, DEFLATED, zip64=True), M("b", "b", zip64=True), zip64_end=True),
     OK, {"a": BIG, "b": b"b"}),
    ("zip64-by-zip-fz", tool({"a": BIG, "d/b": b"b"}, "zip", "-fz"), OK, {"a": BIG, "d/b": b"b"}),
    # A saturated field whose value the ZIP64 extra field does not hold.
    ("zip64-field-missing", crafted(M("a", "1"), M("b", BIG, usize=U32)), FAIL, {}),
    ("zip64-field-short", crafted(M("b", BIG, csize=U32, usize=U32,
                                    extra=struct.pack("<HHQ", 1, 8, len(BIG)))), FAIL, {}),
    ("zip64-behind-unadjusted-prefix",
     crafted(M("main.py", "x", zip64=True), M("d/f", BIG, DEFLATED, zip64=True), prefix=STUB,
             adjust=False, zip64_end=True),
     OK, {"main.py": b"x", "d/f": BIG}),
    # bsdtar writes the ZIP64 records with fields that need no saturating;
    # behind a stub, they still say where the directory begins.
    ("zip64-records-by-bsdtar-behind-unadjusted-prefix",
     lambda tmp: STUB + bsdtar_zip64(tmp, {"main.py": b"x", "d/f": BIG}),
     OK, {"main.py": b"x", "d/f": BIG}),
    ("data-descriptors", crafted(M("a", BIG, DEFLATED, descriptor=True), M("b", BIG, descriptor=True),
                                 M("c", BIG, LZMA, descriptor=True, zip64=True)),
     OK, {"a": BIG, "b": BIG, "c": BIG}),
    ("prefix-with-adjusted-offsets", crafted(M("main.py", "x"), M("d/f", BIG, DEFLATED), prefix=STUB),
     OK, {"main.py": b"x", "d/f": BIG}),
    ("prefix-with-unadjusted-offsets",
     crafted(M("main.py", "x"), M("d/f", BIG, DEFLATED), prefix=STUB, adjust=False),
     EITHER, {"main.py": b"x", "d/f": BIG}),
    ("trailing-junk", crafted(M("main.py", "x"), trailing=b"\0junk" * 100), EITHER, {"main.py": b"x"}),
    ("appended-second-archive", lambda tmp: build([M("a", "1")]) + build([M("b", "2")]),
     EITHER, [{"a": b"1"}, {"b": b"2"}]),
    ("longest-comment", crafted(M("main.py", "x"), comment=b"c" * 0xFFFF), OK, {"main.py": b"x"}),
    ("comment-length-past-end", crafted(M("main.py", "x"), comment=b"abc", comment_length=200),
     EITHER, {"main.py": b"x"}),
    # The comment holds a whole archive: a reader may take its end record.
    ("end-record-in-comment", crafted(M("main.py", "x"), comment=build([M(f"../{ESCAPE}", "c")])),
     EITHER, [{"main.py": b"x"}, {ESCAPE: b"c"}]),
    # The comment holds an end record and a directory whose entry names the
    # outer archive's member otherwise: names of one directory must not be
    # given the data of another.
    # The last end record is the one in the comment, and its directory names
    # the member; the name is still kept inside the application directory.
    ("directory-in-comment-renames-a-member", lambda tmp: directory_in_comment(), OK, {"evil": b"x"}),
]
