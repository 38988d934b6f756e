"""The launcher started under strace, and its trace read back.

Only the launcher's own process is traced (no -f): before the stamp is
written it starts no child, and after the hand-over the trace follows the
application stand-in.
"""
import re
import shutil

import pytest

STRACE = shutil.which("strace")
needs_strace = pytest.mark.skipif(STRACE is None, reason="strace is not installed")


def traced(scratch, *options, env=None, **kw):
    """Start the launcher under `strace -qq options` and wait for it (see
    Scratch.run). LeakSanitizer cannot run under ptrace, so a sanitizer
    build's leak check is turned off."""
    env = dict(scratch.env if env is None else env)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return scratch.run(under=[STRACE, "-qq", *options], env=env, timeout=300, **kw)


LINE = re.compile(r"^(?P<call>\w+)\((?P<args>.*)\)\s+=\s+(?P<ret>-?\d+)(?:<(?P<retpath>[^>]*)>)?")
FD = re.compile(r"^(?P<fd>-?\d+|AT_FDCWD)<(?P<path>[^>]*)>")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')


def read_trace(log):
    """The completed calls of a trace written with -y, in order: the call's
    name, the path of its first argument's descriptor, its string arguments,
    its return value and the path of a descriptor it returned, and the line."""
    calls = []
    for line in log.read_text().splitlines():
        m = LINE.match(line)
        if not m:
            continue
        fd = FD.match(m["args"])
        calls.append({"call": m["call"], "fd_path": fd["path"] if fd else None,
                      "strings": STRING.findall(m["args"]), "ret": int(m["ret"]),
                      "ret_path": m["retpath"], "line": line})
    return calls


# The calls that create, write, name and flush files.
FILE_CALLS = ("syncfs,fsync,fdatasync,sync_file_range,openat,open,creat,write,pwrite64,writev,"
              "rename,renameat,renameat2,link,linkat")


def traced_file_calls(scratch, *rule):
    """A start traced for FILE_CALLS with the extra strace options in rule
    (such as a fault injection): (CompletedProcess, read_trace())."""
    log = scratch.root / "trace.log"
    r = traced(scratch, "-y", "-e", f"trace={FILE_CALLS}", *rule, "-o", log)
    return r, read_trace(log)
