"""What the launcher inherits or finds that it did not make: a SIGCHLD
disposition of "ignore" from its parent, a FIFO where the stamp goes, and
member names with bytes that a terminal would not show."""
import os
import signal
import subprocess

import pytest

from support.launcher import WRAPPER, failed
from support.layout import STAMP
from support.stand_ins import first_start
from support.archives import Member as M, write_zip

SIGCHLD_BIT = 1 << (signal.SIGCHLD - 1)


def ignore_sigchld():
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)


@pytest.mark.parametrize("inherited", ["ignored", "default"])
def test_children_are_waited_for_and_the_application_gets_the_inherited_sigchld(scratch,
                                                                                 inherited):
    """A first start that probes, provisions beside the dialog and hands over:
    with SIGCHLD ignored by the parent the kernel would reap every child
    before the launcher could wait for it."""
    fakes = first_start(scratch, {"dialog": {"mode": "eof", "linger": 0.3}})
    r = scratch.run(stdin=subprocess.DEVNULL,
                    preexec_fn=ignore_sigchld if inherited == "ignored" else None)
    assert r.returncode == 0, r.stderr
    # The dialog was closed and waited for, not killed after the time limit.
    starts = fakes.provisioned_beside_the_dialog()
    for e in starts[:-1]:
        assert e["sigign"] & SIGCHLD_BIT == 0, e["op"]
    # valgrind (MARENLODE_WRAPPER) does not pass an ignored SIGCHLD on at execve.
    if not WRAPPER:
        assert bool(starts[-1]["sigign"] & SIGCHLD_BIT) == (inherited == "ignored")


def test_fifo_where_the_stamp_goes(scratch):
    """The members are written, then the start ends with one message instead
    of waiting for a reader of the FIFO."""
    scratch.bundle()
    scratch.stand_in(scratch.bin / "python3")
    scratch.app_dir.mkdir(parents=True)
    os.mkfifo(scratch.app_dir / STAMP)
    for _ in range(2):
        r = scratch.run(timeout=300)
        failed(r, 71, f'"{scratch.app_dir / STAMP}"')
        assert (scratch.app_dir / "main.py").read_text() == "print('app')\n"


# (member name, general-purpose flags, method, how the message shows it). The
# first two cannot be extracted for their method (93, which the launcher
# does not read) or for the NUL; the others are marked UTF-8 (bit 11) and
# are not: a byte of Latin-1, an overlong "/", a surrogate.
ODD_NAMES = [
    (b"pla\x00net.txt", 0, 0, '"pla\\x00net.txt"'),
    (b"line\nbreak\x1b[2J\x7f.txt", 0, 93, '"line\\x0abreak\\x1b[2J\\x7f.txt"'),
    (b"caf\xe9.txt", 0x800, 0, '"caf\\xe9.txt"'),
    (b"a\xc0\xafb", 0x800, 0, '"a\\xc0\\xafb"'),
    (b"d\xed\xa0\x80.txt", 0x800, 0, '"d\\xed\\xa0\\x80.txt"'),
]


@pytest.mark.parametrize("name, flags, method, shown", ODD_NAMES,
                         ids=["nul", "control-bytes", "utf8-flag-latin1", "utf8-flag-overlong-slash",
                              "utf8-flag-surrogate"])
def test_member_names_reach_the_message_whole(scratch, name, flags, method, shown):
    """A member that cannot be extracted: the whole name reaches the message,
    escaped, the message goes on after it and is valid UTF-8, and nothing of
    the member is written."""
    write_zip(scratch.bundle_path, [M("before.txt", b"before"), M(name, b"data", method=method, flags=flags)])
    r = scratch.run()
    line = failed(r, 71, shown, f'"{scratch.bundle_path}"')
    r.stderr.decode("utf-8")
    assert line.index(shown) < line.index(str(scratch.bundle_path))
    assert sorted(os.listdir(scratch.app_dir)) == ["before.txt"]
