"""What a release ships, tried where its users are.

scripts/release.sh has written the tarballs and the Debian packages of both
architectures into MARENLODE_DIST; MARENLODE_TEST_ROOTS holds minimal
Debian 11, 12 and 13 roots with nothing but python3 and python3-venv (no
compiler, no zip or codec library), of amd64 and of arm64 (whose programs
run through qemu-user, scripts/binfmt.sh), and a Debian 13 one with zenity
as well (test_dialog_trixie.py);
MARENLODE_HOST_BUILD is the host build tree, whose launcher (MARENLODE_BIN)
the scratch directories of tests/conftest.py are made for. Every start in a
root is offline, as a user of its own, in a scratch overlay over the cached
root (only apt, installing the package, reaches the mirror for its
dependencies). scripts/test-release.sh prepares all of it and runs these
tests.
"""
import io
import json
import os
import re
import shlex
import stat
import subprocess
import tarfile
import zipfile

import pytest

from roots import (PROJECT, DIST, HOST_BUILD, GLIBC_LIMIT, GLIBC_SONAMES, USER_HOME, DATA, ARGS, ARCHES, NO_BINFMT, run, Root, assert_provisioned_then_handed_over, assert_handed_over_at_once, INSTALLS, APT_INSTALL)
from support.layout import APP_DIR, STAMP  # noqa: E402
from support.packaging import gui_libraries, gui_packages  # noqa: E402


CASES = [("bullseye", "tarball"), ("bookworm", "tarball"), ("trixie", "tarball"),
         ("bullseye", "deb"), ("bookworm", "deb"), ("trixie", "deb"),
         ("bookworm", "host-build")]
# The arm64 release in arm64 roots: every program there, the launcher and
# Python among them, runs through qemu-user.
ARM64_ROOTS = [f"{suite}-arm64" for suite in ("bullseye", "bookworm", "trixie")]
needs_binfmt = pytest.mark.skipif(bool(NO_BINFMT), reason=NO_BINFMT)


def installed(suite, how, scratch):
    """A root of suite with the artifact installed as INSTALLS[how] says,
    and the user's command that starts it with the test's arguments."""
    root = Root(suite, scratch)
    install = INSTALLS[how]
    res = root.sh(install.script, binds=[(DIST, "/dist"), (HOST_BUILD, "/host")], online=install.online)
    assert res.returncode == 0, res.stdout + res.stderr
    return root, f"{install.command} {' '.join(shlex.quote(a) for a in ARGS)}"


def assert_root_untouched(root):
    """Everything went to the overlay: the cached root is as fresh as before."""
    assert not (root.lower / USER_HOME[1:]).exists()
    assert not (root.lower / "usr/bin/marenlode").exists()


def assert_second_start_hands_over_at_once(root, start):
    """The user's next start hands over at once, and the unpacked bundle is
    stamped."""
    assert_handed_over_at_once(root.sh(f"{start}; test -f {DATA}/{APP_DIR}/{STAMP}", user=True))


def kept_environment(root, kept):
    """kept, holding a copy of the private environment (runtime/) that the
    user's starts made in root."""
    kept.mkdir(parents=True, exist_ok=True)
    res = root.sh(f"cp -a {DATA}/runtime /kept/", binds=[(kept, "/kept")])
    assert res.returncode == 0, res.stdout + res.stderr
    return kept


@pytest.fixture(scope="module")
def environments():
    """{arm64 root: the private environment that the tarball's first start
    made there (kept_environment)}, for the package's start after it."""
    return {}


@pytest.mark.parametrize("suite,how", CASES + [pytest.param(r, "tarball-arm64", marks=needs_binfmt)
                                               for r in ARM64_ROOTS],
                         ids=[f"{s}-{h}" for s, h in CASES] + [f"{r}-tarball" for r in ARM64_ROOTS])
def test_first_start_provisions_offline_then_second_hands_over_at_once(suite, how, tmp_path, environments):
    root, start = installed(suite, how, tmp_path)
    # The roots are what the release promises to need, and nothing more.
    res = root.sh("for p in gcc g++ libzip4 libisal2 zenity; do"
                  " ! dpkg-query -W -f '${Status}' $p 2>/dev/null | grep -q 'ok installed' || echo $p; done")
    assert (res.returncode, res.stdout) == (0, ""), res.stdout + res.stderr

    assert_provisioned_then_handed_over(root.sh(start, user=True))
    assert_second_start_hands_over_at_once(root, start)
    if how == "tarball-arm64":
        environments[suite] = kept_environment(root, tmp_path / "kept")
    assert_root_untouched(root)


def differing_from_package(arch):
    """What of the tarball's launcher and bundle differs from the package's."""
    with tarfile.open(arch.tarball) as tar:
        shipped = {name: tar.extractfile(f"{arch.top}/{name}").read() for name in ("marenlode", "app_bundle.zip")}
    packaged = run("dpkg-deb", "--fsys-tarfile", arch.deb, text=False).stdout
    with tarfile.open(fileobj=io.BytesIO(packaged)) as tar:
        return [name for name, data in shipped.items()
                if tar.extractfile(f"./usr/lib/marenlode/{name}").read() != data]


@needs_binfmt
@pytest.mark.parametrize("suite", ARM64_ROOTS)
def test_arm64_package_starts_over_the_tarballs_environment(suite, tmp_path, environments):
    """Under qemu-user provisioning takes minutes, and the package's launcher
    and bundle are the tarball's, byte for byte: the package's first start in
    an arm64 root, over the environment that the tarball's first start made
    there (in the test above, or here when that one did not run), unpacks its
    own bundle and hands over at once; so does the second."""
    assert differing_from_package(ARCHES["aarch64"]) == []
    kept = environments.get(suite)
    if kept is None:
        tarball, start = installed(suite, "tarball-arm64", tmp_path / "tarball")
        assert_provisioned_then_handed_over(tarball.sh(start, user=True))
        kept = kept_environment(tarball, tmp_path / "kept")
    root, start = installed(suite, "deb-arm64", tmp_path / "deb")
    res = root.sh(f"mkdir -p {DATA} && cp -a /kept/. {DATA}/"
                  f" && chown ana: {USER_HOME}/.local {USER_HOME}/.local/share {DATA}"
                  f" && ! test -e {DATA}/{APP_DIR}", binds=[(kept, "/kept")])
    assert res.returncode == 0, res.stdout + res.stderr
    assert_handed_over_at_once(root.sh(start, user=True))
    assert_second_start_hands_over_at_once(root, start)
    assert_root_untouched(root)


def sonames(root):
    """The 64-bit sonames in the root's dynamic linker cache."""
    res = root.sh("ldconfig -p")
    assert res.returncode == 0, res.stderr
    return {m.group(1) for m in re.finditer(r"^\s*(\S+) \(([^)]*x86-64[^)]*)\) =>", res.stdout, re.M)}


@pytest.mark.parametrize("suite", ["bookworm", "trixie"])
def test_package_brings_every_system_library_of_the_gui_toolkit(suite, tmp_path):
    """Installed with apt into a minimal Debian 12 and 13, the package's
    dependencies bring every library that the toolkit's X11 plugin loads, and
    its recommended ones the rest; none of them was there before."""
    root = Root(suite, tmp_path)
    libraries = gui_libraries()
    assert not sonames(root) & {"libxcb-cursor.so.0", "libxkbcommon-x11.so.0"}
    res = root.sh(INSTALLS["deb"].script, binds=[(DIST, "/dist")], online=True)
    assert res.returncode == 0, res.stdout + res.stderr
    found = sonames(root)
    missing = [(p, s) for p, s, field in libraries if field == "depends" and s not in found]
    assert not missing, f"not brought by Depends: {missing}"
    # Recommends as the installed package names them (zenity, the dialog,
    # has tests of its own).
    res = root.sh(f"{APT_INSTALL} --no-install-recommends $(dpkg-query -W -f '${{Recommends}}' marenlode"
                  " | tr , '\\n' | grep -vx ' *zenity *')", online=True)
    assert res.returncode == 0, res.stdout + res.stderr
    found = sonames(root)
    missing = [(p, s) for p, s, _ in libraries if s not in found]
    assert not missing, f"not brought by Depends or Recommends: {missing}"


def glibc_version(text):
    return tuple(int(p) for p in text[len("GLIBC_"):].split("."))


def dynamic_needs(binary, arch):
    """(NEEDED entries, {undefined symbol: GLIBC version}, versions required),
    read with the architecture's binutils (others print nothing)."""
    dynamic = run(f"{arch.binutils}readelf", "-d", "-W", binary).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    symbols = {}
    for line in run(f"{arch.binutils}objdump", "-T", binary).stdout.splitlines():
        m = re.search(r"\*UND\*\s+\S+\s+(?:\(?(GLIBC_[0-9.]+)\)?)\s+(\S+)$", line)
        if m:
            symbols[m.group(2)] = m.group(1)
    required = re.findall(r"Name: (GLIBC_[0-9.]+)", run(f"{arch.binutils}readelf", "-V", "-W", binary).stdout)
    return needed, symbols, required


@pytest.fixture(scope="module", params=list(ARCHES))
def arch(request):
    return ARCHES[request.param]


@pytest.fixture(scope="module")
def shipped(tmp_path_factory, arch):
    """The tarball of arch unpacked and its package's files, in a scratch
    directory."""
    out = tmp_path_factory.mktemp(f"shipped-{arch.machine}")
    (out / "tar").mkdir()
    run("tar", "-xzf", arch.tarball, "-C", out / "tar")
    run("dpkg-deb", "-x", arch.deb, out / "deb")
    return out


def test_binary_needs_glibc_2_17_at_most_and_nothing_else(shipped, arch):
    launcher = shipped / "tar" / arch.top / "marenlode"
    # The package carries the very same binary, of its architecture.
    assert launcher.read_bytes() == (shipped / "deb/usr/lib/marenlode/marenlode").read_bytes()
    machine = {"x86_64": "X86-64", "aarch64": "AArch64"}[arch.machine]
    assert re.search(rf"Machine:\s+.*{machine}", run("readelf", "-h", launcher).stdout)
    needed, symbols, required = dynamic_needs(launcher, arch)
    assert set(needed) <= GLIBC_SONAMES | {arch.loader}, needed
    # What every launcher calls must be among them, or the reading is wrong.
    assert {"execve", "vfork", "open"} <= set(symbols), sorted(symbols)
    newer = {s: v for s, v in symbols.items() if glibc_version(v) > GLIBC_LIMIT}
    assert not newer, f"symbols newer than GLIBC_2.17: {newer}"
    assert required and max(map(glibc_version, required)) <= GLIBC_LIMIT, required


def test_package_depends_on_c_library_python_and_the_toolkits_libraries_alone(shipped, arch):
    assert run("dpkg-deb", "-f", arch.deb, "Architecture").stdout.strip() == arch.debian
    fields = {f: run("dpkg-deb", "-f", arch.deb, f).stdout.strip() for f in ("Depends", "Recommends")}
    depends = dict(re.fullmatch(r"([a-z0-9.+-]+)(?: \((.+)\))?", item.strip()).groups()
                   for item in fields["Depends"].split(","))
    assert set(depends) == {"libc6", "python3", "python3-venv", *gui_packages("depends")}, fields
    assert all(depends[p] is None for p in depends if p != "libc6"), fields
    assert fields["Recommends"].split(", ") == ["zenity", *gui_packages("recommends")]
    # libc6 at the version that the binary's newest symbol came with: no
    # newer (it must install on old systems), no older (it must start there).
    op, version = depends["libc6"].split()
    _, symbols, _ = dynamic_needs(shipped / "deb/usr/lib/marenlode/marenlode", arch)
    newest = max(symbols.values(), key=glibc_version)
    assert (op, glibc_version("GLIBC_" + version)) == (">=", glibc_version(newest))


def test_tarball_holds_one_directory_with_launcher_bundle_entry_icon_and_text(shipped, arch):
    with tarfile.open(arch.tarball) as tar:
        members = {m.name: m for m in tar.getmembers()}
    files = {"marenlode", "app_bundle.zip", "marenlode.desktop", "marenlode.svg", "LEIA-ME.txt",
             "copyright"}
    assert set(members) == {arch.top} | {f"{arch.top}/{f}" for f in files}
    assert members[arch.top].isdir()
    for name, member in members.items():
        assert (member.uid, member.gid) == (0, 0), name
        if name != arch.top:
            assert member.isreg(), name
    assert stat.S_IMODE(members[f"{arch.top}/marenlode"].mode) == 0o755
    tree = shipped / "tar" / arch.top
    for name in ("marenlode.desktop", "LEIA-ME.txt", "copyright"):
        assert (tree / name).read_bytes() == (PROJECT / "packaging" / name).read_bytes()
    assert (tree / "marenlode.svg").read_bytes() == (PROJECT / "packaging/icons/marenlode.svg").read_bytes()
    # The bundle is the example application, as the host build packs it.
    with zipfile.ZipFile(tree / "app_bundle.zip") as shipped_zip, \
            zipfile.ZipFile(HOST_BUILD / "app_bundle.zip") as built:
        assert shipped_zip.namelist() == built.namelist()
        assert all(shipped_zip.read(n) == built.read(n) for n in built.namelist())


def test_package_entry_starts_the_launcher_in_desktop_mode(shipped):
    """The menu entry that the package installs sets the launcher's desktop
    mode, in which a failed start shows its message in a dialog."""
    entry_file = shipped / "deb/usr/share/applications/marenlode.desktop"
    entry = dict(line.split("=", 1) for line in entry_file.read_text().splitlines() if "=" in line)
    assert shlex.split(entry["Exec"]) == ["env", "MARENLODE_DESKTOP=1", "marenlode", "%F"]
    assert entry["TryExec"] == "marenlode"


# Every library that the launcher's link command names beside the C library,
# and the Files paragraph of the copyright file that holds its notice.
NOTICES = {
    "libisal.a": "codec-sources/libisal_*",
    "libbz2.a": "codec-sources/bzip2_*",
    "liblzma.a": "codec-sources/xz-utils_*",
    "-static-libstdc++": "gcc/libstdc++-v3/*",
    "-static-libgcc": "gcc/libgcc/*",
}


def copyright_paragraphs(text):
    """The paragraphs of a machine-readable copyright file, each as
    {field: value}, continuation lines joined with newlines."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, name = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t"):
                fields[name] += "\n" + line.strip()
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def licence_text(paragraphs, name):
    """The text of the licence called name: after the name on its License
    line, or in the stand-alone License paragraph; "." lines are blank."""
    for para in paragraphs:
        first, _, rest = para.get("License", "").partition("\n")
        if first == name and rest:
            return "\n".join("" if line == "." else line for line in rest.splitlines())
    raise AssertionError(f"no text for the licence {name!r}")


def test_every_linked_library_has_its_notice_in_both(shipped, arch):
    tarball_copy = (shipped / "tar" / arch.top / "copyright").read_text()
    assert tarball_copy == (shipped / "deb/usr/share/doc/marenlode/copyright").read_text()
    link = shlex.split((arch.build / "CMakeFiles/marenlode.dir/link.txt").read_text())
    linked = {os.path.basename(a) for a in link if a.endswith(".a")} | \
        {a for a in link if a.startswith("-static-lib")}
    assert linked == set(NOTICES), f"libraries linked: {sorted(linked)}"

    paragraphs = copyright_paragraphs(tarball_copy)
    assert paragraphs[0]["Format"].startswith("https://www.debian.org/doc/packaging-manuals/copyright-format/1.0")
    files = {pattern: para for para in paragraphs if "Files" in para for pattern in para["Files"].split()}
    assert files["*"]["License"] == "Expat"
    for library, pattern in NOTICES.items():
        para = files.get(pattern)
        assert para and para["Copyright"] and para["License"], f"no notice for {library} ({pattern})"
        assert len(licence_text(paragraphs, para["License"]).split()) > 20, library
    # ISA-L's notice is the licence of the source that the launcher was built from.
    (isal_licence,) = arch.build.glob("codec-sources/libisal_*/source/LICENSE")
    isal = isal_licence.read_text()
    isal_terms = isal.split("\n", 2)[2]  # below its copyright line
    assert licence_text(paragraphs, files["codec-sources/libisal_*"]["License"]).split() == isal_terms.split()
    assert "Intel Corporation" in files["codec-sources/libisal_*"]["Copyright"]


@pytest.mark.parametrize("arch", list(ARCHES.values()), ids=list(ARCHES))
def test_lintian_finds_nothing_but_what_the_overrides_explain(arch):
    """At lintian's default level: no error and no warning; the overrides
    each with its reason above it, and each of them used."""
    DEB = arch.deb
    res = subprocess.run(["lintian", "--fail-on", "error,warning", DEB],
                         capture_output=True, text=True, timeout=600)
    tags = [line for line in res.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert (res.returncode, tags) == (0, []), res.stdout + res.stderr
    # Shown, the overridden tags count for the exit status; only they are read.
    res = subprocess.run(["lintian", "--show-overrides", DEB], capture_output=True, text=True, timeout=600)
    overridden = [line for line in res.stdout.splitlines() if line.startswith("O: ")]
    overrides = (PROJECT / "packaging/marenlode.lintian-overrides").read_text().splitlines()
    expected = []
    for i, line in enumerate(overrides):
        if line and not line.startswith("#"):
            assert i > 0 and overrides[i - 1].startswith("# "), f"no reason given for {line!r}"
            expected.append("O: " + line)
    assert sorted(overridden) == sorted(expected), res.stdout + res.stderr


# Folder names that the menu commands must carry into the entry unchanged:
# what the shell, sed and the desktop entry's quoting each give a meaning to.
FOLDERS = [
    "Meus Programas",
    "Tom & Jerry | Cia",
    """aspas "duplas" e 'simples'""",
    "Gravações de ação, 日本語",
    "$HOME `date` \\n \\ ~;#*?()<>[]{}!",
    "100% pronto %F %u",
    "Projetos == 2024",
]


def desktop_entry(path):
    return dict(line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)


@pytest.mark.parametrize("folder", FOLDERS)
def test_menu_commands_in_the_text_add_an_entry_that_starts_this_launcher(shipped, arch, scratch, folder):
    """The commands that LEIA-ME.txt gives, run as written in the unpacked
    directory (moved into a folder of that name), make an entry that the
    desktop validator accepts and from which GLib starts this launcher with
    the entry's file argument and the package entry's environment."""
    text = (shipped / "tar" / arch.top / "LEIA-ME.txt").read_text()
    block = re.search(r"sem\s+root:.*?\n\n((?:    [^\n]*\n)+)", text, re.S)
    assert block, "no command block after the menu paragraph"
    commands = "\n".join(line[4:] for line in block.group(1).splitlines())
    unpacked = scratch.root / "pastas" / folder / arch.top
    unpacked.parent.mkdir(parents=True)
    run("cp", "-a", shipped / "tar" / arch.top, unpacked)
    # The launcher's place is taken by a stand-in that records how it was
    # started, into a pipe that the test reads once it has been.
    started = scratch.root / "started"
    os.mkfifo(started)
    scratch.stand_in(unpacked / "marenlode", log=started)
    env = {"HOME": str(scratch.home), "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    subprocess.run(["sh", "-ec", commands], cwd=unpacked, check=True, env={**env, "PWD": str(unpacked)})

    entry_file = scratch.home / ".local/share/applications/marenlode.desktop"
    res = subprocess.run(["desktop-file-validate", entry_file], capture_output=True, text=True)
    assert (res.returncode, res.stdout.strip()) == (0, ""), res.stdout + res.stderr
    entry, package_entry = desktop_entry(entry_file), desktop_entry(PROJECT / "packaging/marenlode.desktop")
    assert {k: v for k, v in entry.items() if k not in ("Exec", "TryExec")} == \
        {k: v for k, v in package_entry.items() if k not in ("Exec", "TryExec")}
    icon = scratch.home / ".local/share/icons/hicolor/scalable/apps/marenlode.svg"
    assert icon.read_bytes() == (unpacked / "marenlode.svg").read_bytes()

    # Exec=[env NAME=VALUE...] marenlode %F in the package's entry.
    words = package_entry["Exec"].split()
    via_env = words[0] == "env"
    settings = dict(w.split("=", 1) for w in words[1:words.index("marenlode")]) if via_env else {}
    if "%" in folder and not via_env:
        pytest.skip("GLib looks for the program of Exec before it turns %% into %")
    if "=" in folder and via_env:
        pytest.skip("env takes a word with = in it for a setting, not for the program")
    media = scratch.home / "gravação 1.ogg"
    media.write_bytes(b"")
    # The reader first: until the pipe has one, the stand-in waits to open it.
    reader = subprocess.Popen(["cat", started], stdout=subprocess.PIPE)
    try:
        res = subprocess.run(["gio", "launch", entry_file, media], env=env, capture_output=True,
                             text=True, timeout=300)
        assert res.returncode == 0, res.stderr
        record = json.loads(reader.communicate(timeout=300)[0])
    finally:
        reader.kill()
        reader.wait()
    assert record["argv"] == [os.fsencode(a).decode("latin-1") for a in (unpacked / "marenlode", media)]
    assert {k: record["env"].get(k) for k in settings} == settings
