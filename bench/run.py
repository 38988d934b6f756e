#!/usr/bin/python3
"""Benchmarks of the launcher, run by hand (or by a CI job that only reports).

1. Warm start: data directory, stamp file and private environment in place,
   the first candidate passes the import probe. The launcher is run in turn
   with floor.c, the least a program can do on that path, and with variants of
   the floor that only differ in the libraries they load; all of them probe
   and hand over to a static stand-in interpreter that exits at once.
2. The launcher's system calls on that path (strace), with a check that
   nothing opens the bundle or loads the zip stack.
3. First-start unpacking of a large generated bundle (deflate, and a variant
   with bzip2 and LZMA members) by the launcher, unzip, bsdtar and Python's
   zipfile, each into a fresh directory on the same file system, with the
   floor `cp -r` of the unpacked tree; the launcher's syncfs is timed apart.
4. Peak resident set size of the launcher while unpacking.

Prints a Markdown report. Nothing here asserts a time: a missed target is
reported, never failed.

    /usr/bin/python3 bench/run.py [--build-dir DIR] [--only warm,syscalls,unpack,rss] ...

See bench/README.md for what each section does and the results.
"""
import argparse
import concurrent.futures
import json
import lzma
import os
import pathlib
import platform
import random
import re
import shlex
import shutil
import statistics
import struct
import subprocess
import sys
import time
import zipfile
import zlib

BENCH = pathlib.Path(__file__).resolve().parent
ROOT = BENCH.parent
# The data directory's names, from where the tests take them.
sys.path.insert(0, str(ROOT / "tests"))
from support.layout import APP_DIR, DATA_DIR, STAMP, VENV_DIR  # noqa: E402

PYTHON = "/usr/bin/python3"
FIXED_VENV = "/tmp/marenlode-venv"
DATE = (2024, 1, 1, 0, 0, 0)
BUNDLE_FORMAT = 1  # bump when the generated bundle's layout changes

# Helper programs: name, sources, extra flags. The floor variants differ only
# in what the dynamic loader must map before main runs.
HELPERS = [
    ("stand_in", ["stand_in.c"], ["-static"]),
    ("floor", ["floor.c"], []),
    ("floor_static", ["floor.c"], ["-static"]),
    ("floor_libstdcxx", ["floor.c"], ["-Wl,--no-as-needed", "-lstdc++"]),
    ("pairs", ["pairs.c"], []),
    ("measure", ["measure.c"], ["-static"]),
    ("gen_text", ["gen_text.c"], []),
]


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def build_helpers(bin_dir):
    bin_dir.mkdir(parents=True, exist_ok=True)
    out = {}
    for name, sources, flags in HELPERS:
        target = bin_dir / name
        srcs = [BENCH / s for s in sources]
        if not target.exists() or any(s.stat().st_mtime > target.stat().st_mtime for s in srcs):
            subprocess.run(["gcc", "-O2", "-Wall", "-Wextra", "-o", str(target),
                            *map(str, srcs), *flags], check=True)
        out[name] = target
    return out


def build_launcher(build_dir, jobs):
    if not (build_dir / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir),
                        "-DCMAKE_BUILD_TYPE=Release", "-DMARENLODE_TESTS=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", str(jobs)],
                   check=True, stdout=subprocess.DEVNULL)
    return build_dir / "marenlode", build_dir / "app_bundle.zip"


def scratch_env(scratch, xdg):
    """The environment of every measured run: own HOME, XDG_DATA_HOME, TMPDIR;
    PATH starts with the scratch bin directory, whose python3 is the stand-in."""
    return {
        "HOME": str(scratch / "home"),
        "XDG_DATA_HOME": str(xdg),
        "TMPDIR": str(scratch / "tmp"),
        "PATH": f"{scratch / 'bin'}:/usr/local/bin:/usr/bin:/bin",
        "LANG": "C.UTF-8",
    }


def make_scratch(path, bins, launcher, bundle):
    """A scratch tree: home, tmp, bin/python3 (the stand-in) and inst/ with a
    copy of the launcher and the bundle beside it."""
    if path.exists():
        shutil.rmtree(path)
    for d in ("home", "tmp", "bin", "inst"):
        (path / d).mkdir(parents=True)
    shutil.copy2(bins["stand_in"], path / "bin" / "python3")
    shutil.copy2(launcher, path / "inst" / "marenlode")
    if bundle is not None:
        try:  # the same inode, so the same page cache, as every other tool reads
            os.link(bundle, path / "inst" / "app_bundle.zip")
        except OSError:
            shutil.copy2(bundle, path / "inst" / "app_bundle.zip")
    return path / "inst" / "marenlode"


# ---------------------------------------------------------------------------
# Statistics


def median(xs):
    return statistics.median(xs)


def bootstrap_ratio(a, b, n=2000, seed=1):
    """95% interval of median(a)/median(b) over paired rounds, by resampling
    rounds."""
    rng = random.Random(seed)
    idx = range(len(a))
    rs = []
    for _ in range(n):
        pick = rng.choices(idx, k=len(a))
        rs.append(median([a[i] for i in pick]) / median([b[i] for i in pick]))
    rs.sort()
    return rs[int(0.025 * n)], rs[int(0.975 * n)]


# ---------------------------------------------------------------------------
# 1. Warm start


def warm_setup(work, bins, launcher, example_bundle):
    scratch = work / "warm"
    exe = make_scratch(scratch, bins, launcher, example_bundle)
    data_root = scratch / "xdg" / DATA_DIR
    (data_root / APP_DIR).mkdir(parents=True)
    (data_root / APP_DIR / STAMP).write_bytes(b"ok")
    venv_bin = data_root / VENV_DIR / "bin"
    venv_bin.mkdir(parents=True)
    shutil.copy2(bins["stand_in"], venv_bin / "python")
    return exe, scratch_env(scratch, scratch / "xdg")


def other_launcher(scratch, name, path, bundle):
    """A copy of another launcher build in its own inst-NAME/ of the scratch
    tree, with the bundle beside it, for a side-by-side comparison."""
    inst = scratch / ("inst-" + re.sub(r"[^a-z0-9]+", "_", name))
    inst.mkdir()
    shutil.copy2(path, inst / "marenlode")
    if bundle is not None:
        os.link(bundle, inst / "app_bundle.zip")
    return inst / "marenlode"


def warm_start(args, bins, exe, env):
    others = [(name, other_launcher(exe.parent.parent, name, path, None))
              for name, path in args.launchers]
    cmds = [
        ("launcher", exe),
        *others,
        ("floor (floor.c, libc only)", bins["floor"]),
        ("floor, static", bins["floor_static"]),
        ("floor + libstdc++ (dynamic)", bins["floor_libstdcxx"]),
    ]
    for name, path in cmds:
        r = subprocess.run([str(path)], env=env, capture_output=True)
        if r.returncode != 0 or r.stdout or r.stderr:
            sys.exit(f"{name} does not start cleanly on the warm path: status {r.returncode}, "
                     f"output {r.stdout + r.stderr!r}")
    argv = [str(bins["pairs"]), str(args.pairs), str(args.warmup)]
    for _, path in cmds:
        argv += ["--", str(path)]
    log(f"warm start: {args.pairs} rounds of {len(cmds)} programs")
    out = subprocess.run(argv, env=env, check=True, capture_output=True, text=True).stdout
    rows = [[int(x) for x in line.split()] for line in out.splitlines()]
    cols = list(zip(*rows))
    # The floor comes after the launcher and any other builds given.
    launcher, floor = cols[0], cols[1 + len(others)]
    result = {
        "rounds": len(rows),
        "programs": [{"name": name, "median_ms": median(c) / 1e6,
                      "p10_ms": sorted(c)[len(c) // 10] / 1e6,
                      "p90_ms": sorted(c)[len(c) * 9 // 10] / 1e6,
                      "vs_floor": median(c) / median(floor)}
                     for (name, _), c in zip(cmds, cols)],
        "ratio": median(launcher) / median(floor),
        "ratio_paired_median": median([a / b for a, b in zip(launcher, floor)]),
        "ratio_ci95": bootstrap_ratio(launcher, floor),
    }
    return result


# ---------------------------------------------------------------------------
# 2. System calls on the warm path

# Libraries a warm start must not map: the codecs are linked statically, and
# none of them (nor what a shared zip library would bring) is loaded.
ZIP_STACK = ("libzip", "liblzma", "libisal", "libbz2", "libz.so", "libcrypto", "libstdc++")


def parse_trace(path):
    """(pid, text) per strace line, with '<unfinished ...>'/'resumed' pairs
    joined, in order."""
    lines, pending = [], {}
    for raw in path.read_text(errors="replace").splitlines():
        m = re.match(r"(\d+)\s+(.*)", raw)
        if not m:
            continue
        pid, text = int(m.group(1)), m.group(2)
        if text.endswith("<unfinished ...>"):
            pending[pid] = (len(lines), text[: -len("<unfinished ...>")].rstrip())
            lines.append((pid, None))
            continue
        r = re.match(r"<\.\.\. \w+ resumed>\s?(.*)", text)
        if r and pid in pending:
            i, head = pending.pop(pid)
            lines[i] = (pid, head + r.group(1))
            continue
        lines.append((pid, text))
    return [(p, t) for p, t in lines if t is not None]


def before_spawn(lines):
    """The first process's calls up to and including the one that starts the
    probe (clone, clone3, vfork or fork)."""
    main = lines[0][0]
    out = []
    for pid, text in lines:
        if pid != main:
            continue
        out.append(text)
        if re.match(r"(clone3?|vfork|fork)\(", text):
            break
    return out


def syscall_names(calls):
    return [re.match(r"([a-z0-9_]+)\(", c).group(1) for c in calls if re.match(r"[a-z0-9_]+\(", c)]


def warm_syscalls(work, exe, floor, env):
    out = {}
    for name, path in (("launcher", exe), ("floor", floor)):
        trace = work / f"warm-{name}.strace"
        summary = work / f"warm-{name}.strace-c"
        subprocess.run(["strace", "-f", "-qq", "-s", "200", "-o", str(trace), str(path)],
                       env=env, check=True)
        subprocess.run(["strace", "-f", "-c", "-o", str(summary), str(path)], env=env, check=True)
        lines = parse_trace(trace)
        main = lines[0][0]
        own = [t for p, t in lines if p == main]
        # The launcher's own calls end at the hand-over's execve (the second
        # execve of the first process: the first one starts it).
        execs = [i for i, t in enumerate(own) if t.startswith("execve(")]
        own_calls = own[: execs[1] + 1] if len(execs) > 1 else own
        opened = [re.match(r'\w+\((?:AT_FDCWD, )?"([^"]*)"', t).group(1) for t in own_calls
                  if re.match(r'(open|openat|open_tree)\((?:AT_FDCWD, )?"', t)]
        out[name] = {
            "before_probe": before_spawn(lines),
            "own_calls": len(own_calls),
            "own_counts": _count(syscall_names(own_calls)),
            "opened": opened,
            "bundle_opened": any("app_bundle.zip" in t for t in own_calls),
            "zip_stack_loaded": sorted({lib for t in own_calls for lib in ZIP_STACK if lib in t}),
            "summary": summary.read_text(),
        }
    return out


def _count(names):
    counts = {}
    for n in names:
        counts[n] = counts.get(n, 0) + 1
    return dict(sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])))


# ---------------------------------------------------------------------------
# 3. The large bundle


class FastLZMACompressor:
    """Stands in for zipfile's LZMA compressor: the same member format (LZMA
    SDK version, properties, raw LZMA1 stream with an end marker) and the same
    8 MiB dictionary as Python's default, but the fast preset's match finder,
    so that building 200 MB takes seconds per ten megabytes instead of
    minutes. The dictionary size, which the decoder must allocate, is the
    default one."""
    FILTER = {"id": lzma.FILTER_LZMA1, "preset": 1, "dict_size": 8 << 20}

    def __init__(self):
        self._comp = None

    def _init(self):
        props = lzma._encode_filter_properties(self.FILTER)
        self._comp = lzma.LZMACompressor(lzma.FORMAT_RAW, filters=[self.FILTER])
        return struct.pack("<BBH", 9, 4, len(props)) + props

    def compress(self, data):
        if self._comp is None:
            return self._init() + self._comp.compress(data)
        return self._comp.compress(data)

    def flush(self):
        if self._comp is None:
            return self._init() + self._comp.flush()
        return self._comp.flush()


IDENT_PARTS = ["audio", "segment", "model", "window", "track", "buffer", "config", "path",
               "speaker", "lang", "device", "frame", "result", "queue", "state", "label",
               "item", "index", "text", "time", "cache", "worker", "signal", "layout"]
KEYWORDS = ["def", "return", "if", "elif", "else:", "for", "in", "while", "import", "from",
            "class", "self", "None", "True", "False", "with", "as", "try:", "except", "raise"]


def source_text(rng, size):
    """Python-looking lines of code, about SIZE bytes."""
    idents = [f"{rng.choice(IDENT_PARTS)}_{rng.choice(IDENT_PARTS)}" for _ in range(60)]
    parts, n = [], 0
    while n < size:
        depth = rng.randrange(0, 4)
        k = rng.randrange(2, 9)
        toks = [rng.choice(idents) if rng.random() < 0.6 else rng.choice(KEYWORDS) for _ in range(k)]
        if rng.random() < 0.2:
            toks.append(f"# {' '.join(rng.choice(IDENT_PARTS) for _ in range(rng.randrange(3, 9)))}")
        line = "    " * depth + " ".join(toks) + ("(" + ", ".join(rng.sample(idents, 2)) + ")\n")
        parts.append(line)
        n += len(line)
    return "".join(parts).encode()[:size]


# Bytes of a skewed 48-value alphabet: about as compressible as font files.
FONTISH = bytes((b * 7) % 48 + 16 for b in range(256))


def log_uniform(rng, lo, hi):
    return int(lo * (hi / lo) ** rng.random())


def plan_members(seed, big_bytes):
    """The bundle's members in order: (name, kind, size, seed). kind is
    dir, source, text, icon, font or big."""
    rng = random.Random(seed)
    members = [("main.py", "source", 3000, 1), ("requirements.txt", "text", 120, 2)]
    dirs = set()

    def add(name, kind, size):
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i]) + "/"
            if d not in dirs:
                dirs.add(d)
                members.append((d, "dir", 0, 0))
        members.append((name, kind, size, rng.getrandbits(32)))

    for p in range(40):
        for s in range(5):
            for m in range(20):
                add(f"marenlode_app/pkg{p:02d}/sub{s}/module_{m:02d}.py", "source",
                    log_uniform(rng, 300, 24000))
    for i in range(200):
        add(f"assets/icons/icon_{i:03d}.png", "icon", log_uniform(rng, 2000, 64000))
    for i in range(40):
        add(f"assets/fonts/font_{i:02d}.ttf", "font", log_uniform(rng, 100000, 800000))
        add(f"assets/fonts/LICENSE_{i:02d}.txt", "text", log_uniform(rng, 2000, 40000))
    add("models/transcription/corpus.txt", "big", big_bytes)
    return members


def method_for(variant, kind):
    if kind == "dir":
        return zipfile.ZIP_STORED
    if variant == "deflate":
        return zipfile.ZIP_DEFLATED
    # The mixed variant: sources and texts bzip2, binary assets and the large
    # member LZMA, the two root files deflate.
    return {"source": zipfile.ZIP_BZIP2, "text": zipfile.ZIP_BZIP2, "icon": zipfile.ZIP_LZMA,
            "font": zipfile.ZIP_LZMA, "big": zipfile.ZIP_LZMA}[kind]


def member_data(kind, size, seed):
    rng = random.Random(seed)
    if kind == "source":
        return source_text(rng, size)
    if kind == "text":
        return source_text(rng, size).replace(b"(", b" ").replace(b")", b".")
    if kind == "icon":
        return rng.randbytes(size)
    if kind == "font":
        return rng.randbytes(size).translate(FONTISH)
    raise ValueError(kind)


def build_many(path, count, shuffled, gen_text):
    """COUNT small deflated members (100 B to 2 KB of text, 250 to a
    directory), written by Python's zipfile; shuffled: the same local records
    and data, the central directory in a seeded random order, as an archive
    updated in place or some writers leave it. Returns the manifest."""
    rng = random.Random(100)
    sizes = [log_uniform(rng, 100, 2000) for _ in range(count)]
    text = subprocess.run([str(gen_text), "13", str(sum(sizes))], check=True,
                          stdout=subprocess.PIPE).stdout
    part = path.with_name(path.name + ".part")
    manifest = {}
    with zipfile.ZipFile(part, "w", zipfile.ZIP_DEFLATED) as zf:
        at = 0
        for i, size in enumerate(sizes):
            name = f"pkg{i // 250:03d}/module_{i % 250:03d}.py"
            info = zipfile.ZipInfo(name, DATE)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            data = text[at:at + size]
            at += size
            zf.writestr(info, data)
            manifest[name] = [size, zlib.crc32(data)]
        if shuffled:  # zipfile writes the directory from this list when it closes
            random.Random(7).shuffle(zf.filelist)
    os.replace(part, path)
    return manifest


def build_bundle(path, variant, big_bytes, gen_text):
    """Writes the bundle with Python's zipfile and returns its manifest:
    {name: [size, crc]} of the file members. For the many-* variants,
    big_bytes is the number of members."""
    if variant.startswith("many-"):
        return build_many(path, big_bytes, variant == "many-shuffled", gen_text)
    zipfile.LZMACompressor = FastLZMACompressor
    part = path.with_name(path.name + ".part")
    manifest = {}
    with zipfile.ZipFile(part, "w") as zf:
        for name, kind, size, seed in plan_members(2024, big_bytes):
            info = zipfile.ZipInfo(name, DATE)
            info.compress_type = method_for(variant, kind)
            if kind == "dir":
                info.external_attr = (0o40755 << 16) | 0x10
                zf.writestr(info, b"")
                continue
            info.external_attr = 0o100644 << 16
            if kind == "big":
                crc, n = 0, 0
                proc = subprocess.Popen([str(gen_text), "7", str(size)], stdout=subprocess.PIPE)
                with zf.open(info, "w") as f:
                    while chunk := proc.stdout.read(1 << 20):
                        f.write(chunk)
                        crc = zlib.crc32(chunk, crc)
                        n += len(chunk)
                if proc.wait() != 0 or n != size:
                    raise RuntimeError("gen_text failed")
                manifest[name] = [size, crc]
            else:
                data = member_data(kind, size, seed)
                zf.writestr(info, data)
                manifest[name] = [len(data), zlib.crc32(data)]
    os.replace(part, path)
    return manifest


def ensure_bundles(work, variants, big_bytes, gen_text, many):
    """Builds the bundles that are missing (in parallel), each with its
    manifest beside it; reuses those built with the same parameters."""
    want = {}
    param = {v: many if v.startswith("many-") else big_bytes for v in variants}
    for v in variants:
        path = work / f"bundle-{v}-{param[v]}.zip"
        meta = path.with_suffix(".json")
        key = {"format": BUNDLE_FORMAT, "variant": v, "big_bytes": param[v]}
        if path.exists() and meta.exists() and json.loads(meta.read_text()).get("key") == key:
            continue
        want[v] = (path, meta, key)
    if want:
        log(f"building bundles {', '.join(want)} (once; about a minute)")
        with concurrent.futures.ProcessPoolExecutor(len(want)) as ex:
            futs = {v: ex.submit(build_bundle, p, v, param[v], gen_text) for v, (p, _, _) in want.items()}
            for v, fut in futs.items():
                path, meta, key = want[v]
                meta.write_text(json.dumps({"key": key, "manifest": fut.result()}))
    out = {}
    for v in variants:
        path = work / f"bundle-{v}-{param[v]}.zip"
        manifest = json.loads(path.with_suffix(".json").read_text())["manifest"]
        with zipfile.ZipFile(path) as zf:
            infos = zf.infolist()
        out[v] = {
            "path": path,
            "manifest": manifest,
            "members": len(infos),
            "files": len(manifest),
            "dirs": sum(1 for i in infos if i.is_dir()),
            "unpacked": sum(s for s, _ in manifest.values()),
            "size": path.stat().st_size,
            "methods": sorted({zipfile.compressor_names.get(i.compress_type, str(i.compress_type))
                               for i in infos if not i.is_dir()}),
        }
    return out


def check_tree(root, manifest, ignore=()):
    """Whether the tree under ROOT holds exactly the manifest's files, with
    the same sizes and CRC-32; returns the first difference, or None."""
    seen = {}
    for dirpath, _, files in os.walk(root):
        for f in files:
            full = os.path.join(dirpath, f)
            rel = os.path.relpath(full, root)
            if rel in ignore:
                continue
            crc, size = 0, 0
            with open(full, "rb") as fh:
                while chunk := fh.read(1 << 20):
                    crc = zlib.crc32(chunk, crc)
                    size += len(chunk)
            seen[rel] = [size, crc]
    if seen == manifest:
        return None
    missing = sorted(set(manifest) - set(seen))
    extra = sorted(set(seen) - set(manifest))
    wrong = sorted(n for n in set(seen) & set(manifest) if seen[n] != manifest[n])
    return f"missing {missing[:3]}, extra {extra[:3]}, different {wrong[:3]}"


def read_all(root):
    for dirpath, _, files in os.walk(root):
        for f in files:
            with open(os.path.join(dirpath, f), "rb") as fh:
                while fh.read(1 << 22):
                    pass


# ---------------------------------------------------------------------------
# 4. Unpacking runs


def timed_run(measure, argv, env, log_path):
    """Syncs the file system first (so no run pays for an earlier one's
    write-back), then runs ARGV through the measure helper and returns
    (seconds, exit code, max RSS KiB). wait4's resource usage covers the
    process over its execve calls, the hand-over included."""
    os.sync()
    result = log_path.with_suffix(".result")
    actions = [(os.POSIX_SPAWN_OPEN, 1, str(log_path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_DUP2, 1, 2)]
    pid = os.posix_spawn(str(measure), [str(measure), str(result), *argv], env, file_actions=actions)
    _, status, _ = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"measure failed for {argv}: {log_path.read_text()}")
    ns, rss, child_status = map(int, result.read_text().split())
    return ns / 1e9, os.waitstatus_to_exitcode(child_status), rss


def unpack_tools(bundle, tree, exe, dest, extra, others=()):
    """name -> (argv, env override or None, root of the unpacked tree)."""
    tools = {
        "launcher": ([str(exe)], {"XDG_DATA_HOME": str(dest)}, dest / DATA_DIR / APP_DIR),
        **{name: ([str(path)], {"XDG_DATA_HOME": str(dest)}, dest / DATA_DIR / APP_DIR)
           for name, path in others},
        "unzip -o -q": (["/usr/bin/unzip", "-o", "-q", str(bundle), "-d", str(dest)], None, dest),
        "bsdtar -xf": (["/usr/bin/bsdtar", "-xf", str(bundle), "-C", str(dest)], None, dest),
        "python3 zipfile": ([PYTHON, "-c", "import sys, zipfile; "
                             "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
                             str(bundle), str(dest)], None, dest),
        "cp -r (floor)": (["/bin/cp", "-r", str(tree), str(dest / "tree")], None, dest / "tree"),
    }
    for name, template in extra:
        argv = [a.replace("{bundle}", str(bundle)).replace("{dest}", str(dest)) for a in template]
        tools[name] = (argv, None, dest)
    # Made durable: the tool, then `sync -f` on its output, as the launcher
    # flushes its tree before it writes the stamp.
    for name in [n for n in tools if n not in ("launcher", *dict(others))]:
        argv, over, root = tools[name]
        tools[name + " + sync -f"] = (
            ["/bin/sh", "-c", '"$@" && exec /bin/sync -f "$0"', str(dest), *argv], over, root)
    return tools


def reference_tree(work, variant, b):
    tree = work / f"tree-{variant}-{b['unpacked']}"
    if not tree.exists() or check_tree(tree, b["manifest"]):
        log(f"{variant}: unpacking a reference tree for cp -r")
        shutil.rmtree(tree, ignore_errors=True)
        with zipfile.ZipFile(b["path"]) as zf:
            zf.extractall(tree)
    return tree


def unpack_bench(args, work, bins, launcher, bundles, fs_label, out_base):
    """Every tool unpacks every bundle ROUNDS times, in an order that rotates
    by round, each time into a new directory under OUT_BASE. Outputs are
    removed after each run and the file system synced before the next."""
    results = {}
    for variant, b in bundles.items():
        scratch = work / f"unpack-{variant}"
        exe = make_scratch(scratch, bins, launcher, b["path"])
        others = [(name, other_launcher(scratch, name, path, b["path"]))
                  for name, path in args.launchers]
        env = scratch_env(scratch, scratch / "unused")
        out_root = out_base / f"marenlode-bench-out-{variant}"
        shutil.rmtree(out_root, ignore_errors=True)
        out_root.mkdir(parents=True)
        tree = reference_tree(work, variant, b)
        read_all(tree)
        with open(b["path"], "rb") as fh:  # the bundle in the page cache, for every tool alike
            while fh.read(1 << 22):
                pass
        names = list(unpack_tools(b["path"], tree, exe, out_root, args.tool, others).keys())
        runs = {n: [] for n in names}
        failed = {}
        for r in range(args.rounds):
            order = names[r % len(names):] + names[: r % len(names)]
            for name in order:
                if name in failed:
                    continue
                dest = out_root / f"{r}-{re.sub(r'[^a-z0-9]+', '_', name)}"
                dest.mkdir()
                argv, over, root = unpack_tools(b["path"], tree, exe, dest, args.tool, others)[name]
                run_env = dict(env, **(over or {}))
                log_path = scratch / f"{re.sub(r'[^a-z0-9]+', '_', name)}.log"
                secs, code, rss = timed_run(bins["measure"], argv, run_env, log_path)
                if code != 0:
                    text = log_path.read_text(errors="replace").strip().splitlines()
                    failed[name] = f"exit status {code}: {text[0] if text else ''}"
                    log(f"{fs_label}/{variant}: {name} failed: {failed[name]}")
                elif r == 0:
                    is_launcher = name == "launcher" or name in dict(others)
                    diff = check_tree(root, b["manifest"], ignore={STAMP} if is_launcher else ())
                    if diff:
                        failed[name] = f"wrong tree: {diff}"
                        log(f"{fs_label}/{variant}: {name}: {failed[name]}")
                    if name == "launcher" and not (root / STAMP).is_file():
                        failed[name] = "no stamp file written"
                if name not in failed:
                    runs[name].append((secs, rss))
                shutil.rmtree(dest)
            log(f"{fs_label}/{variant}: round {r + 1}/{args.rounds}: " + ", ".join(
                f"{n} {runs[n][-1][0]:.3f}s" for n in names if runs[n] and n not in failed))
        res = {n: {"median_s": median([s for s, _ in runs[n]]),
                   "min_s": min(s for s, _ in runs[n]),
                   "max_rss_kib": max(k for _, k in runs[n]),
                   "runs": len(runs[n])}
               for n in names if n not in failed and runs[n]}
        res["_failed"] = failed
        if "launcher" in res:
            res["_syncfs"] = syncfs_share(scratch, exe, env, out_root)
        shutil.rmtree(out_root)
        results[variant] = res
    return results


def syncfs_share(scratch, exe, env, out_root, runs=3):
    """RUNS more launcher starts, each under strace -T (seccomp-filtered, so
    only the traced calls stop): how long syncfs and the fsyncs after it
    take, and what share of the start that is."""
    out = []
    for i in range(runs):
        dest = out_root / f"strace-{i}"
        dest.mkdir()
        trace = scratch / "syncfs.strace"
        os.sync()
        t0 = time.perf_counter()
        code = subprocess.run(["strace", "-f", "--seccomp-bpf", "-qq", "-T", "-e",
                               "trace=syncfs,fsync,fdatasync,flock", "-o", str(trace), str(exe)],
                              env=dict(env, XDG_DATA_HOME=str(dest))).returncode
        total = time.perf_counter() - t0
        shutil.rmtree(dest)
        times = {}
        for line in trace.read_text().splitlines():
            m = re.search(r"\s(\w+)\(.*<([\d.]+)>$", line)
            if m:
                times[m.group(1)] = times.get(m.group(1), 0.0) + float(m.group(2))
        out.append({"total_s": total, "syncfs_s": times.get("syncfs", 0.0),
                    "fsync_s": times.get("fsync", 0.0), "exit": code})
    return out


RSS_METHODS = [("stored", zipfile.ZIP_STORED), ("deflate", zipfile.ZIP_DEFLATED),
               ("bzip2", zipfile.ZIP_BZIP2), ("LZMA", zipfile.ZIP_LZMA)]


def rss_bundle(path, method, size, gen_text):
    """The example application plus one SIZE-byte text member compressed
    with METHOD."""
    zipfile.LZMACompressor = FastLZMACompressor
    part = path.with_name(path.name + ".part")
    with zipfile.ZipFile(part, "w") as zf:
        for f in sorted((ROOT / "example").rglob("*")):
            if f.is_file():
                zf.write(f, f.relative_to(ROOT / "example"), zipfile.ZIP_DEFLATED)
        info = zipfile.ZipInfo("models/large.txt", DATE)
        info.compress_type = method
        proc = subprocess.Popen([str(gen_text), "11", str(size)], stdout=subprocess.PIPE)
        with zf.open(info, "w") as out:
            while chunk := proc.stdout.read(1 << 20):
                out.write(chunk)
        if proc.wait() != 0:
            raise RuntimeError("gen_text failed")
    os.replace(part, path)


def rss_bench(args, work, bins, launcher, example_bundle):
    """Peak RSS of the launcher and of every other build given: a start with
    the stamp in place, unpacking the example bundle, and unpacking bundles
    whose one large member is stored, deflate, bzip2 or LZMA, at two sizes
    each. Rows are (label, {program: KiB or None})."""
    programs = [("launcher", launcher), *args.launchers]
    out = []
    scratch = work / "rss"

    def start(path, bundle, label):
        """Two starts in one scratch tree: the unpacking one, then a warm one."""
        exe = make_scratch(scratch, bins, path, bundle)
        env = scratch_env(scratch, scratch / "xdg")
        first = timed_run(bins["measure"], [str(exe)], env, scratch / "log")
        warm = timed_run(bins["measure"], [str(exe)], env, scratch / "log")
        return [r[2] if r[1] == 0 else None for r in (first, warm)]

    example = {name: start(path, example_bundle, name) for name, path in programs}
    out.append(("unpack the example bundle (3 small members)", {n: r[0] for n, r in example.items()}))
    out.append(("warm start (stamp in place)", {n: r[1] for n, r in example.items()}))
    sizes = [s << 20 for s in args.rss_mib]
    jobs = []
    for label, method in RSS_METHODS:
        for size in sizes:
            path = work / f"rss-{label}-{size}.zip"
            if not path.exists():
                jobs.append((path, method, size))
    if jobs:
        log(f"building {len(jobs)} one-large-member bundles")
        with concurrent.futures.ProcessPoolExecutor(min(len(jobs), os.cpu_count())) as ex:
            list(ex.map(rss_bundle, *zip(*jobs), [bins["gen_text"]] * len(jobs)))
    for label, method in RSS_METHODS:
        for size in sizes:
            path = work / f"rss-{label}-{size}.zip"
            row = {name: start(exe, path, name)[0] for name, exe in programs}
            out.append((f"unpack: example + one {size >> 20} MiB member, {label}", row))
    return out


def codec_trees(work):
    """The codecs' source packages kept in this checkout (codec-sources/),
    unpacked once into the work directory as PACKAGE_VERSION/source beside
    the .dsc, for revisions that take them from MARENLODE_CODEC_SOURCES."""
    out = work / "codec-sources"
    for line in (ROOT / "cmake/codec-sources.txt").read_text().splitlines():
        if not line[:1].isalpha() or not line.split()[2].endswith(".dsc"):
            continue
        package, version, dsc, _ = line.split()
        dest = out / f"{package}_{version}"
        if not (dest / "source").is_dir():
            shutil.rmtree(dest, ignore_errors=True)
            dest.mkdir(parents=True)
            subprocess.run(["dpkg-source", "-x", str(ROOT / "codec-sources" / dsc), str(dest / "source")],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            shutil.copy(ROOT / "codec-sources" / dsc, dest / dsc)
    return out


def build_commit(work, rev, jobs):
    """The launcher as git revision REV has it: its tree exported into the
    work directory and built there (Release, with the codec sources of this
    checkout), once."""
    sha = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--verify", rev + "^{commit}"],
                         check=True, capture_output=True, text=True).stdout.strip()
    src = work / f"src-{sha[:12]}"
    if not (src / "CMakeLists.txt").exists():
        shutil.rmtree(src, ignore_errors=True)
        src.mkdir(parents=True)
        archive = subprocess.Popen(["git", "-C", str(ROOT), "archive", sha], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", str(src)], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            raise RuntimeError(f"git archive {sha} failed")
    build = src / "build"
    if not (build / "CMakeCache.txt").exists():
        codecs = codec_trees(work)
        subprocess.run(["cmake", "-S", str(src), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DMARENLODE_TESTS=OFF",
                        # Every revision with pinned codec sources reads the
                        # unpacked trees from here; revisions from before the
                        # pins take ISA-L's tree alone. Each ignores the other.
                        f"-DMARENLODE_CODEC_SOURCES={codecs}",
                        f"-DMARENLODE_ISAL_SOURCE={next(codecs.glob('libisal_*/source'))}"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j", str(jobs)], check=True, stdout=subprocess.DEVNULL)
    return build / "marenlode"


# ---------------------------------------------------------------------------
# Report


def machine():
    model = ""
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": platform.release(),
            "mem_gib": os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30}


def fs_type(path):
    """The type of the file system that holds PATH, from /proc/mounts."""
    path = os.path.realpath(path)
    best, kind = "", "?"
    for line in open("/proc/mounts"):
        _, mnt, typ = line.split()[:3]
        if (path == mnt or path.startswith(mnt.rstrip("/") + "/")) and len(mnt) >= len(best):
            best, kind = mnt, typ
    return kind


def report(m, work, warm, calls, bundles, unpack, rss):
    p = print
    p(f"## Results\n\nMachine: {m['nproc']} cores ({m['cpu']}), {m['mem_gib']:.0f} GiB, "
      f"Linux {m['kernel']}; work directory on {fs_type(work)}.\n")
    if warm:
        p(f"### Warm start ({warm['rounds']} rounds, order rotated each round; median wall time)\n")
        p("| program | median | p10 | p90 | × floor |\n|---|---:|---:|---:|---:|")
        for pr in warm["programs"]:
            p(f"| {pr['name']} | {pr['median_ms']:.3f} ms | {pr['p10_ms']:.3f} ms | "
              f"{pr['p90_ms']:.3f} ms | {pr['vs_floor']:.2f} |")
        lo, hi = warm["ratio_ci95"]
        verdict = "met" if warm["ratio"] <= 1.2 else "MISSED"
        p(f"\nlauncher / floor: **{warm['ratio']:.3f}** (ratio of medians; 95% bootstrap "
          f"interval {lo:.3f}–{hi:.3f}; median of per-round ratios "
          f"{warm['ratio_paired_median']:.3f}). Target ≤ 1.2: {verdict}.\n")
    if calls:
        lc, fc = calls["launcher"], calls["floor"]
        p("### System calls on the warm path\n")
        p(f"Launcher's own process, from its execve to the hand-over's execve: "
          f"{lc['own_calls']} calls (floor: {fc['own_calls']}).\n")
        p("| call | launcher | floor |\n|---|---:|---:|")
        for n in sorted(set(lc["own_counts"]) | set(fc["own_counts"]),
                        key=lambda n: -lc["own_counts"].get(n, 0)):
            p(f"| {n} | {lc['own_counts'].get(n, 0)} | {fc['own_counts'].get(n, 0)} |")
        p("\nThe launcher's calls before the probe is started:\n\n```")
        for c in lc["before_probe"]:
            p(c if len(c) <= 150 else c[:147] + "...")
        p("```\n")
        p(f"Files the launcher opens: {', '.join(lc['opened']) or 'none'}. "
          f"Bundle opened: {'YES' if lc['bundle_opened'] else 'no'}. "
          f"Codec or zip libraries mapped: {', '.join(lc['zip_stack_loaded']) or 'none'}.\n")
        p("`strace -f -c` of a warm launcher start (launcher, probe child and stand-in):\n\n```")
        p(lc["summary"].rstrip())
        p("```\n")
    for fs_label, per_variant in (unpack or {}).items():
        for variant, res in per_variant.items():
            b = bundles[variant]
            p(f"### First-start unpacking: {variant} bundle, into {fs_label}\n")
            p(f"{b['members']} members ({b['files']} files, {b['dirs']} directories; "
              f"methods {', '.join(b['methods'])}), {b['unpacked'] / 1e6:.0f} MB unpacked, "
              f"{b['size'] / 1e6:.0f} MB zipped, largest member "
              f"{max(s for s, _ in b['manifest'].values()) / 1e6:.0f} MB. Runs per tool: "
              f"{max((r['runs'] for n, r in res.items() if not n.startswith('_')), default=0)}.\n")
            lt = res.get("launcher", {}).get("median_s")
            p("| tool | median | min | launcher / tool | max RSS |\n|---|---:|---:|---:|---:|")
            for name, r in res.items():
                if name.startswith("_"):
                    continue
                ratio = f"{lt / r['median_s']:.2f}" if lt and name != "launcher" else ""
                p(f"| {name} | {r['median_s']:.3f} s | {r['min_s']:.3f} s | {ratio} | "
                  f"{r['max_rss_kib'] / 1024:.1f} MiB |")
            for name, why in res["_failed"].items():
                p(f"| {name} | n/a: {why} | | | |")
            if lt:
                durable = [n + " + sync -f" for n in ("bsdtar -xf", "unzip -o -q", "python3 zipfile")]
                durable = [n for n in durable if n in res]
                targets = []
                if durable:
                    fastest = min(durable, key=lambda n: res[n]["median_s"])
                    targets.append((f"the fastest made durable ({fastest})", fastest, 0.6))
                targets += [("bsdtar -xf", "bsdtar -xf", 1.0), ("unzip -o -q", "unzip -o -q", 0.5)]
                parts = []
                for label, name, lim in targets:
                    if name in res:
                        ratio = lt / res[name]["median_s"]
                        parts.append(f"vs {label} {ratio:.2f} (≤ {lim}: "
                                     f"{'met' if ratio <= lim else 'MISSED'})")
                p("\nTargets: " + "; ".join(parts) + ".")
                sf = res["_syncfs"]
                shares = sorted(r["syncfs_s"] / r["total_s"] for r in sf)
                p(f"\nsyncfs, in {len(sf)} more starts traced for it alone: "
                  + ", ".join(f"{r['syncfs_s']:.3f} s of {r['total_s']:.3f} s" for r in sf)
                  + f" (median share {median(shares):.0%}); the stamp's fsyncs after it: "
                  + ", ".join(f"{r['fsync_s'] * 1000:.1f} ms" for r in sf) + ".\n")
    if rss:
        p("### Peak memory (max RSS from wait4, through a static helper)\n")
        def cell(kib):
            return "failed" if not kib else f"{kib / 1024:.1f} MiB{'' if kib < 8192 else ' (over 8 MiB)'}"
        names = list(dict.fromkeys(n for _, row in rss for n in row))
        p("| start | " + " | ".join(names) + " |\n|---|" + "---:|" * len(names))
        for label, row in rss:
            p(f"| {label} | " + " | ".join(cell(row[n]) if n in row else "" for n in names) + " |")
        for fs_label, per_variant in (unpack or {}).items():
            for variant, res in per_variant.items():
                largest = max(s for s, _ in bundles[variant]["manifest"].values())
                what = (f"{bundles[variant]['files']} small members" if variant.startswith("many-")
                        else f"largest member {largest / 2**20:.0f} MiB")
                cells = [cell(res[n]["max_rss_kib"]) if n in res else "" for n in names]
                p(f"| unpack the {variant} bundle into {fs_label} ({what}) | " + " | ".join(cells) + " |")
        p("")
    many = [(fs, per) for fs, per in (unpack or {}).items()
            if "many-ordered" in per and "many-shuffled" in per]
    for fs_label, per in many:
        ordered, shuffled = per["many-ordered"], per["many-shuffled"]
        p(f"### Many small members, directory in data order and shuffled, into {fs_label}\n")
        p(f"{bundles['many-ordered']['files']} deflated members of 100 B to 2 KB; the shuffled "
          "bundle has the same local records and data, its central directory in a random order.\n")
        p("| tool | data order | shuffled | shuffled / ordered | max RSS (shuffled) |\n"
          "|---|---:|---:|---:|---:|")
        for name in ordered:
            if name.startswith("_") or name not in shuffled:
                continue
            ratio = shuffled[name]["median_s"] / ordered[name]["median_s"]
            p(f"| {name} | {ordered[name]['median_s']:.3f} s | {shuffled[name]['median_s']:.3f} s | "
              f"{ratio:.2f} | {shuffled[name]['max_rss_kib'] / 1024:.1f} MiB |")
        if "launcher" in ordered and "launcher" in shuffled:
            ratio = shuffled["launcher"]["median_s"] / ordered["launcher"]["median_s"]
            kib = max(ordered["launcher"]["max_rss_kib"], shuffled["launcher"]["max_rss_kib"])
            p(f"\nTargets: shuffled / ordered {ratio:.2f} (≤ 1.3: {'met' if ratio <= 1.3 else 'MISSED'}); "
              f"peak RSS {kib / 1024:.1f} MiB (< 8 MiB: {'met' if kib < 8192 else 'MISSED'}).\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", type=pathlib.Path, default=ROOT / "build-bench",
                    help="Release build of the launcher (configured here when missing)")
    ap.add_argument("--no-build", action="store_true", help="use the build directory as it is")
    ap.add_argument("--work", type=pathlib.Path,
                    default=pathlib.Path(os.environ.get("TMPDIR", "/var/tmp")) / "marenlode-bench",
                    help="scratch directory; bundles are kept there between runs")
    ap.add_argument("--pairs", type=int, default=200, help="warm-start rounds")
    ap.add_argument("--warmup", type=int, default=20, help="warm-start rounds not counted")
    ap.add_argument("--rounds", type=int, default=5, help="unpacking runs per tool")
    ap.add_argument("--big-mib", type=int, default=200, help="size of the largest member")
    ap.add_argument("--variants", default="deflate,mixed,many-ordered,many-shuffled",
                    help="bundles to unpack: deflate, mixed, many-ordered, many-shuffled")
    ap.add_argument("--many", type=int, default=100000,
                    help="members of the many-ordered and many-shuffled bundles")
    ap.add_argument("--commit", action="append", default=[], metavar="NAME=REV",
                    help="build the launcher of git revision REV (Release, in the work "
                         "directory) and measure it beside this one, as --launcher does")
    ap.add_argument("--only", default="warm,syscalls,unpack,rss",
                    help="comma-separated sections to run")
    ap.add_argument("--out", action="append", metavar="LABEL=DIR",
                    help="file system to unpack into (repeatable); default: the work directory")
    ap.add_argument("--tool", action="append", default=[], metavar="NAME=ARGV",
                    help="one more unpacking tool; ARGV is split like a shell line and may use "
                         "{bundle} and {dest}")
    ap.add_argument("--rss-mib", default="16,200",
                    help="sizes of the one large member in the peak-memory bundles")
    ap.add_argument("--json", type=pathlib.Path, help="also write the results here")
    ap.add_argument("--jobs", type=int, default=4, help="parallel jobs for building")
    ap.add_argument("--launcher", action="append", default=[], metavar="NAME=PATH", dest="launchers",
                    help="another launcher build to measure beside this one (warm start, unpacking)")
    args = ap.parse_args()
    only = set(args.only.split(","))
    args.tool = [(n, shlex.split(v)) for n, v in (t.split("=", 1) for t in args.tool)]
    args.rss_mib = [int(x) for x in args.rss_mib.split(",")]
    args.launchers = [(n, pathlib.Path(v).resolve()) for n, v in (t.split("=", 1) for t in args.launchers)]
    args.commit = [t.split("=", 1) for t in args.commit]

    work = args.work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    if os.path.lexists(FIXED_VENV):
        log(f"note: {FIXED_VENV} exists; the unpacking starts may probe it before the stand-in")
    bins = build_helpers(work / "bin")
    if args.no_build:
        launcher, example = args.build_dir / "marenlode", args.build_dir / "app_bundle.zip"
    else:
        launcher, example = build_launcher(args.build_dir.resolve(), args.jobs)
    for name, rev in args.commit:
        log(f"building {name} from {rev}")
        args.launchers.append((name, build_commit(work, rev, args.jobs)))

    m = machine()
    warm = calls = unpack = rss = None
    bundles = {}
    if only & {"warm", "syscalls"}:
        exe, env = warm_setup(work, bins, launcher, example)
        if "warm" in only:
            warm = warm_start(args, bins, exe, env)
        if "syscalls" in only:
            calls = warm_syscalls(work, exe, bins["floor"], env)
    if "unpack" in only:
        bundles = ensure_bundles(work, args.variants.split(","), args.big_mib << 20, bins["gen_text"],
                                 args.many)
        outs = [o.split("=", 1) for o in (args.out or [f"{fs_type(work)} ({work})={work}"])]
        unpack = {label: unpack_bench(args, work, bins, launcher, bundles, label,
                                      pathlib.Path(d).resolve())
                  for label, d in outs}
    if "rss" in only:
        rss = rss_bench(args, work, bins, launcher, example)
    report(m, work, warm, calls, bundles, unpack, rss)
    if args.json:
        for b in bundles.values():
            b["path"] = str(b["path"])
            b.pop("manifest")
        args.json.write_text(json.dumps({"machine": m, "warm": warm, "syscalls": calls,
                                         "bundles": bundles, "unpack": unpack, "rss": rss},
                                        indent=1, default=str))


if __name__ == "__main__":
    main()
