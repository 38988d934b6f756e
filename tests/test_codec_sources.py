"""The codecs' pinned source packages: kept in the repository, fetched only as
pinned, built only as pinned, with no network.

scripts/fetch-codecs.sh (which brings in a new pin) is pointed at a mirror on
the loopback interface that serves the repository's codec-sources/ (the
archive's pool for two packages, the security archive's for xz-utils, as on
the real mirrors), and, for the refusals, one file altered. The build's check
(cmake/codecs.cmake) is tried by configuring the project from a copy of the
repository's files in a network namespace of its own, and over codec trees
assembled in a scratch directory.
"""
import hashlib
import http.server
import os
import pathlib
import shutil
import subprocess
import threading

import pytest

PROJECT = pathlib.Path(__file__).resolve().parent.parent
PINS = PROJECT / "cmake/codec-sources.txt"
KEPT = PROJECT / "codec-sources"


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
            shutil.copy(KEPT / name, where / name)
        return where

    def fetch(self, out):
        return subprocess.run(["sh", PROJECT / "scripts/fetch-codecs.sh", out], env=self.env,
                              capture_output=True, text=True, timeout=300)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def mirror(tmp_path):
    m = Mirror(tmp_path / "www")
    m.serve("libisal", "debian")
    m.serve("bzip2", "debian")
    m.serve("xz-utils", "debian-security")
    yield m
    m.close()


def test_the_repository_holds_every_pinned_file():
    for package, (version, files) in PINS_BY_PACKAGE.items():
        for name, digest in files:
            assert hashlib.sha256((KEPT / name).read_bytes()).hexdigest() == digest, name


def test_fetch_brings_every_pinned_file_and_leaves_a_second_run_alone(mirror, tmp_path):
    out = tmp_path / "out"
    res = mirror.fetch(out)
    assert res.returncode == 0, res.stdout + res.stderr
    names = [n for _, files in PINS_BY_PACKAGE.values() for n, _ in files]
    assert sorted(p.name for p in out.iterdir()) == sorted(names)
    for name in names:
        assert (out / name).read_bytes() == (KEPT / name).read_bytes(), name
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
    # Nothing half-made is left: no such file, no scratch file.
    assert not (out / orig).exists()
    assert not [p for p in out.iterdir() if p.name.startswith(".")]


XZ_VERSION = PINS_BY_PACKAGE["xz-utils"][0]


def offline(*argv, cwd=None):
    """argv in a network namespace of its own: no network at all."""
    return subprocess.run(["unshare", "--net", "--", *map(str, argv)], cwd=cwd,
                          capture_output=True, text=True, timeout=1800)


def copy_of_the_repository(dest):
    """The files that a clone holds (tracked, or new and not ignored)."""
    names = subprocess.run(["git", "-c", "safe.directory=*", "-C", PROJECT, "ls-files", "-z",
                            "--cached", "--others", "--exclude-standard"],
                           capture_output=True, check=True).stdout.decode().split("\0")
    for name in filter(None, names):
        if (PROJECT / name).is_file():
            (dest / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(PROJECT / name, dest / name)
    return dest


@pytest.fixture(scope="module")
def clone(tmp_path_factory):
    return copy_of_the_repository(tmp_path_factory.mktemp("clone"))


@pytest.fixture(scope="module")
def configured(clone):
    """The copy configured offline: the build unpacks the codecs into its tree."""
    res = offline("cmake", "-S", clone, "-B", clone / "build", "-DMARENLODE_TESTS=OFF")
    assert res.returncode == 0, res.stdout + res.stderr
    return clone / "build"


def test_a_clone_builds_its_codecs_with_no_network(configured):
    for package, (version, _) in PINS_BY_PACKAGE.items():
        source = package_dir(configured / "codec-sources", package) / "source"
        # Debian's patches applied: the tree is the one Debian builds.
        changelog = (source / "debian/changelog").read_text().splitlines()[0]
        assert changelog.startswith(f"{package} ({version}) "), changelog
    res = offline("cmake", "--build", configured, "-j", "6", "--target", "marenlode")
    assert res.returncode == 0, res.stdout + res.stderr
    assert (configured / "marenlode").is_file()


@pytest.mark.parametrize("change", ["altered", "missing"])
def test_build_refuses_a_kept_file_that_is_not_the_pinned_one(clone, tmp_path, change):
    mine = tmp_path / "clone"
    shutil.copytree(clone, mine, ignore=shutil.ignore_patterns("build"))
    orig = next(n for n, _ in PINS_BY_PACKAGE["bzip2"][1] if ".orig." in n)
    if change == "altered":
        with open(mine / "codec-sources" / orig, "ab") as f:
            f.write(b"\0")
    else:
        (mine / "codec-sources" / orig).unlink()
    res = offline("cmake", "-S", mine, "-B", mine / "build", "-DMARENLODE_TESTS=OFF")
    assert res.returncode != 0, res.stdout
    message = " ".join(res.stderr.split())
    assert f"{mine}/codec-sources/{orig} is missing or not the file whose SHA-256" in message, res.stderr
    assert "run scripts/fetch-codecs.sh" in message
    assert not package_dir(mine / "build/codec-sources", "bzip2").exists()


def assemble(base, unpacked, change):
    """Codec trees for a configure run: links to the ones a build unpacked,
    with xz-utils changed as named."""
    base.mkdir()
    for package in PINS_BY_PACKAGE:
        made = package_dir(unpacked, package)
        if package != "xz-utils" or change == "as unpacked":
            (base / made.name).symlink_to(made)
            continue
        if change == "another version":
            (base / f"xz-utils_{XZ_VERSION}~other").symlink_to(made)
            continue
        mine = base / made.name
        mine.mkdir()
        (mine / "source").symlink_to(made / "source")
        dsc = next(n for n, _ in PINS_BY_PACKAGE[package][1] if n.endswith(".dsc"))
        text = (made / dsc).read_bytes()
        if change == "another .dsc":
            text = text.replace(XZ_VERSION.encode(), f"{XZ_VERSION}~other".encode(), 1)
        (mine / dsc).write_bytes(text)


@pytest.mark.parametrize("change,accepted", [
    ("as unpacked", True),
    ("another .dsc", False),
    ("another version", False),
])
def test_build_takes_only_the_pinned_source(configured, tmp_path, change, accepted):
    codecs = tmp_path / "codecs"
    assemble(codecs, configured / "codec-sources", change)
    res = subprocess.run(["cmake", "-S", PROJECT, "-B", tmp_path / "build", "-DMARENLODE_TESTS=OFF",
                          f"-DMARENLODE_CODEC_SOURCES={codecs}"],
                         capture_output=True, text=True, timeout=300)
    if accepted:
        assert res.returncode == 0, res.stdout + res.stderr
        # Trees given are used as they are: nothing is unpacked.
        assert not (tmp_path / "build/codec-sources").exists()
        return
    assert res.returncode != 0, res.stdout
    message = " ".join(res.stderr.split())
    assert f"{codecs}/xz-utils_{XZ_VERSION} holds no xz-utils {XZ_VERSION}" in message, res.stderr


@pytest.mark.parametrize("processor", ["riscv64", "armv7l", "i686"])
def test_configure_refuses_a_processor_without_codec_kernels(clone, tmp_path, processor):
    """The codecs are built for x86-64 and aarch64 alone; a build for another
    processor stops at configure time, not with a codec half built."""
    res = offline("cmake", "-S", clone, "-B", tmp_path / "build", "-DMARENLODE_TESTS=OFF",
                  "-DCMAKE_SYSTEM_NAME=Linux", f"-DCMAKE_SYSTEM_PROCESSOR={processor}")
    assert res.returncode != 0, res.stdout
    message = " ".join(res.stderr.split())
    assert f'the launcher is built for x86_64 or aarch64, not for "{processor}"' in message, res.stderr
    assert not (tmp_path / "build/codecs").exists()
