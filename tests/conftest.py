import importlib
import os
import subprocess
import sys

import numpy as np
import pytest

# Thread counts the suites compare: serial, small teams, more than the work.
THREAD_COUNTS = (0, 1, 2, 3, 7, os.cpu_count() or 4, (os.cpu_count() or 4) + 5)


def load(qualname):
    """Imports korvel.<level>.<module>; skips when the CPU lacks the level."""
    try:
        return importlib.import_module(qualname)
    except ImportError as exc:
        if "does not provide" in str(exc):
            pytest.skip(str(exc))
        raise


def run_python(code, *, env=None, check=True):
    """Runs `code` in a fresh interpreter (libgomp is not fork-safe)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=600)
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def rng():
    return np.random.default_rng(12345)
