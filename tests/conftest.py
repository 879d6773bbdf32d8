import importlib
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# Thread counts the suites compare: serial, small teams, more than the work.
THREAD_COUNTS = (0, 1, 2, 3, 7, os.cpu_count() or 4, (os.cpu_count() or 4) + 5)

# Element types of the sparse kernels' (data, index) variants, in table order.
VALUE_TYPES = (np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64)
INDEX_TYPES = (np.int32, np.int64)
VARIANTS = [(d, i) for d in VALUE_TYPES for i in INDEX_TYPES]
VARIANT_IDS = [f"{np.dtype(d).name}-{np.dtype(i).name}" for d, i in VARIANTS]
C_NAMES = {np.int32: "int", np.uint32: "unsigned int", np.int64: "long long", np.uint64: "unsigned long long",
           np.float32: "float", np.float64: "double"}
# The one text for an internal array that cannot be created.
NULL_ARRAY = "cannot create an array from a null pointer"


# Address-space limits and exhausted memory abort under AddressSanitizer.
no_asan = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                             reason="AddressSanitizer reserves its own address space and aborts on exhaustion")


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


# Code for a fresh interpreter: make_capsule(address, label) builds a capsule
# as a native-function table holds them, keeping the label alive.
CAPSULES = """
import ctypes
_new_capsule = ctypes.pythonapi.PyCapsule_New
_new_capsule.restype = ctypes.py_object
_new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
_capsule_labels = []


def make_capsule(address, label):
    name = ctypes.create_string_buffer(label.encode() if isinstance(label, str) else label)
    _capsule_labels.append(name)  # a capsule keeps only the pointer to its name
    return _new_capsule(address, ctypes.addressof(name), None)
"""

_INTERRUPT_DRIVER = """
import signal, traceback
import numpy as np

def _interrupt(signum, frame):
    raise KeyboardInterrupt

signal.signal(signal.SIGALRM, _interrupt)
{setup}
for attempt in range({tries}):
    signal.setitimer(signal.ITIMER_REAL, {interval})
    try:
        for _ in range({repeats}):
            {call}
    except KeyboardInterrupt as exc:
        names = [f.f_code.co_name for f, _ in traceback.walk_tb(exc.__traceback__)]
        if {entry!r} in names:
            break  # raised inside the kernel, not between calls
else:
    raise AssertionError("the interrupt never reached " + {entry!r})
"""


def assert_interrupt_reaches(setup, call, entry, *, tries=20, interval=0.01, repeats=100):
    """Fires SIGALRM (raising KeyboardInterrupt) while `call` runs, in a fresh
    interpreter, until the exception carries the traceback entry `entry`."""
    run_python(_INTERRUPT_DRIVER.format(setup=textwrap.dedent(setup), call=call, entry=entry, tries=tries,
                                        interval=interval, repeats=repeats))


def readonly(a):
    """A read-only copy of `a`."""
    a = np.array(a)
    a.flags.writeable = False
    return a


@pytest.fixture
def rng():
    return np.random.default_rng(12345)
