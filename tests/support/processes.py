"""Waiting on observed states, and processes read from procfs.

Every wait here is bounded only to end a hang: minutes, never a guess at how
long something takes, since the suite runs in parallel on busy machines.
"""
import os
import pathlib
import time

# How long a wait may last before the test fails as hung.
HANG = 300.0


def wait_for(predicate, timeout=HANG, step=0.02):
    """Returns once predicate() holds; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting")
        time.sleep(step)


def state(pid):
    """The process's state letter (R, S, D, Z...), or None once it is gone."""
    try:
        return pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def ended(pid):
    """Whether pid has ended: gone, or a zombie waiting for its parent."""
    return state(pid) in (None, "Z", "X")


def process_gone(pid, within=HANG):
    """Whether pid has ended (gone, or a zombie waiting for its new parent) within the time."""
    try:
        wait_for(lambda: ended(pid), timeout=within, step=0.05)
    except AssertionError:
        return False
    return True


def group_gone(pgid):
    """Whether no process of the process group is left, not even a zombie."""
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return True
    return False


def pids():
    return [int(e.name) for e in pathlib.Path("/proc").iterdir() if e.name.isdigit()]


def parent(pid):
    try:
        return int(pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None


def children(pid):
    return [p for p in pids() if parent(p) == pid]


def cmdline(pid):
    return [a.decode() for a in pathlib.Path("/proc/%d/cmdline" % pid).read_bytes().split(b"\0")[:-1]]


def environ(pid):
    """The process's environment as it was started, {name: value} in bytes."""
    out = {}
    for item in pathlib.Path("/proc/%d/environ" % pid).read_bytes().split(b"\0"):
        name, sep, value = item.partition(b"=")
        if sep:
            out[name] = value
    return out


def marked(name, value, comm=None):
    """The live processes whose environment has name=value (a marker a test
    set on what it started, which the launcher passes on to its children),
    and whose command name is comm when given. Recognised by what they are,
    not by where the host sees their root."""
    found = []
    for pid in pids():
        try:
            if comm is not None and pathlib.Path("/proc/%d/comm" % pid).read_text().strip() != comm:
                continue
            if environ(pid).get(os.fsencode(name)) == os.fsencode(value) and not ended(pid):
                found.append(pid)
        except (OSError, ValueError):
            continue
    return found


def blocked_in(pid, syscall_number):
    """Whether pid sleeps inside the given system call (/proc/PID/syscall),
    as a process waiting for a lock does."""
    try:
        fields = pathlib.Path("/proc/%d/syscall" % pid).read_text().split()
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return False
    return bool(fields) and fields[0] == str(syscall_number) and state(pid) in ("S", "D")


# x86-64 system call numbers, as /proc/PID/syscall gives them.
WAIT4 = 61  # waitpid
RT_SIGTIMEDWAIT = 128  # sigtimedwait
FLOCK = 73
