"""Calls from programs with other Python threads: a kernel that runs without the
interpreter lock must not touch the interpreter, or the threads that hold the
lock meanwhile corrupt its state. Every case runs in a fresh interpreter with
a timeout, so that a crash or a hang fails one test instead of the run."""
import subprocess
import textwrap

import pytest

from conftest import load, run_python

# CPython's debug allocator aborts at any allocation made without the lock,
# at the first one rather than at a race that may or may not corrupt memory.
LOCK_CHECK = {"PYTHONMALLOC": "debug"}


def run_script(code, *, timeout=120, env=None):
    """Runs `code` (dedented) in a fresh interpreter that finds the test-only
    modules too, with `env` added to the environment. Returns the exit status
    (negative: the signal that ended it; None: still running at `timeout`
    seconds, then killed) and the output, stdout then stderr."""
    try:
        proc = run_python(textwrap.dedent(code), env=env, check=False, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        out = e.stdout or ""
        return None, out.decode(errors="replace") if isinstance(out, bytes) else out
    return proc.returncode, proc.stdout + proc.stderr


# ---- harmony ------------------------------------------------------------------------------------


@pytest.fixture
def harmonize():
    """Skips where the CPU lacks x86-64-v3."""
    return load("korvel.x86_64_v3.harmonize")


# 1,200 cells of ten components in two shifted batches, 30 clusters; `quiet`
# runs harmony with early stopping (a progress text per clustering
# iteration) and verbose False, and returns the corrected components' bytes.
HARMONY = """
import threading, time
import numpy as np
from korvel.x86_64_v3 import harmonize as hm

rng = np.random.default_rng(0)
n, d, K = 1200, 10, 30
batch = rng.integers(0, 2, n).astype(np.uint32)
PCs = (rng.normal(size=(n, d)) + 0.5 * batch[:, None]).astype(np.float32)
Z0 = np.empty_like(PCs)
hm.normalize_rows(PCs, Z0, 1, False)
Y0 = np.ascontiguousarray(Z0[rng.choice(n, K, replace=False)])


def quiet(threads, form="harmony"):
    Z, Y, R = Z0.copy(), Y0.copy(), np.empty((n, K), np.float32)
    args = (PCs, Z, Y, R, batch, 2, 10, 4, 0.05, 1e-2, True, 1e-3, 2.0, 0.0, 0.2, 0.1, 1024, 0, False)
    if form == "harmony":
        hm.harmony(*args, threads)
    else:
        hm.harmony_original(*args)
    return Z.tobytes()


lone = quiet(1)
same = []  # per call beside the other threads: whether it gave the lone call's bytes


def loop(threads, stop):
    while not stop.is_set():
        same.append(quiet(threads) == lone)


def for_a_while(*targets):
    stop = threading.Event()
    workers = [threading.Thread(target=t, args=(stop,)) for t in targets]
    for w in workers:
        w.start()
    end = time.monotonic() + 1.5
    i = 0
    while time.monotonic() < end:
        f"{i * 0.37:.3f}", repr(i / 7)
        i += 1
    stop.set()
    for w in workers:
        w.join()
    print("calls", len(same), "differing", same.count(False))
"""


@pytest.mark.parametrize("call", ["quiet(1)", "quiet(2)", "quiet(4)", "quiet(1, 'original')"])
def test_a_quiet_harmony_allocates_nothing_without_the_lock(harmonize, call):
    status, out = run_script(HARMONY + call, env=LOCK_CHECK)
    assert status == 0, out


def calls_and_differing(out):
    words = out.split()
    return int(words[words.index("calls") + 1]), int(words[words.index("differing") + 1])


@pytest.mark.parametrize("threads", [1, 2])
def test_harmony_beside_a_thread_that_formats_floats(harmonize, threads):
    status, out = run_script(HARMONY + f"for_a_while(lambda stop: loop({threads}, stop))\n")
    assert status == 0, out
    calls, differing = calls_and_differing(out)
    assert calls > 0 and differing == 0, out


def test_two_harmony_calls_in_two_threads(harmonize):
    status, out = run_script(HARMONY + "for_a_while(lambda stop: loop(1, stop), lambda stop: loop(2, stop))\n")
    assert status == 0, out
    calls, differing = calls_and_differing(out)
    assert calls > 1 and differing == 0, out
