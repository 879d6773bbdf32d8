import importlib
import os
import pathlib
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


# Test-only modules are built into tests/_built/<level>, outside the package;
# the suite, and the fresh interpreters it starts, find them as
# korvel.<level>.<name> (after the package's own modules).
BUILT = pathlib.Path(__file__).resolve().parent / "_built"
LEVELS = ("x86_64_v2", "x86_64_v3", "x86_64_v4")
ATTACH_TEST_MODULES = f"""
import importlib as _importlib
for _level in {LEVELS!r}:
    _importlib.import_module("korvel." + _level).__path__.append({str(BUILT)!r} + "/" + _level)
del _importlib, _level
"""
exec(ATTACH_TEST_MODULES)


def _v4_level():
    """The level whose build of the v4-only sources the suite tests: x86_64_v4
    where the CPU has it, else the lower level the build made them for (also
    when KORVEL_TEST_V4=lowered asks for it on an AVX-512 machine)."""
    lowered = [lv for lv in ("x86_64_v3", "x86_64_v2") if any((BUILT / lv).glob("_v4probe.*"))]
    try:
        importlib.import_module("korvel.x86_64_v4.corekit")
        has_v4 = True
    except ImportError as exc:
        if "does not provide" not in str(exc):
            raise
        has_v4 = False
    if has_v4 and os.environ.get("KORVEL_TEST_V4") != "lowered":
        return "x86_64_v4"
    if not lowered:
        raise RuntimeError(f"no lower-level test build of the x86-64-v4 sources in {BUILT}: "
                           "build with KORVEL_TEST_MODULES=ON")
    return lowered[0]


V4_LEVEL = _v4_level()


def pytest_report_header(config):
    if V4_LEVEL == "x86_64_v4":
        return "x86-64-v4 modules: tested through their real x86-64-v4 builds"
    return (f"x86-64-v4 modules: tested through builds of the same sources at {V4_LEVEL.replace('_', '-')} "
            "(proves the code, not its x86-64-v4 code generation)")


def load_v4(name):
    """A module built only at x86-64-v4: the real module where the CPU has the
    level, else the test-only build of its source at a lower level."""
    return importlib.import_module(f"korvel.{V4_LEVEL}.{name}")


def run_python(code, *, env=None, check=True, attach=True, timeout=600):
    """Runs `code` in a fresh interpreter, so that a crash or a hang fails one
    test; `attach` makes the test-only modules importable there too."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    if attach:
        code = ATTACH_TEST_MODULES + code
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env,
                          timeout=timeout)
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


def import_after_table_change(qualname, change, *, setup=()):
    """Imports `qualname` in a fresh interpreter after `change`, code that may
    use `ck` (the corekit of the module's level), `table` (its native table)
    and make_capsule, after the `setup` lines; returns "loaded" or
    "<exception type>: <message>"."""
    level = qualname.split(".")[1]
    lines = ["import warnings", "warnings.simplefilter('ignore')", *setup,
             f"import korvel.{level}.corekit as ck", "table = ck.__native_table__", change,
             "try:", f"    import {qualname}", "    print('loaded')",
             "except Exception as exc:", "    print(type(exc).__name__ + ': ' + str(exc))"]
    return run_python(CAPSULES + "\n".join(lines)).stdout.strip()


def readonly(a):
    """A read-only copy of `a`."""
    a = np.array(a)
    a.flags.writeable = False
    return a


@pytest.fixture
def rng():
    return np.random.default_rng(12345)
