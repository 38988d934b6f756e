"""The codecs' pinned source packages: fetched only as pinned, built only as
pinned.

scripts/fetch-codecs.sh is pointed at a mirror on the loopback interface that
serves the files which the project's own fetch left in third_party/ (the
archive's pool for two packages, the security archive's for xz-utils, as on
the real mirrors), and, for the refusals, one file altered. The build's check
(cmake/codecs.cmake) is tried by configuring the project over codec trees
assembled in a scratch directory.
"""
import http.server
import os
import pathlib
import shutil
import subprocess
import threading

import pytest

PROJECT = pathlib.Path(__file__).resolve().parent.parent
PINS = PROJECT / "cmake/codec-sources.txt"
FETCHED = PROJECT / "third_party"


def pins():
    """{package: (version, [(file, sha256), ...])} from cmake/codec-sources.txt."""
    out = {}
    for line in PINS.read_text().splitlines():
        if line[:1].isalpha():
            package, version, name, digest = line.split()
            out.setdefault(package, (version, []))[1].append((name, digest))
    return out


PINS_BY_PACKAGE = pins()


def package_dir(base, package):
    return base / f"{package}_{PINS_BY_PACKAGE[package][0]}"


def pool(package):
    return package[:4] if package.startswith("lib") else package[0]


class Mirror:
    """An archive and a security archive over HTTP on 127.0.0.1, recording
    every path asked for."""

    def __init__(self, top):
        self.top = top
        self.requests = []
        mirror = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kw):
                super().__init__(*args, directory=str(top), **kw)

            def do_GET(self):
                mirror.requests.append(self.path)
                super().do_GET()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        port = self.server.server_address[1]
        self.env = dict(os.environ, MARENLODE_MIRROR=f"http://127.0.0.1:{port}/debian",
                        MARENLODE_SECURITY_MIRROR=f"http://127.0.0.1:{port}/debian-security")

    def serve(self, package, archive):
        """Puts the package's pinned files into the archive's pool ("debian")
        or the security archive's ("debian-security")."""
        sub = "pool/main" if archive == "debian" else "pool/updates/main"
        where = self.top / archive / sub / pool(package) / package
        where.mkdir(parents=True, exist_ok=True)
        for name, _ in PINS_BY_PACKAGE[package][1]:
            shutil.copy(package_dir(FETCHED, package) / name, where / name)
        return where

    def fetch(self, out):
        return subprocess.run(["sh", PROJECT / "scripts/fetch-codecs.sh", out], env=self.env,
                              capture_output=True, text=True, timeout=300)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def mirror(tmp_path):
    for package in PINS_BY_PACKAGE:
        assert (package_dir(FETCHED, package) / "source").is_dir(), \
            "run scripts/fetch-codecs.sh first (scripts/install-deps.sh does)"
    m = Mirror(tmp_path / "www")
    m.serve("libisal", "debian")
    m.serve("bzip2", "debian")
    m.serve("xz-utils", "debian-security")
    yield m
    m.close()


def tree(top):
    """Every path under top with its size (links as their target)."""
    return {str(p.relative_to(top)): os.readlink(p) if p.is_symlink() else p.stat().st_size
            for p in top.rglob("*") if not p.is_dir() or p.is_symlink()}


def test_fetch_unpacks_every_pinned_package_and_leaves_a_second_run_alone(mirror, tmp_path):
    out = tmp_path / "out"
    res = mirror.fetch(out)
    assert res.returncode == 0, res.stdout + res.stderr
    assert sorted(p.name for p in out.iterdir()) == sorted(
        package_dir(out, p).name for p in PINS_BY_PACKAGE)
    for package, (version, files) in PINS_BY_PACKAGE.items():
        got = package_dir(out, package)
        assert sorted(p.name for p in got.iterdir()) == sorted([*(n for n, _ in files), "source"])
        # Debian's patches applied: the tree is the one the project builds.
        assert tree(got / "source") == tree(package_dir(FETCHED, package) / "source"), package
        changelog = (got / "source/debian/changelog").read_text().splitlines()[0]
        assert changelog.startswith(f"{package} ({version}) "), changelog
    # xz-utils came from the security archive, after the archive had none.
    xz = [r for r in mirror.requests if "/xz-utils/" in r]
    assert xz and all(r.startswith(("/debian/pool/main/x/xz-utils/",
                                    "/debian-security/pool/updates/main/x/xz-utils/")) for r in xz)
    assert "%2b" in xz[0] and "+" not in "".join(xz)

    mirror.requests.clear()
    again = mirror.fetch(out)
    assert (again.returncode, again.stdout, mirror.requests) == (0, "", [])


@pytest.mark.parametrize("change", ["altered", "missing"])
def test_fetch_refuses_a_package_whose_file_is_not_the_pinned_one(mirror, tmp_path, change):
    orig = next(n for n, _ in PINS_BY_PACKAGE["bzip2"][1] if ".orig." in n)
    served = mirror.top / "debian/pool/main/b/bzip2" / orig
    if change == "altered":
        with open(served, "ab") as f:
            f.write(b"\0")
    else:
        served.unlink()
    out = tmp_path / "out"
    res = mirror.fetch(out)
    assert res.returncode != 0
    assert f"no {orig} with the pinned SHA-256" in res.stderr, res.stderr
    # Nothing half-made is left: no bzip2 tree, no scratch directory.
    assert not package_dir(out, "bzip2").exists()
    assert not [p for p in out.iterdir() if p.name.startswith(".")]


XZ_VERSION = PINS_BY_PACKAGE["xz-utils"][0]


def assemble(base, change):
    """Codec trees for a configure run: links to the fetched ones, with
    xz-utils changed as named."""
    base.mkdir()
    for package in PINS_BY_PACKAGE:
        fetched = package_dir(FETCHED, package)
        if package != "xz-utils" or change == "as fetched":
            (base / fetched.name).symlink_to(fetched)
            continue
        if change == "another version":
            (base / f"xz-utils_{XZ_VERSION}~other").symlink_to(fetched)
            continue
        mine = base / fetched.name
        mine.mkdir()
        (mine / "source").symlink_to(fetched / "source")
        dsc = next(n for n, _ in PINS_BY_PACKAGE[package][1] if n.endswith(".dsc"))
        text = (fetched / dsc).read_bytes()
        if change == "another .dsc":
            text = text.replace(XZ_VERSION.encode(), f"{XZ_VERSION}~other".encode(), 1)
        (mine / dsc).write_bytes(text)


@pytest.mark.parametrize("change,accepted", [
    ("as fetched", True),
    ("another .dsc", False),
    ("another version", False),
])
def test_build_takes_only_the_pinned_source(tmp_path, change, accepted):
    codecs = tmp_path / "codecs"
    assemble(codecs, change)
    res = subprocess.run(["cmake", "-S", PROJECT, "-B", tmp_path / "build", "-DMARENLODE_TESTS=OFF",
                          f"-DMARENLODE_CODEC_SOURCES={codecs}"],
                         capture_output=True, text=True, timeout=300)
    if accepted:
        assert res.returncode == 0, res.stdout + res.stderr
        return
    assert res.returncode != 0, res.stdout
    message = " ".join(res.stderr.split())
    assert f"{codecs}/xz-utils_{XZ_VERSION} holds no xz-utils {XZ_VERSION}" in message, res.stderr
    assert "run scripts/fetch-codecs.sh" in message
