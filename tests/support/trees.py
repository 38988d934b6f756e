"""A tree of files on disk, written from or read into a dict."""
import os
import pathlib

from support.layout import STAMP


def write_tree(root, files):
    """Write {relative path: bytes} under root; returns root."""
    root = pathlib.Path(root)
    for rel, data in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    return root


def read_tree(root, skip=(STAMP,)):
    """{relative path: bytes for a regular file, None for a directory} under root.

    Anything else (a symbolic link, a fifo) is recorded as the string "other",
    so that a comparison with an expected tree fails on it."""
    root = pathlib.Path(root)
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = pathlib.Path(dirpath, name)
            rel = str(p.relative_to(root))
            if rel in skip:
                continue
            if p.is_symlink():
                tree[rel] = "other"
            elif p.is_dir():
                tree[rel] = None
            elif p.is_file():
                tree[rel] = p.read_bytes()
            else:
                tree[rel] = "other"
    return tree
