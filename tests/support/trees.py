"""A tree of files on disk, written from or read into a dict."""
import os
import pathlib
import stat

from support.layout import STAMP


def write_tree(root, files):
    """Write files under root: {relative path: bytes, ("exec", bytes) for an
    executable file, or ("link", target) for a symbolic link}; returns root."""
    root = pathlib.Path(root)
    root.mkdir(parents=True, exist_ok=True)
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(data, tuple) and data[0] == "link":
            os.symlink(data[1], p)
        elif isinstance(data, tuple):
            p.write_bytes(data[1])
            p.chmod(0o755)
        else:
            p.write_bytes(data)
    return root


def read_tree(root, skip=(STAMP,), modes=None):
    """{relative path: bytes for a regular file, None for a directory} under
    root, the paths in skip left out.

    Anything else (a symbolic link, a fifo) is recorded as the string "other",
    so that a comparison with an expected tree fails on it; with modes, a
    (file bits, directory bits) pair, such an entry fails at once, and so do
    permission bits other than those."""
    root = pathlib.Path(root)
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = pathlib.Path(dirpath, name)
            rel = str(p.relative_to(root))
            if rel in skip:
                continue
            st = p.lstat()
            if stat.S_ISDIR(st.st_mode):
                tree[rel] = None
            elif stat.S_ISREG(st.st_mode):
                tree[rel] = p.read_bytes()
            else:
                assert modes is None, f"{rel}: not a regular file or directory (mode {st.st_mode:o})"
                tree[rel] = "other"
                continue
            if modes is not None:
                want = modes[1] if tree[rel] is None else modes[0]
                assert stat.S_IMODE(st.st_mode) == want, f"{rel}: mode {st.st_mode:o}"
    return tree
