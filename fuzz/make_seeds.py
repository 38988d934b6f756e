"""Writes the hostile archives of the black-box tests (tests/support/hostile.py),
each as one file, into the directory given as the argument: seeds for the
fuzzer."""
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from support.archives import small_archive  # noqa: E402
from support.hostile import CASES  # noqa: E402

out = pathlib.Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
archives = {"small": small_archive()}
for name, make, *_ in CASES:
    with tempfile.TemporaryDirectory() as tmp:
        try:
            archives[name] = make(pathlib.Path(tmp))
        except Exception as e:  # a tool missing here: the seed is left out
            print(f"seed {name} left out: {e}", file=sys.stderr)
for name, data in archives.items():
    if len(data) <= 65536:
        (out / f"hostile-{name}.zip").write_bytes(data)
