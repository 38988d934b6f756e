"""Archives for the bundle."""
import hashlib
import random
import zipfile


def write_bundle(path, files, seed):
    """A bundle of main.py, requirements.txt and `files` seeded data files
    (with a directory member now and then), written by Python's zipfile;
    returns the manifest {path: sha256} of all the files."""
    rng = random.Random(seed)
    manifest = {}
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in (("main.py", b"print('app')\n"), ("requirements.txt", b"marenlode-app\n")):
            z.writestr(name, data)
            manifest[name] = hashlib.sha256(data).hexdigest()
        for i in range(files):
            name = f"pkg{i % 31}/sub{i % 7}/m{i}.dat"
            half = rng.randbytes(rng.choice([0, 8, 200, 3000, 20000]))
            data = half + half
            z.writestr(name, data)
            manifest[name] = hashlib.sha256(data).hexdigest()
            if i % 97 == 0:
                z.writestr(f"pkg{i % 31}/empty{i}/", b"")
    return manifest
