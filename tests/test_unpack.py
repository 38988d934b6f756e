"""Unpacking app_bundle.zip into app_v100: the archive makers, the stamp file,
failures at a member, member names and kinds, memory. The real-world archives
of tests/corpus/zip are in test_hostile_bundles.py, with the damaged ones."""
import os
import random
import resource
import subprocess
import zipfile

import pytest

from support.archives import (APP, Member as M, expected_tree, infozip, py_zip, sevenzip,
                              write_zip)
from support.launcher import WRAPPER, failed, handed_over, sanitized
from support.layout import STAMP
from support.trees import read_tree, write_tree


@pytest.fixture
def s(scratch):
    """A scratch set-up whose python3 on PATH passes the import probe."""
    scratch.log = scratch.stand_in(scratch.bin / "python3")
    return scratch


def ran_app(s):
    """The argument vector that the application was started with."""
    runs = [c for c in s.calls(s.log) if c["argv"][1:2] != ["-c"]]
    assert len(runs) == 1, runs
    return runs[0]["argv"]


def unpacked_as_archive(s, r):
    handed_over(r)
    assert read_tree(s.app_dir) == expected_tree(s.bundle_path)
    assert (s.app_dir / STAMP).read_bytes() == b"ok"
    assert ran_app(s) == [str(s.bin / "python3"), str(s.app_dir / "main.py")]


@pytest.mark.parametrize("method", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED,
                                    zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA],
                         ids=["stored", "deflate", "bzip2", "lzma"])
def test_zipfile_methods(s, method):
    py_zip(s.bundle_path, APP, method)
    unpacked_as_archive(s, s.run())


# (id, maker, compression method that the data members must carry)
TOOLS = [
    ("infozip-deflate", lambda dst, src: infozip(dst, src), 8),
    ("infozip-stored", lambda dst, src: infozip(dst, src, "-0"), 0),
    ("infozip-bzip2", lambda dst, src: infozip(dst, src, "-Z", "bzip2"), 12),
    ("7z-copy", lambda dst, src: sevenzip(dst, src, "-mm=Copy"), 0),
    ("7z-deflate", lambda dst, src: sevenzip(dst, src, "-mm=Deflate"), 8),
    ("7z-bzip2", lambda dst, src: sevenzip(dst, src, "-mm=BZip2"), 12),
    ("7z-lzma", lambda dst, src: sevenzip(dst, src, "-mm=LZMA"), 14),
]


@pytest.mark.parametrize("maker,method", [t[1:] for t in TOOLS], ids=[t[0] for t in TOOLS])
def test_tool_archives(s, maker, method):
    src = write_tree(s.root / "src", APP)
    maker(s.bundle_path, src)
    with zipfile.ZipFile(s.bundle_path) as z:
        assert {i.compress_type for i in z.infolist() if i.file_size > 1000} == {method}
    unpacked_as_archive(s, s.run())


def test_7z_utf8_names(s):
    """7-Zip marks non-ASCII names with bit 11; they land in UTF-8."""
    src = write_tree(s.root / "src", {**APP, "dados/ação é.txt": b"x", "世界/日本.txt": b"y"})
    sevenzip(s.bundle_path, src, "-mm=Deflate")
    with zipfile.ZipFile(s.bundle_path) as z:
        assert all(i.flag_bits & 0x800 for i in z.infolist() if not i.filename.isascii())
    unpacked_as_archive(s, s.run())
    assert (s.app_dir / "dados" / "ação é.txt").read_bytes() == b"x"


def test_stamped_dir_is_never_unpacked_again(s):
    py_zip(s.bundle_path)
    handed_over(s.run())
    (s.app_dir / "main.py").unlink()
    py_zip(s.bundle_path, {"main.py": b"v2", "new.txt": b"new"})
    handed_over(s.run())
    assert not (s.app_dir / "main.py").exists() and not (s.app_dir / "new.txt").exists()


@pytest.mark.parametrize("content", [b"ok", b"", b"anything\n"], ids=["ok", "empty", "other"])
def test_stamp_content_is_not_read(s, content):
    """A stamp file of any content: the bundle (here not even a zip) is not opened."""
    s.app_dir.mkdir(parents=True)
    (s.app_dir / STAMP).write_bytes(content)
    s.bundle_path.write_bytes(b"not a zip archive")
    handed_over(s.run())
    assert read_tree(s.app_dir, skip=()) == {STAMP: content}
    assert ran_app(s)[1] == str(s.app_dir / "main.py")


def test_deleted_stamp_unpacks_over(s):
    py_zip(s.bundle_path)
    handed_over(s.run())
    (s.app_dir / STAMP).unlink()
    (s.app_dir / "keep.txt").write_bytes(b"mine")
    (s.app_dir / "main.py").write_bytes(b"edited locally, and much longer than the bundle's\n" * 9)
    py_zip(s.bundle_path, {**APP, "main.py": b"v2\n"})
    handed_over(s.run())
    assert (s.app_dir / "main.py").read_bytes() == b"v2\n"
    assert (s.app_dir / "keep.txt").read_bytes() == b"mine"
    assert (s.app_dir / STAMP).read_bytes() == b"ok"


def file_size_limit():
    resource.setrlimit(resource.RLIMIT_FSIZE, (2 << 20, 2 << 20))


@pytest.fixture(params=["full-tmpfs", "file-size-limit"])
def short_of_room(request, s):
    """Room for 2 MiB of the application, then an error: (what the first
    start is run with, the system's text, what frees the room). A tmpfs of
    4 MiB on XDG_DATA_HOME, 2 MiB of it filled, mounted for the test (as
    root, where mounts are allowed); or, anywhere, a file size limit in the
    launcher, which ignores SIGXFSZ and so fails with EFBIG."""
    if request.param == "file-size-limit":
        yield {"preexec_fn": file_size_limit}, "File too large", lambda: None
        return
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    if subprocess.run(["/usr/bin/mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs",
                       str(s.xdg)]).returncode != 0:
        pytest.skip("no tmpfs can be mounted here")
    filler = s.xdg / "filler"
    filler.write_bytes(bytes(2 << 20))
    yield {}, "No space left on device", filler.unlink
    subprocess.run(["/usr/bin/umount", "-l", str(s.xdg)], check=True)


def test_stamp_carried_by_the_bundle_is_not_unpacked(s, short_of_room):
    """A bundle zipped from an unpacked directory carries the stamp, first in
    sorted order. A first start that runs out of room leaves no stamp, so
    once room is made the next start unpacks the whole tree and stamps it
    itself."""
    s.bundle({STAMP: "ok", "lib/model.bin": random.Random(7).randbytes(3 << 20),
              "main.py": "print('app')\n", "requirements.txt": ""})
    run_with, error, make_room = short_of_room
    failed(s.run(**run_with), 71, error)
    assert not (s.app_dir / STAMP).exists()
    assert s.calls(s.log) == []
    make_room()
    handed_over(s.run())
    expected = expected_tree(s.bundle_path)
    del expected[STAMP]
    assert read_tree(s.app_dir) == expected
    assert (s.app_dir / STAMP).read_bytes() == b"ok"


def test_directory_in_place_of_stamp_fails_every_start(s):
    py_zip(s.bundle_path)
    (s.app_dir / STAMP).mkdir(parents=True)
    for _ in range(2):
        failed(s.run(), 71, f'"{s.app_dir / STAMP}"')
        tree = read_tree(s.app_dir, skip=())
        assert tree.pop(STAMP) is None
        assert tree == expected_tree(s.bundle_path)
    assert s.calls(s.log) == []


@pytest.mark.parametrize("absent", ["missing", "directory", "dangling-link"])
def test_missing_bundle_hands_over_with_empty_app_dir(s, absent):
    if absent == "directory":
        s.bundle_path.mkdir()
    elif absent == "dangling-link":
        s.bundle_path.symlink_to(s.root / "nowhere.zip")
    handed_over(s.run())
    assert ran_app(s) == [str(s.bin / "python3"), str(s.app_dir / "main.py")]
    assert list(s.app_dir.iterdir()) == []
    # Once the bundle is in place, the next start unpacks it.
    if s.bundle_path.is_dir():
        s.bundle_path.rmdir()
    else:
        s.bundle_path.unlink(missing_ok=True)
    py_zip(s.bundle_path)
    handed_over(s.run())
    assert (s.app_dir / STAMP).read_bytes() == b"ok"
    assert (s.app_dir / "main.py").read_bytes() == APP["main.py"]


def test_bundle_is_read_beside_the_launchers_real_file(s):
    py_zip(s.bundle_path)
    other = s.root / "elsewhere"
    other.mkdir()
    (other / "marenlode").symlink_to(s.launcher)
    py_zip(other / "app_bundle.zip", {"main.py": b"decoy", "decoy.txt": b""})
    r = s.run(launcher=other / "marenlode")
    handed_over(r)
    assert read_tree(s.app_dir) == expected_tree(s.bundle_path)


def started_by_path(s):
    return str(s.launcher), s.root, s.env


def started_relative(s):
    return "./marenlode", s.inst, s.env


def started_from_path(s):
    return "marenlode", s.root, {**s.env, "PATH": f"{s.inst}:{s.bin}"}


def started_through_a_link(s):
    other = s.root / "elsewhere"
    other.mkdir()
    (other / "marenlode").symlink_to(s.launcher)
    py_zip(other / "app_bundle.zip", {"main.py": b"decoy", "decoy.txt": b""})
    return "../elsewhere/marenlode", s.bin, s.env


@pytest.mark.skipif(bool(WRAPPER), reason="valgrind reads /proc")
@pytest.mark.parametrize("start", [started_by_path, started_relative, started_from_path,
                                   started_through_a_link],
                         ids=["absolute", "relative", "from-PATH", "through-a-link"])
def test_bundle_is_found_without_proc(s, start):
    """In a sandbox without /proc (here an empty file system mounted over it)
    the launcher's own file is found all the same, however it was started,
    and a first start unpacks the bundle that lies beside it."""
    if sanitized(s.launcher):
        pytest.skip("AddressSanitizer needs /proc")
    if subprocess.run(["/usr/bin/unshare", "--mount", "/bin/true"]).returncode != 0:
        pytest.skip("no mount namespace can be made here")
    py_zip(s.bundle_path)
    launcher, cwd, env = start(s)
    r = s.run(under=["/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                     '/usr/bin/mount -t tmpfs none /proc && exec "$@"', "sh"],
              launcher=launcher, env=env, cwd=cwd, timeout=300)
    handed_over(r)
    assert read_tree(s.app_dir) == expected_tree(s.bundle_path)
    assert (s.app_dir / STAMP).read_bytes() == b"ok"
    run = s.calls(s.log)[-1]
    assert run["argv"][1] == str(s.app_dir / "main.py") and run["fds"] is None


@pytest.mark.skipif(bool(WRAPPER), reason="the wrapper, not the launcher, would be started from the descriptor")
def test_bundle_is_found_when_started_from_a_descriptor(s):
    """Started by fexecve, as service managers start programs, the launcher
    knows its path only as a descriptor that the start closed; the bundle
    beside its file is found all the same."""
    py_zip(s.bundle_path)
    starter = ("import os, sys\n"
               "fd = os.open(sys.argv[1], os.O_RDONLY | os.O_CLOEXEC)\n"
               "os.execve(fd, sys.argv[1:], os.environ)\n")
    r = s.run(under=["/usr/bin/python3", "-c", starter], timeout=300)
    handed_over(r)
    assert read_tree(s.app_dir) == expected_tree(s.bundle_path)


@pytest.mark.parametrize("content", [b"", b"hello, not a zip\n", "truncated"])
def test_not_a_zip_fails_every_start(s, content):
    if content == "truncated":
        py_zip(s.bundle_path)
        content = s.bundle_path.read_bytes()[:-30]
    s.bundle_path.write_bytes(content)
    for _ in range(2):
        failed(s.run(), 71, f'"{s.bundle_path}"')
        assert list(s.app_dir.iterdir()) == []
    assert s.calls(s.log) == []


def encrypted_with_infozip(s):
    src = write_tree(s.root / "src", {"before.txt": b"before", "secret.txt": b"secret" * 50,
                                      "after.txt": b"after"})
    infozip(s.bundle_path, src, names=["before.txt"])
    infozip(s.bundle_path, src, "-P", "pw", names=["secret.txt"])
    infozip(s.bundle_path, src, names=["after.txt"])


def crafted_with(bad):
    def make(s):
        write_zip(s.bundle_path, [M("before.txt", b"before"), bad,
                                M("after.txt", b"after")])
    return make


BAD_MEMBERS = [
    ("encrypted-infozip", encrypted_with_infozip),
    ("method-93-zstd", crafted_with(M("bad", b"zstandard data " * 100, method=93))),
    ("bad-crc-stored", crafted_with(M("bad", b"data", crc=0x12345678))),
    ("bad-crc-deflate", crafted_with(M("bad", b"data" * 1000, method=8, crc=1))),
    ("encrypted-flag-only", crafted_with(M("bad", b"plain", flags=1))),
    ("damaged-deflate", crafted_with(M("bad", b"x" * 100, method=8, raw=b"\xff" * 40))),
    ("name-dotdot", crafted_with(M("..", b"x"))),
    ("name-empty", crafted_with(M("", b"x"))),
    ("name-dot-slash-dotdot", crafted_with(M("./..", b"x"))),
    ("file-in-the-way", crafted_with(M("before.txt/x", b"x"))),
    ("directory-in-the-way", lambda s: write_zip(s.bundle_path, [
        M("before.txt", b"before"), M("d/"), M("d", b"x"),
        M("after.txt", b"after")])),
]


@pytest.mark.parametrize("make", [b[1] for b in BAD_MEMBERS], ids=[b[0] for b in BAD_MEMBERS])
def test_failing_member_keeps_the_members_before_it(s, make):
    make(s)
    failed(s.run(), 71)
    assert (s.app_dir / "before.txt").read_bytes() == b"before"
    assert not (s.app_dir / "after.txt").exists()
    assert not (s.app_dir / STAMP).exists()
    assert s.calls(s.log) == []


def test_deflate64_from_7z_fails(s):
    src = write_tree(s.root / "src", APP)
    sevenzip(s.bundle_path, src, "-mm=Deflate64")
    failed(s.run(), 71)
    assert not (s.app_dir / STAMP).exists()


# (raw name, general-purpose flags, where it must land under app_v100)
NAMES = [
    (b"../../x", 0, "x"),
    (b"/etc/x", 0, "etc/x"),
    (b"a/../b", 0, "a/b"),
    (b"a//b", 0, "a/b"),
    (b"./c/./d", 0, "c/d"),
    (b"back\\slash", 0, "back\\slash"),
    ("Grüße ½.txt".encode("cp437"), 0, "Grüße ½.txt"),
    ("世界 ação.txt".encode(), 0x800, "世界 ação.txt"),
    # UTF-8 bytes without bit 11 are read as code page 437 all the same.
    ("é".encode(), 0, "├⌐"),
]


@pytest.mark.parametrize("raw,flags,where", NAMES, ids=[repr(n[0]) for n in NAMES])
def test_member_names(s, raw, flags, where):
    write_zip(s.bundle_path, [M("main.py", b"app"), M(raw, b"payload", flags=flags)])
    handed_over(s.run())
    parents = {"/".join(where.split("/")[:i]): None for i in range(1, where.count("/") + 1)}
    assert read_tree(s.app_dir) == {"main.py": b"app", where: b"payload", **parents}
    assert sorted(os.listdir(s.xdg)) == ["Marenlode"]
    assert sorted(os.listdir(s.data_root)) == ["app_v100"]


def test_directory_members(s):
    """Names ending in "/" are directories (also "../d/"); data is never taken from them."""
    write_zip(s.bundle_path, [M("d1/"), M("../d2/"), M("d3/sub/"),
                            M("d1/f", b"f"), M("d1/")])
    handed_over(s.run())
    assert read_tree(s.app_dir) == {"d1": None, "d1/f": b"f", "d2": None, "d3": None,
                                    "d3/sub": None}


def special_crafted(s):
    write_zip(s.bundle_path, [
        M("link", b"/etc/passwd", mode=0o120777),
        M("uplink", b"..", mode=0o120777),
        M("run.sh", b"#!/bin/sh\n", mode=0o100755),
        M("setuid", b"x", mode=0o104755),
        M("private/", mode=0o040700),
        M("fifo", b"", mode=0o010644),
    ])
    return {"link": b"/etc/passwd", "uplink": b"..", "run.sh": b"#!/bin/sh\n",
            "setuid": b"x", "private": None, "fifo": b""}


def special_infozip(s):
    src = s.root / "src"
    write_tree(src, {"run.sh": b"#!/bin/sh\n", "private/f": b"f"})
    os.chmod(src / "run.sh", 0o755)
    os.chmod(src / "private", 0o700)
    os.symlink("/etc/passwd", src / "link")
    infozip(s.bundle_path, src, "-y")
    return {"link": b"/etc/passwd", "run.sh": b"#!/bin/sh\n", "private": None,
            "private/f": b"f"}


@pytest.mark.parametrize("make,umask", [(special_crafted, 0o022), (special_crafted, 0o077),
                                        (special_infozip, 0o022)],
                         ids=["crafted-022", "crafted-077", "infozip-y-022"])
def test_kinds_and_modes_are_not_applied(s, make, umask):
    """Symbolic links, executables, special files: regular files with the
    default permission bits; directories too get only the defaults."""
    expected = make(s)
    handed_over(s.run(preexec_fn=lambda: os.umask(umask)))
    assert read_tree(s.app_dir) == expected
    for rel, data in expected.items():
        mode = os.lstat(s.app_dir / rel).st_mode
        want = 0o040777 if data is None else 0o100666
        assert oct(mode) == oct(want & ~umask), rel
    for d in (s.data_root, s.app_dir):
        assert oct(d.stat().st_mode & 0o7777) == oct(0o777 & ~umask)
    assert oct((s.app_dir / STAMP).stat().st_mode & 0o7777) == oct(0o666 & ~umask)


@pytest.mark.parametrize("method", [zipfile.ZIP_DEFLATED, zipfile.ZIP_LZMA], ids=["deflate", "lzma"])
def test_big_member_is_streamed(s, method):
    """300 MB of zeros in one member: the launcher's peak memory stays small.
    The stamp cannot be written, so the launcher ends after the whole
    extraction without handing over, and GNU time measures the launcher alone."""
    size = 300 << 20
    with zipfile.ZipFile(s.bundle_path, "w", method) as z:
        with z.open(zipfile.ZipInfo("zeros.bin"), "w", force_zip64=True) as f:
            chunk = bytes(1 << 20)
            for _ in range(size >> 20):
                f.write(chunk)
    (s.app_dir / STAMP).mkdir(parents=True)
    rss = s.root / "rss.txt"
    r = s.run(under=["/usr/bin/time", "-f", "%M", "-o", rss], timeout=600)
    try:
        failed(r, 71, f'"{s.app_dir / STAMP}"')
        assert (s.app_dir / "zeros.bin").stat().st_size == size
        peak_kib = int(rss.read_text().split()[-1])
        # Behind a wrapper the figure is the wrapper's own.
        assert WRAPPER or peak_kib < 16 * 1024, f"peak RSS {peak_kib} KiB"
    finally:
        (s.app_dir / "zeros.bin").unlink(missing_ok=True)
