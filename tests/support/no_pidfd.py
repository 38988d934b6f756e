"""Runs a command where pidfd_open fails, as on a kernel before 5.3 (ENOSYS)
or under a container's seccomp profile that predates the call (EPERM):

  python3 no_pidfd.py ERRNO-NAME COMMAND [ARG...]

A seccomp filter answers pidfd_open with that errno and lets every other
call through; it is inherited by everything the command starts. Before the
command runs, the call is made once here, so a filter that did not take
fails this program rather than passing a test that meant to go without it.
"""
import ctypes
import errno
import os
import platform
import struct
import sys

# pidfd_open has the same number on every architecture that has it.
NR_PIDFD_OPEN = 434
AUDIT_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}[platform.machine()]

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
# struct seccomp_data: nr at 0, arch at 4.
BPF_LD_W_ABS, BPF_JEQ_K, BPF_RET_K = 0x20, 0x15, 0x06


def instruction(code, jt, jf, k):
    return struct.pack("HBBI", code, jt, jf, k)


def refuse_pidfd_open(err):
    program = b"".join([
        instruction(BPF_LD_W_ABS, 0, 0, 4),
        instruction(BPF_JEQ_K, 0, 3, AUDIT_ARCH),
        instruction(BPF_LD_W_ABS, 0, 0, 0),
        instruction(BPF_JEQ_K, 0, 1, NR_PIDFD_OPEN),
        instruction(BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | err),
        instruction(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),
    ])
    filters = ctypes.create_string_buffer(program)

    class Fprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
    fprog = Fprog(len(program) // 8, ctypes.cast(filters, ctypes.c_void_p))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong,
                           ctypes.c_ulong]
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, None, 0, 0) != 0 or \
            libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        sys.exit("no_pidfd: prctl: %s" % os.strerror(ctypes.get_errno()))
    libc.syscall.restype = ctypes.c_long
    if libc.syscall(ctypes.c_long(NR_PIDFD_OPEN), ctypes.c_int(os.getpid()), ctypes.c_uint(0)) \
            != -1 or ctypes.get_errno() != err:
        sys.exit("no_pidfd: the filter did not refuse pidfd_open")


def under(errno_name):
    """The `under` prefix of a launcher start without pidfd_open."""
    return [sys.executable, "-S", os.path.abspath(__file__), errno_name]


if __name__ == "__main__":
    refuse_pidfd_open(getattr(errno, sys.argv[1]))
    os.execv(sys.argv[2], sys.argv[2:])
