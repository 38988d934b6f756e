"""What the Debian package declares beside the launcher's own needs: the
system libraries of the application's GUI toolkit (packaging/gui-libraries.txt),
and the apt command that packaging/LEIA-ME.txt gives tarball users."""
import pathlib
import re
import shlex

PACKAGING = pathlib.Path(__file__).resolve().parents[2] / "packaging"


def gui_libraries():
    """[(Debian package, soname, "depends" or "recommends")], in the file's order."""
    out = []
    for line in (PACKAGING / "gui-libraries.txt").read_text().splitlines():
        if line[:1].isalpha():
            package, soname, field = line.split()
            assert field in ("depends", "recommends"), line
            out.append((package, soname, field))
    return out


def gui_packages(field):
    return [package for package, _, f in gui_libraries() if f == field]


def apt_command(text):
    """The words of the one `sudo apt install` command in a text, its
    continuation lines joined."""
    found = re.findall(r"^ +(sudo apt install (?:[^\n]*\\\n)*[^\n]*)$", text, re.M)
    assert len(found) == 1, found
    return shlex.split(found[0].replace("\\\n", " "))
