"""Installation and the Debian package.

The build tree is installed twice, with `cmake --install` into a scratch
prefix and with `cpack -G DEB` into a scratch output directory whose package
is unpacked with `dpkg-deb -x`; both trees must have the same layout, start
the application through bin/marenlode and carry desktop files that the
freedesktop and AppStream validators accept. The package's control data is
checked against what the launcher really needs at run time.
"""
import gzip
import os
import pathlib
import re
import stat
import struct
import subprocess
import xml.etree.ElementTree as ET
import zipfile

import pytest

from support.launcher import EMULATOR
from support.packaging import apt_command, gui_libraries, gui_packages

BUILD = pathlib.Path(os.environ.get("MARENLODE_BUILD_DIR", ""))
APPSTREAM_ID = "org.marenlode.marenlode"
PACKAGING = pathlib.Path(__file__).resolve().parent.parent / "packaging"

# Every installed entry, relative to the prefix: kind and permission bits
# (None for the link, whose target is checked on its own).
LAYOUT = {
    "bin/marenlode": ("link", None),
    "lib/marenlode/marenlode": ("file", 0o755),
    "lib/marenlode/app_bundle.zip": ("file", 0o644),
    "share/applications/marenlode.desktop": ("file", 0o644),
    f"share/metainfo/{APPSTREAM_ID}.metainfo.xml": ("file", 0o644),
    "share/icons/hicolor/scalable/apps/marenlode.svg": ("file", 0o644),
    "share/icons/hicolor/256x256/apps/marenlode.png": ("file", 0o644),
    "share/man/man1/marenlode.1.gz": ("file", 0o644),
    "share/doc/marenlode/copyright": ("file", 0o644),
    "share/doc/marenlode/changelog.Debian.gz": ("file", 0o644),
    "share/lintian/overrides/marenlode": ("file", 0o644),
}


def run(*argv, **kw):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, check=True, **kw)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    """The package built by cpack from the build tree, in a scratch directory."""
    if not (BUILD / "CPackConfig.cmake").is_file():
        pytest.fail("MARENLODE_BUILD_DIR must name a configured build tree")
    # dpkg-shlibdeps reads the package's dependencies from the installed C
    # library of its architecture, which the release root has and this host
    # has not (tests/release checks the arm64 package).
    if EMULATOR:
        pytest.skip("a cross build's package is made in the release root")
    out = tmp_path_factory.mktemp("cpack")
    run("cpack", "-G", "DEB", "--config", BUILD / "CPackConfig.cmake", "-B", out, cwd=out)
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


@pytest.fixture(scope="module", params=["cmake-install", "deb"])
def prefix(request, tmp_path_factory):
    """An installed tree's /usr: from cmake --install, or the unpacked package."""
    root = tmp_path_factory.mktemp(request.param)
    if request.param == "cmake-install":
        run("cmake", "--install", BUILD, "--prefix", root / "usr")
    else:
        run("dpkg-deb", "-x", request.getfixturevalue("deb"), root)
    return root / "usr"


def sanitized_build():
    return "MARENLODE_SANITIZE:BOOL=ON" in (BUILD / "CMakeCache.txt").read_text()


def control(deb, field):
    return run("dpkg-deb", "-f", deb, field).stdout.strip()


def relations(text):
    """A Depends-style field as {package: version constraint or ""}."""
    out = {}
    for item in filter(None, (i.strip() for i in text.split(","))):
        m = re.fullmatch(r"([a-z0-9.+-]+)(?:\s*\((.+)\))?", item)
        assert m, f"unexpected relation {item!r}"
        out[m.group(1)] = m.group(2) or ""
    return out


def test_layout(prefix):
    found = {str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir() or p.is_symlink()}
    assert found == set(LAYOUT)
    for rel, (kind, mode) in LAYOUT.items():
        st = os.lstat(prefix / rel)
        assert stat.S_ISLNK(st.st_mode) if kind == "link" else stat.S_ISREG(st.st_mode), rel
        if mode is not None:
            assert stat.S_IMODE(st.st_mode) == mode, rel
    # Relative, so that the tree works under any prefix and DESTDIR.
    assert os.readlink(prefix / "bin/marenlode") == "../lib/marenlode/marenlode"
    assert (prefix / "lib/marenlode/app_bundle.zip").read_bytes() == (BUILD / "app_bundle.zip").read_bytes()


@pytest.mark.parametrize("via", ["bin-link", "link-to-bin-link"])
def test_start_through_link_hands_over_to_installed_bundle(prefix, scratch, via):
    """Started through bin/marenlode (or a user's link to it), the launcher finds
    the bundle beside its real file and hands over to the unpacked main.py."""
    launcher = prefix / "bin/marenlode"
    if via == "link-to-bin-link":
        launcher = scratch.home / "marenlode"
        launcher.symlink_to(prefix / "bin/marenlode")
    log = scratch.stand_in(scratch.bin / "python3")
    # What a file manager passes for Exec=marenlode %F.
    media = [str(scratch.home / "gravação 1.ogg"), str(scratch.home / "entrevista.mkv")]
    res = scratch.run(*media, launcher=launcher)
    assert (res.returncode, res.stdout, res.stderr) == (0, b"", b"")

    calls = scratch.calls(log)
    assert calls, "the stand-in interpreter was never started"
    *probes, handover = calls
    main_py = scratch.app_dir / "main.py"
    # The stand-in logs each argument's bytes as latin-1 text.
    expected = [str(scratch.bin / "python3"), str(main_py), *media]
    assert handover["argv"] == [os.fsencode(a).decode("latin-1") for a in expected]
    assert all(p["argv"][1] == "-c" for p in probes)
    with zipfile.ZipFile(prefix / "lib/marenlode/app_bundle.zip") as z:
        assert main_py.read_bytes() == z.read("main.py")
    assert (scratch.app_dir / ".extracted_v100_2").is_file()


def test_desktop_files_validate_and_agree(prefix):
    share = prefix / "share"
    desktop = share / "applications/marenlode.desktop"
    metainfo = share / f"metainfo/{APPSTREAM_ID}.metainfo.xml"
    res = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True)
    assert (res.returncode, res.stdout.strip()) == (0, ""), res.stdout + res.stderr
    # validate-tree also checks the metainfo against the desktop entry beside it.
    res = subprocess.run(["appstreamcli", "validate-tree", "--no-net", "--no-color", prefix.parent],
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stdout + res.stderr

    entry = dict(line.split("=", 1) for line in desktop.read_text().splitlines() if "=" in line)
    # The entry names what the tree installs: the program on bin/, the icon;
    # it starts the launcher in desktop mode, so a failure shows in a dialog.
    env, mode, program, *field_codes = entry["Exec"].split()
    assert (env, mode) == ("env", "MARENLODE_DESKTOP=1")
    assert (prefix / "bin" / program).exists()
    assert field_codes in (["%F"], ["%U"])
    assert entry["TryExec"] == program
    assert entry["Icon"] == "marenlode" and entry["Terminal"] == "false"
    assert {m.split("/")[0] for m in entry["MimeType"].strip(";").split(";")} == {"audio", "video"}

    # Pedantic: not even a hint.
    res = subprocess.run(["appstreamcli", "validate", "--pedantic", "--no-net", "--no-color", metainfo],
                         capture_output=True, text=True)
    assert (res.returncode, re.findall(r"^[EWIP]: .*", res.stdout, re.M)) == (0, []), res.stdout

    root = ET.parse(metainfo).getroot()
    assert root.findtext("id") == APPSTREAM_ID
    assert root.findtext("launchable[@type='desktop-id']") == desktop.name
    assert root.findtext("provides/binary") == program

    png = (share / "icons/hicolor/256x256/apps/marenlode.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR"
    assert struct.unpack(">II", png[16:24]) == (256, 256)
    svg = ET.parse(share / "icons/hicolor/scalable/apps/marenlode.svg").getroot()
    assert svg.tag == "{http://www.w3.org/2000/svg}svg"


@pytest.mark.parametrize("installed,source", [
    ("share/man/man1/marenlode.1.gz", "marenlode.1"),
    ("share/doc/marenlode/changelog.Debian.gz", "changelog.Debian"),
    ("share/doc/marenlode/copyright", "copyright"),
    ("share/lintian/overrides/marenlode", "marenlode.lintian-overrides"),
])
def test_documents_are_the_project_texts(prefix, installed, source):
    """Installed as written in packaging/; the compressed ones with neither a
    file name nor a time in the gzip header, so that they are the same bytes
    whenever they are built."""
    data = (prefix / installed).read_bytes()
    if installed.endswith(".gz"):
        magic, method, flags, mtime = struct.unpack("<HBBI", data[:8])
        assert (magic, method) == (0x8B1F, 8)
        assert flags & 0x08 == 0, "the gzip header names a file"
        assert mtime == 0, "the gzip header holds a time"
        data = gzip.decompress(data)
    assert data == (PACKAGING / source).read_bytes()


def test_control_fields(deb):
    assert control(deb, "Package") == "marenlode"
    assert control(deb, "Maintainer") == "Marenlode developers <dev@marenlode.invalid>"
    assert control(deb, "Section") and control(deb, "Priority") == "optional"
    assert control(deb, "Architecture") == run("dpkg", "--print-architecture").stdout.strip()
    summary, *long = control(deb, "Description").splitlines()
    assert summary.strip() and long
    depends = set(relations(control(deb, "Depends")))
    # The codecs are linked in: no library of theirs is needed at run time,
    # only the C library (and, in a sanitizer build, the sanitizers' runtimes).
    assert not depends & {"libzip4", "liblzma5", "libisal2", "libbz2-1.0", "zlib1g"}, depends
    own = {"libc6", "python3", "python3-venv"}
    assert depends >= own | set(gui_packages("depends"))
    if not sanitized_build():
        assert depends == own | set(gui_packages("depends"))
    assert relations(control(deb, "Recommends")) == dict.fromkeys(["zenity", *gui_packages("recommends")], "")
    # The package's version is the one that the changelog's latest entry, the
    # metainfo's latest release and the manual page's header name.
    version = control(deb, "Version")
    upstream = version.rsplit("-", 1)[0]
    metainfo = ET.parse(PACKAGING / f"{APPSTREAM_ID}.metainfo.xml").getroot()
    assert metainfo.find("releases/release").get("version") == upstream
    changelog = (PACKAGING / "changelog.Debian").read_text().splitlines()
    assert changelog[0].startswith(f"marenlode ({version}) "), changelog[0]
    title = next(line for line in (PACKAGING / "marenlode.1").read_text().splitlines()
                 if line.startswith(".TH "))
    assert f'"Marenlode {upstream}"' in title, title

    listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
    assert all(" root/root " in line for line in listing), listing
    assert any(line.endswith("./usr/bin/marenlode -> ../lib/marenlode/marenlode") for line in listing)


def test_gui_libraries_once_each_and_the_text_installs_them_all():
    """The toolkit's system libraries are listed once each, with the
    xcb-cursor library that Qt 6.5 added; the tarball's text gives the
    package's own needs and every one of them in its one apt command."""
    libraries = gui_libraries()
    packages = [p for p, _, _ in libraries]
    assert len(set(packages)) == len(packages) and len({s for _, s, _ in libraries}) == len(libraries)
    assert ("libxcb-cursor0", "libxcb-cursor.so.0", "depends") in libraries
    words = apt_command((PACKAGING / "LEIA-ME.txt").read_text())
    assert words[:3] == ["sudo", "apt", "install"]
    assert sorted(words[3:]) == sorted(["python3", "python3-venv", "zenity", *packages])


def _package_of(path):
    """The installed Debian package that owns the library at path (links in
    its name followed, not in its directory: dpkg knows /lib and /usr/lib
    apart), without its architecture."""
    path = pathlib.Path(path)
    while path.is_symlink():
        path = path.parent / os.readlink(path)
    usr = str(path).startswith("/usr/")
    for candidate in (path, pathlib.Path(str(path)[4:] if usr else "/usr" + str(path))):
        res = subprocess.run(["dpkg", "-S", str(candidate)], capture_output=True, text=True)
        if res.returncode == 0:
            return res.stdout.split(":", 1)[0].split(",")[0].strip()
    pytest.fail(f"no installed package owns {path}")


def _library_paths():
    """soname -> path, from the dynamic linker's cache (64-bit entries)."""
    paths = {}
    for line in run("ldconfig", "-p").stdout.splitlines()[1:]:
        m = re.match(r"\s*(\S+) \(([^)]*)\) => (\S+)", line)
        if m and "x86-64" in m.group(2):
            paths.setdefault(m.group(1), m.group(3))
    return paths


def test_needs_only_the_c_library(deb, tmp_path):
    """The packaged launcher links the C library alone (its dynamic loader
    included), loads nothing with dlopen, and Depends names the package that
    the C library comes from."""
    run("dpkg-deb", "-x", deb, tmp_path)
    launcher = tmp_path / "usr/lib/marenlode/marenlode"
    dynamic = run("readelf", "-d", launcher).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    imported = set(re.findall(r" UND (\w+)", run("readelf", "-W", "--dyn-syms", launcher).stdout))
    if sanitized_build():
        # The sanitizer runtimes bring their own libraries and use dlsym; the
        # codecs are linked in all the same.
        assert not [n for n in needed if re.match(r"lib(zip|lzma|isal|bz2|z)\.so", n)], needed
        return
    assert "libc.so.6" in needed and set(needed) <= {"libc.so.6", "ld-linux-x86-64.so.2"}, needed
    assert not imported & {"dlopen", "dlmopen", "dlsym", "dlvsym"}, imported
    depends = relations(control(deb, "Depends"))
    libs = _library_paths()
    for soname in needed:
        assert _package_of(libs[soname]) in depends, soname
