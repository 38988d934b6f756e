"""Good archives are unpacked exactly: archives written by real writers, with
members whose sizes lie on and around every buffer and window of the reader,
each unpacked by the launcher and compared byte for byte with what Python's
zipfile reads from the same archive.

The reader reads through a 1 MiB window, decodes into a 1 MiB buffer, starts
write-back every 8 MiB, gives an LZMA member an 8 MiB dictionary first, and
looks for the end record in the last 64 KiB; a codec loop that gives up while
its decoder still holds output fails at sizes a little past one of these, so
the sizes below sit on them, one byte either side, and a few hundred bytes
to a few KiB past. Every writer gets one archive per kind of content, with
all the sizes as its members, so that the launcher starts a few dozen times,
not a few thousand. A seeded random batch draws writers, sizes and contents
the same way; MARENLODE_ARCHIVE_SEED picks another seed.
"""
import concurrent.futures
import os
import random
import shutil
import zipfile

import pytest

from support.archives import bsdtar, expected_tree, infozip, py_zip, sevenzip
from support.launcher import handed_over
from support.layout import STAMP
from support.trees import read_tree, write_tree

KIB, MIB = 1 << 10, 1 << 20
SIZES = [
    0, 1, 64 * KIB - 1, 64 * KIB, 64 * KIB + 1,
    MIB - 1, MIB, MIB + 1, MIB + 100, MIB + 300, MIB + 3000,
    2 * MIB - 1, 2 * MIB + 1, 2 * MIB + 2500, 3 * MIB + 700,
    8 * MIB - 1, 8 * MIB + 1,
]
LONGEST = 8 * MIB + 64 * KIB  # what the random batch may draw too


# -- contents -------------------------------------------------------------------

def _text(rng, size):
    """Words of a made-up language: about as compressible as prose (deflate
    takes it to a little under half)."""
    words = ["".join(rng.choice("etaoinshrdlucmfwypvbgkjqxz") for _ in range(rng.randint(1, 9)))
             for _ in range(3000)]
    out = bytearray()
    while len(out) < size:
        line = " ".join(rng.choices(words, k=rng.randint(4, 14)))
        out += (line[0].upper() + line[1:] + ".\n").encode()
    return bytes(out[:size])


def _mixed(rng, size):
    """Runs of zeros, text and noise, a few hundred bytes to some KiB each:
    the decoder switches between long matches and literals all the time."""
    text, noise = _text(rng, 256 * KIB), rng.randbytes(256 * KIB)
    out = bytearray()
    while len(out) < size:
        n = rng.randint(200, 12 * KIB)
        kind = rng.randrange(3)
        at = rng.randrange(256 * KIB - n)
        out += bytes(n) if kind == 0 else (text if kind == 1 else noise)[at:at + n]
    return bytes(out[:size])


_rng = random.Random(14)
CONTENT = {
    "zeros": bytes(LONGEST),
    "text": _text(_rng, LONGEST),
    "random": _rng.randbytes(LONGEST),
    "mixed": _mixed(_rng, LONGEST),
}


# -- writers --------------------------------------------------------------------

def _python(method):
    return lambda out, files, src: py_zip(out, files, method)


def _tool(make, *args):
    return lambda out, files, src: make(out, src, *args)


# (id, writer(out path, {name: bytes}, source tree with those files), the
# method it gives a compressible member). Python's LZMA is the slowest to
# write by far, so its rows come last and are written first.
WRITERS = [
    ("zip-0", _tool(infozip, "-0"), 0),
    ("zip-1", _tool(infozip, "-1"), 8),
    ("zip-6", _tool(infozip), 8),
    ("zip-9", _tool(infozip, "-9"), 8),
    ("zip-bzip2", _tool(infozip, "-Z", "bzip2"), 12),
    ("7z-deflate", _tool(sevenzip, "-mm=Deflate"), 8),
    ("7z-lzma", _tool(sevenzip, "-mm=LZMA"), 14),
    ("bsdtar", _tool(bsdtar), 8),
    ("zipfile-stored", _python(zipfile.ZIP_STORED), 0),
    ("zipfile-deflate", _python(zipfile.ZIP_DEFLATED), 8),
    ("zipfile-bzip2", _python(zipfile.ZIP_BZIP2), 12),
    ("zipfile-lzma", _python(zipfile.ZIP_LZMA), 14),
]


# -- the archives -----------------------------------------------------------------

def table_members(content):
    return {f"{content}/{size:08d}.bin": CONTENT[content][:size] for size in SIZES}


def random_batch(seed, archives=10):
    """(id, writer id, members) drawn from seed: sizes near a multiple of one
    of the reader's sizes or anywhere up to a few MiB, contents per member."""
    rng = random.Random(seed)
    writers = [w[0] for w in WRITERS]
    batch = []
    for i in range(archives):
        members = {}
        for j in range(rng.randint(3, 6)):
            if rng.random() < 0.75:
                unit = rng.choice([64 * KIB, MIB, MIB, 8 * MIB])
                k = rng.randint(1, 3) if unit < 8 * MIB else 1
                size = max(0, unit * k + rng.randint(-4 * KIB, 4 * KIB))
            else:
                size = int(2 ** rng.uniform(0, 22))
            content = rng.choice(list(CONTENT))
            start = rng.randrange(LONGEST - size + 1)
            members[f"r{j}/{content}-{size}.bin"] = CONTENT[content][start:start + size]
        batch.append((f"seed{seed}-{i}", rng.choice(writers), members))
    return batch


SEED = int(os.environ.get("MARENLODE_ARCHIVE_SEED", "1414"))
TABLE = [(f"{w}-{c}", w, c) for w, _, _ in WRITERS for c in CONTENT]
BATCH = random_batch(SEED)


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    """Every archive of the table and of the batch, written in the background
    as the tests start (the writers and the codecs run outside the GIL): the
    first tests wait for theirs while the others are still being made."""
    root = tmp_path_factory.mktemp("writers")
    trees = {c: write_tree(root / "src" / c, table_members(c)) for c in CONTENT}
    writer = {w[0]: w[1] for w in WRITERS}

    def make(name, writer_id, files, src):
        if src is None:
            src = write_tree(root / "src" / name, files)
        out = root / f"{name}.zip"
        writer[writer_id](out, files, src)
        return out

    pool = concurrent.futures.ThreadPoolExecutor(min(8, os.cpu_count() or 1))
    # Python's LZMA rows first: each takes longer to write than all the rows
    # before it take to run.
    first = sorted(TABLE, key=lambda t: t[1] != "zipfile-lzma")
    futures = {name: pool.submit(make, name, w, table_members(c), trees[c]) for name, w, c in first}
    futures.update({name: pool.submit(make, name, w, files, None) for name, w, files in BATCH})
    yield futures
    pool.shutdown(cancel_futures=True)
    shutil.rmtree(root, ignore_errors=True)


def unpacks_exactly(scratch, archive):
    """One first start over archive: it hands over, and the application
    directory holds exactly what zipfile reads from the archive."""
    shutil.move(archive, scratch.bundle_path)
    scratch.stand_in(scratch.bin / "python3")
    try:
        handed_over(scratch.run(timeout=300))
        assert (scratch.app_dir / STAMP).read_bytes() == b"ok"
        want, got = expected_tree(scratch.bundle_path), read_tree(scratch.app_dir)
        wrong = sorted(n for n in set(want) | set(got) if want.get(n) != got.get(n))
        assert not wrong, f"differ from what zipfile reads: {wrong}"
    finally:
        shutil.rmtree(scratch.data_root, ignore_errors=True)


@pytest.mark.parametrize("name, writer, content", TABLE, ids=[t[0] for t in TABLE])
def test_writer_and_content(scratch, archives, name, writer, content):
    archive = archives[name].result()
    if content == "text":
        # The writer uses the method its row names: text compresses, so no
        # writer falls back to storing it.
        method = next(w[2] for w in WRITERS if w[0] == writer)
        with zipfile.ZipFile(archive) as z:
            big = [i for i in z.infolist() if i.file_size > 64 * KIB]
        assert {i.compress_type for i in big} == {method}
        if writer == "bsdtar":  # a streaming writer: sizes follow the data
            assert all(i.flag_bits & 0x08 for i in big)
    unpacks_exactly(scratch, archive)


@pytest.mark.parametrize("name", [b[0] for b in BATCH])
def test_random_batch(scratch, archives, name):
    print(f"random batch seed {SEED} (MARENLODE_ARCHIVE_SEED)")
    unpacks_exactly(scratch, archives[name].result())
