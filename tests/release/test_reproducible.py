"""Two release builds of the same tree give the same bytes.

scripts/test-release.sh has made the release in the project's dist/. Here it
is made again from a clone in another directory, owned by another user, with
the files' times a month back and their modes group-writable, under another
umask and in another time zone, in the same build root (so that only the build itself runs again), and the two are
compared byte for byte.
"""
import hashlib
import io
import os
import subprocess
import tarfile
import time

from roots import DIST, PROJECT, RELEASE_FILES, RELEASE_ROOT, clone_of_the_tree, run

# Both architectures' tarballs and packages.
NAMES = [f.name for f in RELEASE_FILES]
MONTH = 31 * 24 * 3600


def run_bytes(*argv, **kw):
    return run(*argv, text=False, **kw)


def members(data):
    """{name: (mode, owner, time, SHA-256 of the content)} of a tar archive."""
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return {m.name: (oct(m.mode), f"{m.uid}:{m.gid}", m.mtime,
                         hashlib.sha256(tar.extractfile(m).read()).hexdigest()[:12] if m.isfile()
                         else m.linkname)
                for m in tar.getmembers()}


def archives(path):
    """The tar archives a release file is made of, by name."""
    if path.name.endswith(".tar.gz"):
        return {"tarball": path.read_bytes()}
    return {part: run_bytes("dpkg-deb", f"--{part}-tarfile", path).stdout for part in ("ctrl", "fsys")}


def differences(first, second):
    """What differs between two release files, member by member."""
    out = []
    a, b = archives(first), archives(second)
    for part in a:
        ma, mb = members(a[part]), members(b[part])
        for name in sorted(set(ma) | set(mb)):
            if ma.get(name) != mb.get(name):
                out.append(f"{first.name} {part} {name}: {ma.get(name)} != {mb.get(name)}")
    return out or [f"{first.name}: the members agree; the wrapping differs"]


def test_second_build_from_another_clone_gives_the_same_bytes(tmp_path):
    clone = tmp_path / "outro-lugar" / "marenlode"
    clone.parent.mkdir()
    clone_of_the_tree(clone)
    # Checked out a month ago under umask 002.
    past = time.time() - MONTH
    for path in [clone, *clone.rglob("*")]:
        if not path.is_symlink():
            path.chmod(path.stat().st_mode | 0o020)
        os.utime(path, (past, past), follow_symlinks=False)
    # git must read the time of the last commit from a clone that root does
    # not own, as with a user's checkout built with sudo.
    run("chown", "-R", "65534:65534", clone)
    # SOURCE_DATE_EPOCH, when the first build was given one, is given again.
    env = dict(os.environ, TZ="America/Sao_Paulo", LANG="pt_BR.UTF-8",
               MARENLODE_RELEASE_ROOT=str(RELEASE_ROOT))
    res = subprocess.run(["sh", "-c", "umask 002 && exec sh scripts/release.sh"], cwd=clone,
                         env=env, capture_output=True, text=True, timeout=1800)
    assert res.returncode == 0, res.stdout[-4000:] + res.stderr[-4000:]

    sums = (DIST / "SHA256SUMS").read_text()
    assert [line.split("  ")[1] for line in sums.splitlines()] == NAMES
    for line in sums.splitlines():
        digest, name = line.split("  ")
        assert hashlib.sha256((DIST / name).read_bytes()).hexdigest() == digest, name
    for name in NAMES:
        if (DIST / name).read_bytes() != (clone / "dist" / name).read_bytes():
            raise AssertionError("\n".join(differences(DIST / name, clone / "dist" / name)))
    assert (clone / "dist/SHA256SUMS").read_text() == sums


def test_every_time_in_the_release_is_the_last_commits():
    """Unless SOURCE_DATE_EPOCH was given to the release build."""
    given = os.environ.get("SOURCE_DATE_EPOCH")
    when = int(given) if given else int(run_bytes(
        "git", "-c", "safe.directory=*", "-C", PROJECT, "log", "-1", "--format=%ct").stdout)
    times = {}
    for name in NAMES:
        for part, data in archives(DIST / name).items():
            times[f"{name} {part}"] = {m[2] for m in members(data).values()}
    assert times == {key: {when} for key in times}
    # The packages' own members too: the time in each ar header.
    for deb in (n for n in NAMES if n.endswith(".deb")):
        data = (DIST / deb).read_bytes()
        assert data[:8] == b"!<arch>\n"
        offset, ar_times = 8, {}
        while offset < len(data):
            header = data[offset:offset + 60]
            name, mtime, size = header[:16].strip(), int(header[16:28]), int(header[48:58])
            ar_times[name.decode()] = mtime
            offset += 60 + size + size % 2
        assert ar_times == dict.fromkeys(["debian-binary", "control.tar.gz", "data.tar.gz"], when), deb
