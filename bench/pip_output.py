#!/usr/bin/python3
"""The requirements installation through the launcher in desktop mode,
where pip's standard output passes through the launcher (which forwards it
and reads pip's progress from it for the dialog), against the same pip
command run directly: side by side, interleaved, in one run.

The wheel set is built here: WHEELS wheels of incompressible data, MIB in
all, installed offline (--no-index --find-links) into a fresh copy of one
environment each time, so that every run does the whole work. With --index
they are downloaded instead, from a small package index on 127.0.0.1 that
this script serves, by the pip of the wheel given with --pip-wheel (24.1 or
newer): the launcher then asks it for its download progress
(PIP_PROGRESS_BAR=raw), counts it for the label and keeps those lines from
its output, against pip alone as a user runs it, and pip alone with the same
option. The dialog is
a stand-in zenity that reads its input to the end (`cat`), as zenity does.

Both sides run pip through the same small wrapper at the environment's
bin/python, which times the requirements installation alone (the launcher's
other steps, and Python's start, are not in the figure) and sends pip's
output where the side's sink is: a file, through the launcher or not. The
base python3 on the launcher's PATH is a wrapper too, that leaves an
environment that is there alone (`-m venv` over an environment would make
bin/python a copy of the interpreter again).

    /usr/bin/python3 bench/pip_output.py --launcher build-bench/marenlode
    /usr/bin/python3 bench/pip_output.py --launcher build-bench/marenlode --index \
        --pip-wheel build/test-roots/trixie-zenity/usr/share/python-wheels/pip-25.1.1-*.whl
"""
import argparse
import functools
import http.server
import json
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
import make_bundle  # noqa: E402

MODULES = ("PySide6", "faster_whisper", "av", "ctranslate2")

# Times the requirements installation (nanoseconds, start and end, one line
# per run in TIMES); every other run goes straight to the interpreter.
TIMED = r'''#!/bin/sh
here=$(dirname "$0")
if [ "$3 $4" = "install -r" ]; then
    t0=$(date +%s%N)
    "$here/python3" "$@"
    status=$?
    echo "$t0 $(date +%s%N)" >> "$TIMES"
    exit $status
fi
exec "$here/python3" "$@"
'''

BASE = r'''#!/bin/sh
[ "$1 $2" = "-m venv" ] && [ -x "$3/bin/python" ] && exit 0
exec /usr/bin/python3 "$@"
'''


def log(msg):
    print("[pip_output] " + msg, file=sys.stderr, flush=True)


def write_script(path, text):
    path.write_text(text)
    path.chmod(0o755)


def build_wheels(dest, count, total_mib):
    """count wheels of random bytes, total_mib in all, and one that gives the
    probe its modules; returns the requirement names."""
    if (dest / "done").exists():
        return json.loads((dest / "done").read_text())
    shutil.rmtree(dest, ignore_errors=True)
    size = total_mib * 1024 * 1024 // count
    names = []
    for i in range(count):
        name = "bench-payload-%02d" % i
        data = random.Random(i).randbytes(size)
        make_bundle.write_wheel(dest, name, "1.0", {
            "bench_payload_%02d/__init__.py" % i: b"",
            "bench_payload_%02d/data.bin" % i: data})
        names.append(name)
    make_bundle.write_wheel(dest, "bench-probe", "1.0",
                            {m + ".py": b"STAND_IN = True\n" for m in MODULES})
    names.append("bench-probe")
    (dest / "done").write_text(json.dumps(names))
    return names


class Index(http.server.SimpleHTTPRequestHandler):
    """/simple/NAME/ lists the wheels of NAME in the served directory; the
    wheels themselves are its files."""

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        if parts[0] == "simple" and len(parts) == 2:
            project = parts[1].replace("-", "_")
            files = sorted(os.listdir(self.directory))
            links = "".join('<a href="/%s">%s</a>\n' % (f, f) for f in files
                            if f.endswith(".whl") and f.split("-")[0].lower() == project)
            body = ("<html><body>\n%s</body></html>\n" % links).encode()
            self.send_response(200 if links else 404)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def log_message(self, *args):
        pass


def serve_index(wheels):
    """The index for wheels on 127.0.0.1, in a thread of this process; returns its address."""
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Index, directory=str(wheels)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return "http://127.0.0.1:%d/simple/" % server.server_address[1]


def fresh_env(template, dest, times):
    shutil.rmtree(dest, ignore_errors=True)
    dest.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["cp", "-a", template, dest], check=True)
    (dest / "bin" / "python").unlink()
    write_script(dest / "bin" / "python", TIMED)


def last_time(times):
    t0, t1 = times.read_text().split()[-2:]
    return (int(t1) - int(t0)) / 1e9


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--launcher", type=pathlib.Path, default=ROOT / "build-bench" / "marenlode")
    ap.add_argument("--work", type=pathlib.Path,
                    default=pathlib.Path(tempfile.gettempdir()) / "marenlode-bench-pip")
    ap.add_argument("--rounds", type=int, default=9,
                    help="runs of each side, after one not counted")
    ap.add_argument("--wheels", type=int, default=50)
    ap.add_argument("--mib", type=int, default=200)
    ap.add_argument("--index", action="store_true",
                    help="download the wheels from a local index (needs --pip-wheel)")
    ap.add_argument("--pip-wheel", type=pathlib.Path,
                    help="the pip wheel (24.1 or newer) that the environments get")
    args = ap.parse_args()
    if args.index and not args.pip_wheel:
        ap.error("--index needs --pip-wheel")

    work = args.work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    log("wheels")
    names = build_wheels(work / "wheels", args.wheels, args.mib)
    template = work / ("template-" + args.pip_wheel.name if args.pip_wheel else "template")
    if not (template / "bin" / "python").exists():
        log("template environment")
        subprocess.run(["/usr/bin/python3", "-m", "venv", template], check=True)
        if args.pip_wheel:
            subprocess.run([template / "bin" / "python", "-m", "pip", "install", "--no-index",
                            "--upgrade", args.pip_wheel.resolve()], check=True,
                           stdout=subprocess.DEVNULL)

    # The launcher's tree: its own copy beside the bundle, a data directory,
    # and on PATH the base wrapper and the stand-in dialog.
    tree = work / "launcher"
    shutil.rmtree(tree, ignore_errors=True)
    for d in ("inst", "bin", "xdg", "home", "tmp"):
        (tree / d).mkdir(parents=True)
    shutil.copy2(args.launcher, tree / "inst" / "marenlode")
    index = serve_index(work / "wheels") if args.index else None
    if index:
        requirements = "--index-url %s\n%s\n" % (index, "\n".join(names))
    else:
        requirements = "--no-index\n--find-links %s\n%s\n" % (work / "wheels", "\n".join(names))
    with zipfile.ZipFile(tree / "inst" / "app_bundle.zip", "w") as z:
        z.writestr("main.py", "")
        z.writestr("requirements.txt", requirements)
    write_script(tree / "bin" / "python3", BASE)
    write_script(tree / "bin" / "zenity", "#!/bin/sh\nexec /bin/cat >/dev/null\n")
    times = work / "times"
    env = {"HOME": str(tree / "home"), "XDG_DATA_HOME": str(tree / "xdg"),
           "TMPDIR": str(tree / "tmp"), "PATH": "%s:/usr/bin:/bin" % (tree / "bin"),
           "LANG": "C.UTF-8", "DISPLAY": ":0", "MARENLODE_DESKTOP": "1",
           "PIP_CONFIG_FILE": "/dev/null", "PIP_NO_INDEX": "1",
           "PIP_DISABLE_PIP_VERSION_CHECK": "1", "TIMES": str(times)}
    if index:
        # Each run downloads everything; the self-upgrade finds no pip there.
        del env["PIP_NO_INDEX"]
        env.update(PIP_NO_CACHE_DIR="1", PIP_INDEX_URL=index)
    data_root = tree / "xdg" / "Marenlode"
    venv = data_root / "runtime" / ".venv"
    direct_venv = work / "direct-venv"
    app_dir = data_root / "app_v100"
    out = work / "out"

    def launcher_run():
        fresh_env(template, venv, times)
        with open(out, "wb") as sink:
            r = subprocess.run([tree / "inst" / "marenlode"], env=env, stdin=subprocess.DEVNULL,
                               stdout=sink, stderr=subprocess.STDOUT, cwd=tree)
        assert r.returncode == 0, out.read_text()[-2000:]
        assert b"Successfully installed" in out.read_bytes()
        # The progress lines were asked for, and kept back.
        assert not index or b"\nProgress " not in out.read_bytes()
        return last_time(times)

    def direct_run(extra_env):
        fresh_env(template, direct_venv, times)
        with open(out, "wb") as sink:
            r = subprocess.run([direct_venv / "bin" / "python", "-m", "pip", "install", "-r",
                                app_dir / "requirements.txt"], env=dict(env, **extra_env),
                               stdin=subprocess.DEVNULL, stdout=sink, stderr=subprocess.STDOUT,
                               cwd=app_dir)
        assert r.returncode == 0, out.read_text()[-2000:]
        return last_time(times)

    sides = {"launcher": launcher_run, "pip alone": lambda: direct_run({})}
    if args.index:
        sides["pip alone, raw progress"] = lambda: direct_run({"PIP_PROGRESS_BAR": "raw"})
    log("warm-up")
    for run in sides.values():
        run()
    results = {name: [] for name in sides}
    for i in range(args.rounds):
        order = list(sides)[i % len(sides):] + list(sides)[:i % len(sides)]
        for name in order:
            results[name].append(sides[name]())
        log("round %d: %s" % (i + 1, ", ".join("%s %.2f s" % (n, results[n][-1])
                                                for n in order)))
    med = {n: statistics.median(v) for n, v in results.items()}
    ratio = med["launcher"] / med["pip alone"]
    pairs = sorted(a / b for a, b in zip(results["launcher"], results["pip alone"]))
    print("| side | median | min | max |\n|---|---|---|---|")
    for n, v in results.items():
        print("| %s | %.2f s | %.2f s | %.2f s |" % (n, med[n], min(v), max(v)))
    print("\n%d wheels, %d MiB, %d rounds%s; ratio of medians launcher / pip alone = %.3f "
          "(per round: %.3f to %.3f, median %.3f)" % (
              args.wheels, args.mib, args.rounds, ", from the index" if args.index else "",
              ratio, pairs[0], pairs[-1], statistics.median(pairs)))
    if args.index:
        raw = med["launcher"] / med["pip alone, raw progress"]
        print("launcher / pip alone with raw progress = %.3f" % raw)


if __name__ == "__main__":
    main()
