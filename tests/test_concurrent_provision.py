"""Eight launchers started at once on a fresh data directory.

They unpack and provision together: no interpreter is ready, and the base
python3 is a stand-in whose "-m venv" makes an environment interpreter that
passes the import probe only once "pip install -r" has run in it. Each
stand-in logs what it does; the application run (the hand-over) checks that
the application directory is complete and the requirements installed at the
moment it starts. The launchers that provision do so one at a time, never
beside each other: the first creates the environment, the later ones find
its installer working and only install; all eight must hand over to a
complete application.
"""
import time

from support.processes import HANG
from support.stand_ins import Provisioning


def test_eight_launchers_unpack_and_provision_together(scratch):
    p = Provisioning(scratch, venv_sleep=0.5, pip_sleep=0.5)
    p.bundle(files=600)
    procs = [p.start() for _ in range(8)]
    results = []
    for proc in procs:
        out, err = proc.communicate(timeout=HANG)
        results.append((proc.pid, proc.returncode, out, err))
    assert [(rc, err) for _, rc, _, err in results] == [(0, b"")] * 8

    assert p.events("unexpected") == [] and p.events("pip-missing") == []
    runs = p.events("run")
    assert sorted(e["pid"] for e in runs) == sorted(pid for pid, *_ in results)
    for run in runs:
        assert run["argv"][1] == str(scratch.app_dir / "main.py")
        assert run["n_missing"] == 0, f"handed over to an incomplete application: {run['missing']}"
        assert run["stamp"] and run["installed"]
    # One creation, then each launcher that provisioned installed; the
    # creation and each installation ran alone, and every hand-over came
    # after an installation had ended.
    installs = p.events("requirements")
    dones = p.events("requirements-done")
    creations = p.events("venv")
    assert len(creations) == len(p.events("venv-done")) == 1
    assert installs and len(installs) == len(dones)
    assert len(p.events("pip-version")) == len(installs) - 1
    spans = sorted([*zip((e["t"] for e in creations), (e["t"] for e in p.events("venv-done"))),
                    *zip((e["t"] for e in installs), (e["t"] for e in dones))])
    assert all(end <= nxt for (_, end), (nxt, _) in zip(spans, spans[1:])), spans
    assert min(e["t"] for e in runs) >= min(e["t"] for e in dones)
    assert (scratch.app_dir / ".extracted_v100_2").read_bytes() == b"ok"


def test_eight_launchers_with_a_ready_interpreter_hand_over_to_a_complete_application(scratch):
    """No provisioning: each launcher hands over as soon as the application
    directory is unpacked, so one that finds the stamp, or finishes its own
    unpacking, must not meet files that another launcher is still writing."""
    p = Provisioning(scratch)
    p.ready_python3()
    p.bundle(files=2500, seed=2)
    procs = []
    for _ in range(8):
        procs.append(p.start())
        time.sleep(0.03)
    assert [proc.wait(timeout=HANG) for proc in procs] == [0] * 8
    runs = p.events("run")
    assert len(runs) == 8
    assert [(e["n_missing"], e["missing"]) for e in runs] == [(0, [])] * 8
    assert p.events("venv") == []


def test_eight_launchers_finding_a_ready_environment_install_nothing(scratch):
    """After one launcher provisioned, eight more at once only hand over."""
    p = Provisioning(scratch, venv_sleep=0.0, pip_sleep=0.0)
    p.bundle(files=50)
    first = scratch.run()
    assert (first.returncode, first.stderr) == (0, b"")
    before = len(p.events())
    procs = [p.start() for _ in range(8)]
    assert [proc.wait(timeout=HANG) for proc in procs] == [0] * 8
    later = p.events()[before:]
    assert [e["op"] for e in later] == ["run"] * 8
    assert all(e["n_missing"] == 0 for e in later)
