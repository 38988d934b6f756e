"""A first start from the menu that counts pip's download, end to end.

In a minimal Debian root with zenity (MARENLODE_TEST_ROOTS/trixie-zenity,
bookworm-zenity), offline: a small package index runs inside the root's own
network namespace on 127.0.0.1 and serves a wheel of 40 MB, whose modules
make the import probe pass, in parts. It sends a part only once the test has
read, by OCR of the real zenity on an Xvfb display of the host, the label
that the part before produced. The launcher is the host build with a bundle
whose requirements name that wheel, started as the user in desktop mode;
the real venv and pip of the root install it.

  Debian 13: the environment's pip is 25, which is asked for its progress:
      the label counts the bytes, of the right total, or alone when the
      server gives no size; the launcher's standard output holds pip's lines
      in order and none of its progress lines.
  Debian 12, the index serving pip 25: the self-upgrade installs it, and
      that pip is asked.
  Debian 12, no pip on the index: pip 23.0.1 stays and is not asked (it
      would fail on the option); the labels are today's.
"""
import random
import re
import subprocess
import threading
import types
import zipfile

import pytest

from roots import HOST_BUILD, ROOTS, Root
from support.display import normalised, photograph, screen_text, xvfb  # noqa: E402
from support.processes import HANG, wait_for  # noqa: E402
from support.stand_ins import MODULES  # noqa: E402
from support.wheels import MAIN_PY, make_bundle  # noqa: E402

NAME = "bigdeps"
PART = 10_000_000
# Each part ends one byte short of a multiple of 0.1 MB, so that any count
# within the next one shows a larger figure than any before it.
BOUNDS = [PART * k - 1 for k in (1, 2, 3)]
PORT = 8000  # the root's own network namespace has nothing else on it
PROGRESS_LINE = re.compile(r"^\s*Progress \d+ of (\d+|\?)( bytes)?$")

# The index: brings the namespace's loopback up, then serves /simple/NAME/
# for every wheel in /t/index and the wheels under /files/. The big wheel
# goes out in parts: part k (from 2 on) only once the file /t/gates/part-k
# is there. Each request is noted in /t/requests.log. It ends with the
# root's run, or after 20 minutes.
SERVE = r'''
import fcntl, http.server, os, socket, struct, sys, threading, time
LENGTH, BIG, BOUNDS = sys.argv[1] == "length", sys.argv[2], [int(b) for b in sys.argv[3:]]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
flags = struct.unpack("16sh", fcntl.ioctl(s, 0x8913, struct.pack("16sh", b"lo", 0)))[1]
fcntl.ioctl(s, 0x8914, struct.pack("16sh", b"lo", flags | 1))
wheels = {f: os.path.join("/t/index", f) for f in os.listdir("/t/index")}
threading.Timer(1200, lambda: os._exit(0)).start()

def gate(name):
    deadline = time.monotonic() + 600
    while not os.path.exists("/t/gates/" + name):
        if time.monotonic() > deadline:
            os._exit(99)
        time.sleep(0.02)

class Index(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        with open("/t/requests.log", "a") as log:
            log.write(self.path + "\n")
        parts = self.path.strip("/").split("/")
        if parts[0] == "simple" and len(parts) == 2:
            project = parts[1]
            links = "".join('<a href="/files/%s">%s</a>\n' % (f, f) for f in sorted(wheels)
                            if f.split("-")[0].lower() == project.replace("-", "_"))
            if not links:
                return self.send_error(404)
            body = ("<html><body>\n%s</body></html>\n" % links).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif parts[0] == "files" and len(parts) == 2 and parts[1] in wheels:
            with open(wheels[parts[1]], "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            big = parts[1] == BIG
            if LENGTH or not big:
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            ends = [b + 1 for b in BOUNDS] if big else []
            start = 0
            for k, end in enumerate(ends + [len(data)], start=1):
                if k > 1:
                    gate("part-%d" % k)
                self.wfile.write(data[start:end])
                self.wfile.flush()
                start = end
        else:
            self.send_error(404)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), Index)
open("/t/ready", "w").close()
server.serve_forever()
'''

# Run as root in the root: the index in the background, the launcher with
# its bundle in /opt/test once the index listens, then as the user in
# desktop mode, its standard output the test's.
START = r'''
mkdir -p /opt/test && cp /t/marenlode /t/app_bundle.zip /opt/test/
PORT={port} python3 /t/serve.py {length} {big} {bounds} >/t/server.log 2>&1 &
i=0
while [ ! -e /t/ready ]; do i=$((i+1)); [ $i -lt 3000 ] || exit 98; sleep 0.1; done
unset PIP_NO_INDEX
exec setpriv --reuid=ana --regid=ana --init-groups env HOME=/home/ana \
  PIP_INDEX_URL=http://127.0.0.1:{port}/simple/ PIP_TIMEOUT=600 \
  MARENLODE_DESKTOP=1 DISPLAY={display} GDK_SCALE=2 \
  sh -c 'cd /home/ana && exec /opt/test/marenlode'
'''


def big_wheel(dest):
    """The wheel of 40 MB of incompressible bytes with the probe's modules."""
    modules = {m + ".py": b"STAND_IN = True\n" for m in MODULES}
    modules[NAME + "_data/blob.bin"] = random.Random(29).randbytes(40_000_000)
    return make_bundle.write_wheel(dest, NAME, "1.0.0", modules)


@pytest.fixture(scope="module")
def display():
    """A display large enough for zenity at twice its size, for OCR."""
    with xvfb("1600x1200x24") as name:
        yield name


def counts(screen, with_total):
    """The label's count, and its total, in tenths of MB, as the normalised
    screen shows them (OCR drops the comma: 45,2 reads 452); None when the
    screen shows no such label."""
    text = normalised(screen)
    m = re.search(NAME + (r"(\d+)de(\d+)mb" if with_total else r"(\d+)mb"), text)
    if not m:
        return None
    return int(m[1]), int(m[2]) if with_total else None


@pytest.mark.parametrize("suite, pip_on_index, length, counted", [
    ("trixie-zenity", True, True, True),
    ("trixie-zenity", True, False, True),
    ("bookworm-zenity", True, True, True),
    ("bookworm-zenity", False, True, False),
], ids=["debian13", "debian13-no-length", "debian12-pip-upgraded", "debian12-pip23"])
def test_download_counted_on_screen_and_its_lines_kept_from_stdout(display, tmp_path, request,
                                                                   suite, pip_on_index, length,
                                                                   counted):
    root = Root(suite, tmp_path)
    t = tmp_path / "t"
    for d in ("index", "gates"):
        (t / d).mkdir(parents=True)
    wheel = big_wheel(t / "index")
    size = wheel.stat().st_size
    assert size > BOUNDS[-1] + PART // 2
    if pip_on_index:
        # Debian 13's pip, as its python3-pip-whl ships it.
        [pip] = (ROOTS / "trixie-zenity/usr/share/python-wheels").glob("pip-*.whl")
        (t / "index" / pip.name).write_bytes(pip.read_bytes())
    (t / "serve.py").write_text(SERVE)
    (t / "marenlode").write_bytes((HOST_BUILD / "marenlode").read_bytes())
    (t / "marenlode").chmod(0o755)
    # The requirements name the big wheel alone (the index comes from
    # PIP_INDEX_URL); the application prints what it got.
    with zipfile.ZipFile(t / "app_bundle.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("main.py", MAIN_PY)
        z.writestr("requirements.txt", NAME + "\n")
    script = START.format(port=PORT, length="length" if length else "none", big=wheel.name,
                          bounds=" ".join(map(str, BOUNDS)), display=display)
    binds = [(t, "/t"), ("/tmp/.X11-unix", "/tmp/.X11-unix")]
    launcher = subprocess.Popen(root.command(script, binds=binds), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    out = []
    reader = threading.Thread(target=lambda: out.append(launcher.stdout.read()))
    reader.start()
    total = (size + 50_000) // 100_000  # as pip rounds it
    seen = []
    reads = []  # (part, counts): every count that the screen showed
    # Screenshots go to the host build's artifacts.
    shots = types.SimpleNamespace(root=HOST_BUILD / "artifacts")
    try:
        for k in range(1, len(BOUNDS) + 1):
            # The label that part k produced; then part k + 1 goes out.
            low = 0 if k == 1 else BOUNDS[k - 2] // 100_000 + 1
            high = BOUNDS[k - 1] // 100_000

            def shown():
                screen = screen_text(display)
                seen[:] = [screen]
                c = counts(screen, length)
                if c is not None:
                    reads.append((k, c))
                if not counted:
                    return "baixando" + NAME + "%dmb" % total in normalised(screen)
                if length and k == 1:
                    return c is not None and c[1] == total
                if not length and k == 1:
                    return "baixando" + NAME in normalised(screen)
                return c is not None and low <= c[0] <= high and (not length or c[1] == total)
            try:
                wait_for(shown, HANG, step=0.2)
            except AssertionError:
                photograph(shots, display, "download-%s-%d.png" % (request.node.callspec.id, k))
                raise AssertionError("part %d: the screen read %r" % (k, seen))
            photograph(shots, display, "download-%s-%d.png" % (request.node.callspec.id, k))
            (t / "gates" / ("part-%d" % (k + 1))).touch()
        status = launcher.wait(HANG)
    finally:
        for k in range(2, len(BOUNDS) + 2):
            (t / "gates" / ("part-%d" % k)).touch()
        launcher.wait(HANG)
        reader.join()
        err = launcher.stderr.read().decode("utf-8", "replace")
        launcher.stderr.close()
    # No figure beyond what the server had sent, nor another total; from
    # pip 23, none at all.
    assert counted or reads == [], reads
    for k, (count, shown_total) in reads:
        assert count <= BOUNDS[k - 1] // 100_000 and shown_total in (None, total), reads
    stdout = out[0].decode("utf-8", "replace")
    assert status == 0, stdout[-3000:] + err
    lines = stdout.splitlines()
    # pip's lines in their order, none of its progress lines, then the
    # application.
    order = [next(i for i, line in enumerate(lines) if line.lstrip().startswith(prefix)
                  and NAME in line)
             for prefix in ("Collecting ", "Downloading ", "Successfully installed ")]
    assert order == sorted(order), lines
    assert [line for line in lines if PROGRESS_LINE.match(line)] == []
    assert '"prefix": "/home/ana/.local/share/Marenlode/runtime/.venv"' in lines[-1], lines[-1]
    upgraded = any(line.startswith("Successfully installed pip-25") for line in lines)
    assert upgraded == (suite.startswith("bookworm") and pip_on_index), lines
    assert "/files/" + wheel.name + "\n" in (t / "requests.log").read_text()

