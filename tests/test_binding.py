"""The shared binding layer: dispatch, argument binding, function objects,
the module frame, native-table binding and parallel-region errors."""
import array
import ctypes
import inspect
import json
import os
import pathlib
import pkgutil
import sys
import textwrap
import warnings

import numpy as np
import pytest

import korvel
from conftest import C_NAMES, CAPSULES, load, readonly, run_python

with warnings.catch_warnings():
    warnings.simplefilter("ignore", RuntimeWarning)  # built as if for another interpreter
    bt = load("korvel.x86_64_v2._bindtest")
ts = load("korvel.x86_64_v2.trimscale")

f64 = np.zeros(3)
i64 = np.zeros(2, np.int64)


def probe_args(**over):
    args = dict(x=f64, idx=i64, mask=None, out=None, label="s", n=1)
    args.update(over)
    return args


@pytest.mark.parametrize(
    "call, exc, message",
    [
        # dispatch
        (lambda: bt.probe(np.zeros(3, np.float16), i64, None, None, "s", 1), TypeError,
         "Function call with ambiguous argument types"),
        (lambda: bt.probe([1.0], i64, None, None, "s", 1), TypeError, "Function call with ambiguous argument types"),
        (lambda: bt.probe(f64, np.zeros(2, np.uint32), None, None, "s", 1), TypeError,
         "Function call with ambiguous argument types"),
        (lambda: bt.probe(np.zeros((2, 2)), i64, None, None, "s", 1), TypeError,
         "Function call with ambiguous argument types"),
        (lambda: bt.single(np.zeros(3, np.uint32)), TypeError, "No matching signature found"),
        (lambda: bt.single([1, 2]), TypeError, "No matching signature found"),
        (lambda: bt.probe(f64), TypeError, "Expected at least 6 arguments, got 1"),
        (lambda: bt.probe(x=f64, mask=None), TypeError, "Expected at least 6 arguments, got 0"),
        # argument counts and keywords
        (lambda: bt.probe(f64, i64, None, None, "s"), TypeError, "probe() takes exactly 6 positional arguments (5 given)"),
        (lambda: bt.probe(f64, i64, None, None, "s", 1, 2), TypeError,
         "probe() takes exactly 6 positional arguments (7 given)"),
        (lambda: bt.probe(f64, **{k: v for k, v in probe_args().items() if k not in ("x", "mask")}), TypeError,
         "probe() takes exactly 6 positional arguments (2 given)"),
        (lambda: bt.probe(f64, **probe_args()), TypeError, "probe() got multiple values for keyword argument 'x'"),
        (lambda: bt.probe(**probe_args(bogus=1)), TypeError, "probe() got an unexpected keyword argument 'bogus'"),
        # buffers
        (lambda: bt.probe(f64, np.zeros(2, np.int32), None, np.zeros(3, np.float32), "s", 1), ValueError,
         "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (lambda: bt.probe(f64, i64, np.zeros(3, np.int16), None, "s", 1), ValueError,
         "Buffer dtype mismatch, expected 'char' but got 'short'"),
        (lambda: bt.probe["double|int"](f64, i64, None, None, "s", 1), ValueError,
         "Buffer dtype mismatch, expected 'const int' but got 'long long'"),
        (lambda: bt.probe["double|int"](np.zeros((2, 2)), np.zeros(2, np.int32), None, None, "s", 1), ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (lambda: bt.probe(np.zeros(6)[::2], i64, None, None, "s", 1), ValueError, "ndarray is not C-contiguous"),
        (lambda: bt.probe(f64, i64, None, readonly(np.zeros(3)), "s", 1),
         ValueError, "read-only"),
        # scalars
        (lambda: bt.probe(f64, i64, None, None, "s", -1), OverflowError, "can't convert negative value to unsigned int"),
        (lambda: bt.probe(f64, i64, None, None, "s", 2**32), OverflowError, "value too large to convert to unsigned int"),
        (lambda: bt.probe(f64, i64, None, None, "s", "3"), TypeError, "an integer is required"),
        (lambda: bt.probe(f64, i64, None, None, b"s", 1), TypeError,
         "Argument 'label' has incorrect type (expected str, got bytes)"),
        (lambda: bt.scalars(1, -1, 0, 0, 0, 0, 0), OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
        (lambda: bt.scalars(1, 1, 2**31, 0, 0, 0, 0), OverflowError, "value too large to convert to int"),
        (lambda: bt.scalars(1, 1, 0, 0, "x", 0, 0), TypeError, "must be real number, not str"),
    ],
)
def test_dispatch_and_binding_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert message in str(info.value)




def test_successful_binding_routes_and_converts():
    assert bt.probe(f64, i64, None, None, "s", 4.9) == ("double", "long long", "x", None, None, "s", 4)
    # None maps to the first member; a bool mask binds as char; keywords route like positions
    assert bt.probe(None, np.zeros(1, np.int32), np.ones(2, bool), np.zeros(0, np.int32), "t", 0)[:2] == ("int", "int")
    assert bt.probe(**probe_args())[:2] == ("double", "long long")
    assert bt.probe(f64, i64, mask=np.zeros(1, np.int8), out=None, label="s", n=np.uint8(7))[6] == 7
    # non-NumPy buffers go through the buffer protocol
    assert bt.single(array.array("q", [1])) == "long long"
    assert bt.probe(array.array("f", [1.0]), i64, None, None, "s", 1)[0] == "float"
    ro = readonly(np.zeros(3))
    assert bt.probe(ro, i64, None, None, "s", 1)[0] == "double"  # read-only input accepted
    assert bt.scalars(2.9, 3, -4, 5, 0.1, 0.1, [1]) == (2, 3, -4, 5, float(np.float32(0.1)), 0.1, True)


def test_function_objects():
    f = ts.calc_trimscale
    keys = list(f.__signatures__)
    x_words = ["int", "unsigned int", "long long", "unsigned long long", "float", "double"]
    l_words = ["long long", "unsigned long long", "float", "double"]
    assert keys == [f"{x}|{l}" for x in x_words for l in l_words]
    assert f.__name__ == f.__qualname__ == "calc_trimscale"
    assert f.__module__ == "korvel.x86_64_v2.trimscale"
    v = f["int|long long"]
    assert v.__qualname__ == "calc_trimscale[const int[:, ::1],long long[::1]]"
    assert v.__module__ == "korvel.x86_64_v2.trimscale"
    assert v.__signatures__ is None
    assert f[("long long", "double")] is f.__signatures__["long long|double"]
    assert bt.probe[(float, int)] is bt.probe.__signatures__["float|int"]
    assert bt.single[int] is bt.single.__signatures__["int"]
    with pytest.raises(KeyError):
        f["int|int"]
    with pytest.raises(TypeError, match="Function is not fused"):
        v["int|long long"]
    params = list(inspect.signature(f).parameters)
    assert params == ["X", "logratio_trim", "sum_trim", "A_cutoff", "ref_sample", "trimscale", "library_size",
                      "num_threads"]
    assert list(inspect.signature(v).parameters) == params
    assert all(p.default is inspect.Parameter.empty for p in inspect.signature(f).parameters.values())
    assert bt.probe["int|long long"].__qualname__ == (
        "probe[const int[::1],const long long[::1],int[::1]]")


# Every built module of every level, and the test-only one.
BUILT_MODULES = sorted({
    f"korvel.{level}.{m.name}"
    for level in ("x86_64_v2", "x86_64_v3", "x86_64_v4")
    for m in pkgutil.iter_modules([str(pathlib.Path(korvel.__file__).parent / level)])
} | {bt.__name__})


def load_quietly(qualname):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return load(qualname)


class Grab:
    """Keeps whatever object a comparison hands it."""

    def __eq__(self, other):
        self.seen = other
        return False


def check_dispatch_after_mutation(mod):
    """A dispatched call of the module still runs the variant its arguments select."""
    name = mod.__name__.rsplit(".", 1)[1]
    if mod is bt:
        for x in (np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64):
            for i in (np.int32, np.int64):
                got = mod.probe(np.zeros(2, x), np.zeros(1, i), None, np.zeros(2, x), "s", 3)
                assert got[:2] == (C_NAMES[x], C_NAMES[i])
    elif name == "csrkit":
        src = np.arange(-3, 4)
        for a, b in [(np.int32, np.float32), (np.uint64, np.int64), (np.float64, np.uint32)]:
            inp = np.abs(src).astype(a)
            out = np.zeros(len(inp), b)
            mod.cast(inp, out, 2)
            np.testing.assert_array_equal(out, inp.astype(b))
        assert mod.csr_has_canonical_format(2, np.array([0, 1, 2]), np.array([1, 0]), 1)
        assert not mod.csr_has_canonical_format(1, np.array([0, 2], np.int32), np.array([1, 0], np.int32), 1)
    elif name == "corekit":
        for index in (np.int32, np.int64):
            indptr = np.array([0, 2, 2, 7], index)
            out = np.zeros(3, np.uint32)
            mod.getnnz_csr(indptr, out, 2)
            assert out.tolist() == np.diff(indptr).tolist()


@pytest.mark.parametrize("qualname", BUILT_MODULES)
def test_signatures_view_is_read_only(qualname):
    mod = load_quietly(qualname)
    functions = [f for f in vars(mod).values() if str(type(f)) == "<class 'korvel.function'>"]
    generic = [f for f in functions if f.__signatures__ is not None]
    if not generic:
        pytest.skip("no type-generic function")
    ftype = type(generic[0])
    with pytest.raises(TypeError):
        ftype.__signatures__ = {}
    with pytest.raises(TypeError):
        ftype()  # no instance without a table
    for f in generic:
        view = f.__signatures__
        keys = list(view)
        variants = [view[k] for k in keys]
        with pytest.raises(TypeError):
            type(view)()
        with pytest.raises(AttributeError):
            f.__signatures__ = {}
        for k in (keys[0], "int|new"):
            with pytest.raises(TypeError):
                view[k] = None
        with pytest.raises(TypeError):
            del view[keys[-1]]
        for method in ("clear", "pop", "popitem", "update", "setdefault"):
            assert not hasattr(view, method)
        # the dicts behind keys()/values()/items() are copies: emptying one changes nothing
        # (3.9's dict views have no mapping to reach them by)
        if hasattr(view.items(), "mapping"):
            grab = Grab()
            assert not view.items().mapping == grab
            grab.seen.clear()

        assert f.__signatures__ is view and list(view) == keys and len(view) == len(keys) and bool(view)
        assert list(view.keys()) == keys and list(view.values()) == variants
        assert list(view.items()) == list(zip(keys, variants))
        assert all(k in view and f[k] is view[k] is view.get(k) for k in keys)
        assert "int|new" not in view and 4 not in view and view.get("int|new", 5) == 5
        with pytest.raises(KeyError):
            view["int|new"]
        assert all(v.__signatures__ is None and v.__qualname__.startswith(f.__name__ + "[") for v in variants)
    check_dispatch_after_mutation(mod)


def test_view_mutation_cases_from_use():
    ck = load("korvel.x86_64_v2.csrkit")
    nz = load("korvel.x86_64_v2.normalize")
    with pytest.raises(AttributeError):
        nz.normalize_csr.__signatures__.clear()
    with pytest.raises(TypeError):
        ck.csr_has_canonical_format.__signatures__["int"] = None
    assert ck.csr_has_canonical_format(1, np.array([0, 2], np.int32), np.array([0, 1], np.int32), 1)
    assert ck.csr_has_canonical_format["int"].__qualname__.startswith("csr_has_canonical_format[")
    assert len(nz.normalize_csr.__signatures__) == 12
    assert repr(ck.csr_tocsc.__signatures__).startswith("signatures({'int|unsigned int': <function csr_tocsc[")


BIG = [">i4", ">u4", ">i8", ">u8", ">f4", ">f8"]


@pytest.mark.parametrize("dtype", BIG)
def test_non_native_byte_order_is_refused(dtype):
    big = np.arange(3).astype(dtype)
    native = big.astype(big.dtype.newbyteorder("="))
    idx = np.zeros(1, np.int64)

    def refused(call, arg):
        with pytest.raises(ValueError, match=f"byte order is not native for argument '{arg}'"):
            call()

    refused(lambda: bt.probe(big, idx, None, None, "s", 1), "x")  # input
    refused(lambda: bt.probe(native, idx, None, big.copy(), "s", 1), "out")  # output
    out = big.copy()
    refused(lambda: bt.probe[C_NAMES[native.dtype.type] + "|long long"](native, idx, None, out, "s", 1), "out")
    assert out.tolist() == [0, 1, 2]  # an output refused is left untouched
    if big.dtype.kind in "iu":
        index = np.zeros(2, big.dtype.str.replace("u", "i"))
        refused(lambda: bt.probe(native, index, None, None, "s", 1), "idx")
    # two-dimensional arrays
    ts_args = lambda X: (X, 0.3, 0.05, -1e10, 0, np.zeros(2), np.zeros(2, np.float64), 1)
    if ts.calc_trimscale.__signatures__.get(C_NAMES[native.dtype.type] + "|double"):
        refused(lambda: ts.calc_trimscale(*ts_args(np.ones((2, 3), dtype))), "X")
    # variants bound through the shared routine of many-variant functions
    ck = load("korvel.x86_64_v2.csrkit")
    Ap, Aj = np.array([0, 1, 2], np.int32), np.array([0, 1], np.int32)
    if big.dtype.kind in "u":
        Ax = np.zeros(2, native.dtype)
        args = [2, np.array([1, 0], np.int32), Ap, Aj, Ax, np.zeros(3, np.int32), np.zeros(2, np.int32),
                np.zeros(2, big.dtype), 1]
        refused(lambda: ck.csr_row_index(*args), "Bx")


def test_byte_order_of_other_buffers():
    little = (ctypes.c_int32.__ctype_le__ * 3)(1, 2, 3)  # format '<i': native here
    big = (ctypes.c_int32.__ctype_be__ * 3)(1, 2, 3)  # format '>i'
    assert bt.single(little) == "int"
    with pytest.raises(ValueError, match="byte order is not native for argument 'x' \\(format '>i'\\)"):
        bt.single(big)
    with pytest.raises(ValueError, match="byte order is not native"):
        bt.single(memoryview(np.zeros(2, ">i8")))


def test_traceback_names_the_function():
    with pytest.raises(ValueError) as info:
        bt.probe["double|int"](f64, i64, None, None, "s", 1)
    names = [entry.name for entry in info.traceback]
    assert "korvel.x86_64_v2._bindtest.probe" in names


def test_module_frame_in_fresh_interpreter():
    run_python(textwrap.dedent("""
        import importlib, importlib.util, sys, warnings
        warnings.simplefilter("ignore")
        m = importlib.import_module("korvel.x86_64_v2.trimscale")
        assert importlib.import_module("korvel.x86_64_v2.trimscale") is m
        found = importlib.util.find_spec("korvel.x86_64_v2.trimscale")
        again = importlib.util.module_from_spec(found)
        assert again is m                      # creation hands back the loaded module
        found.loader.exec_module(again)          # same object: success, nothing rebuilt
        assert list(vars(m))[-1] == "__test__" and m.__test__ == {}
        # executing the module definition for another module object is refused
        import ctypes, types
        get_def = ctypes.pythonapi.PyModule_GetDef
        get_def.restype, get_def.argtypes = ctypes.c_void_p, [ctypes.py_object]
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.restype, exec_def.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.c_void_p]
        try:
            exec_def(types.ModuleType("other"), get_def(m))
        except RuntimeError as e:
            assert str(e) == "Module 'trimscale' has already been imported. Re-initialisation is not supported.", e
        else:
            raise AssertionError("second execution accepted")
    """))


def test_version_warning_and_error():
    # _bindtest claims the minor version before the one it is built for (CMakeLists.txt)
    major, minor = sys.version_info[:2]
    expected = (f"compile time Python version {major}.{minor - 1} of module 'korvel.x86_64_v2._bindtest' "
                f"does not match runtime version {major}.{minor}")
    run_python(textwrap.dedent("""
        import warnings
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            import korvel.x86_64_v2._bindtest
        msgs = [str(x.message) for x in w if x.category is RuntimeWarning]
        print(msgs)
        assert msgs == [%r], msgs
    """) % expected)
    # modules built for this interpreter do not warn
    run_python("import warnings; warnings.simplefilter('error'); import korvel.x86_64_v2.trimscale")
    run_python(textwrap.dedent("""
        import sys, traceback, warnings
        warnings.simplefilter("error")
        try:
            import korvel.x86_64_v2._bindtest
        except RuntimeWarning:
            names = [f.name for f in traceback.extract_tb(sys.exc_info()[2])]
            assert "init korvel.x86_64_v2._bindtest" in names, names
        else:
            raise AssertionError("warning as error did not fail the import")
        warnings.simplefilter("ignore")
        import korvel.x86_64_v2._bindtest   # a failed load leaves nothing behind
    """))


TABLE_CASES = [
    # (keys present {key: label}, expected outcome)
    ({"entry[int]": "void (int)", "entry[long]": "void (int)", "plain": "int (void)"}, "ok"),
    ({"__variant_0entry": "void (int)", "__variant_1entry": "void (int)", "plain": "int (void)"}, "ok"),
    ({"entry[int]": "void (int)", "__variant_1entry": "void (int)", "plain": "int (void)"}, "ok"),
    ({"entry[int]": "void (int)", "plain": "int (void)"},
     "ImportError: fake_table does not export expected C function __variant_1entry"),
    ({"entry[int]": "void (int)", "entry[long]": "void (int)"},
     "ImportError: fake_table does not export expected C function plain"),
    ({"entry[int]": "void (long)", "__variant_0entry": "void (int)", "entry[long]": "void (int)",
      "plain": "int (void)"},
     "TypeError: C function fake_table.entry[int] has wrong signature (expected void (int), got void (long))"),
    ({"__variant_0entry": "void (int)", "__variant_1entry": "void (int)", "plain": "int (int)"},
     "TypeError: C function fake_table.plain has wrong signature (expected int (void), got int (int))"),
]


@pytest.mark.parametrize("keys, outcome", TABLE_CASES)
def test_native_table_two_pass_binding(keys, outcome):
    proc = run_python(CAPSULES + textwrap.dedent(f"""
        import ctypes, sys, types, warnings
        warnings.simplefilter("ignore")
        from korvel.x86_64_v2 import _bindtest
        table = {{}}
        for i, (key, label) in enumerate({keys!r}.items()):
            table[key] = make_capsule(0x1000 * (i + 1), label)
        mod = types.ModuleType("fake_table")
        mod.__native_table__ = table
        sys.modules["fake_table"] = mod
        try:
            a, b, c = _bindtest.bind_table("fake_table")
        except (ImportError, TypeError) as e:
            print(type(e).__name__ + ": " + str(e))
        else:
            addr = {{k: 0x1000 * (i + 1) for i, k in enumerate({keys!r})}}
            want_a = addr.get("entry[int]", addr.get("__variant_0entry"))
            want_b = addr.get("entry[long]", addr.get("__variant_1entry"))
            assert (a, b, c) == (want_a, want_b, addr["plain"]), (a, b, c)
            print("ok")
    """))
    assert proc.stdout.strip() == outcome


@pytest.mark.parametrize("stop", [True, False])
def test_worker_error_is_raised_after_the_join(stop):
    ran = np.zeros(6, np.uint8)
    with pytest.raises(MemoryError) as info:
        bt.worker_errors(6, 2, stop, ran)
    assert "korvel.x86_64_v2._bindtest.worker_errors" in [e.name for e in info.traceback]
    assert ran[2] == 0
    if not stop:
        assert ran.tolist() == [1, 1, 0, 1, 1, 1]  # the others finish their shares
    # the failure does not leak into the next call
    ran[:] = 0
    bt.worker_errors(4, 99, stop, ran)
    assert ran[:4].tolist() == [1, 1, 1, 1]


# Polls in a region; between the phases of a team; while the caller waits for
# long chunks of a phase (which end only once a handler has raised), or in its
# own chunks.
@pytest.mark.parametrize("fn,more", [("spin", ""), ("phase_spin", ""), ("phase_watch", ", False"),
                                     ("phase_watch", ", True")])
def test_signal_poll_in_region_raises_keyboard_interrupt(fn, more):
    run_python(textwrap.dedent(f"""
        import os, signal, threading, time, warnings
        warnings.simplefilter("ignore")
        from korvel.x86_64_v2 import _bindtest
        # SIGINT may be ignored at start (a background job of a script)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        t0 = time.time()
        try:
            _bindtest.{fn}(20.0, 4{more})
        except KeyboardInterrupt:
            assert time.time() - t0 < 10
        else:
            raise AssertionError("no KeyboardInterrupt")
        _bindtest.{fn}(0.05, 4{more})  # the next call runs normally
    """))


# A signal handler's exception reaches the caller whichever comes first: a
# handler that a poll ran takes the place of a failure, and a signal that
# arrives after a failure stays pending, for the interpreter to run its
# handler right after the call's error.
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("signal_first,seen", [(True, "KeyboardInterrupt"),
                                               (False, "RuntimeError KeyboardInterrupt")])
def test_a_signal_handlers_exception_is_never_dropped_for_a_failure(threads, signal_first, seen):
    proc = run_python(textwrap.dedent(f"""
        import signal, warnings
        warnings.simplefilter("ignore")
        from korvel.x86_64_v2 import _bindtest
        signal.signal(signal.SIGINT, signal.default_int_handler)
        error = interrupt = ""
        try:
            try:
                _bindtest.failure_and_signal({threads}, {signal_first})
            except RuntimeError:
                error = "RuntimeError"  # no call here: the handler may run at the next one
            for _ in range(1000):
                pass
        except KeyboardInterrupt as exc:
            interrupt = "KeyboardInterrupt"
            # Raised on entering the except clause (CPython before 3.11 runs
            # handlers at almost every instruction): the call's error is its
            # context.
            if isinstance(exc.__context__, RuntimeError):
                error = "RuntimeError"
        print(error, interrupt)
    """))
    assert proc.stdout.strip() == seen


def test_module_for_missing_cpu_level_raises_import_error():
    import korvel

    root = pathlib.Path(korvel.__file__).parent
    flags = open("/proc/cpuinfo").read()
    if "avx512f" in flags:
        pytest.skip("this CPU has x86-64-v4")
    built = sorted(p.name.split(".")[0] for p in (root / "x86_64_v4").glob("*.so"))
    if not built:
        pytest.skip("no x86-64-v4 module built")
    proc = run_python(f"import korvel.x86_64_v4.{built[0]}", check=False)
    assert proc.returncode != 0
    assert f"ImportError: korvel.x86_64_v4.{built[0]} needs a CPU of the x86-64-v4 level" in proc.stderr


def test_blas_on_one_thread_during_calls_and_restored_after():
    """A module that uses SciPy's BLAS runs it on one thread for the call only."""
    pytest.importorskip("threadpoolctl")
    proc = run_python("""
import json, threadpoolctl
import scipy.linalg.cython_blas
import korvel.x86_64_v2._bindtest as bt

def openblas_threads():
    return [c.num_threads for c in threadpoolctl.ThreadpoolController().lib_controllers
            if c.internal_api == "openblas"]

with threadpoolctl.threadpool_limits(3, "blas"):
    print(json.dumps([openblas_threads(), bt.blas_threads(2), openblas_threads()]))
""")
    before, during, after = json.loads(proc.stdout)
    if not before:
        pytest.skip("no OpenBLAS loaded")
    assert set(before) == {3} and set(after) == {3}
    assert during and set(during) == {1}


# ---- teams: shares and chunks go to whichever thread asks next ------------------------------


def chunk_sums_reference(x, chunks, rounds):
    """Per round: each chunk's float32 sum left to right, the sums added in chunk order; then x halves."""
    x, totals = x.copy(), []
    for _ in range(rounds):
        total = np.float32(0)
        for block in np.array_split(x, [min(len(x), -(-len(x) // chunks) * c) for c in range(1, chunks)]):
            s = np.float32(0)
            for v in block:
                s = np.float32(s + v)
            total = np.float32(total + s)
        totals.append(total)
        x = (x * np.float32(0.5)).astype(np.float32)
    return np.array(totals, np.float32)


def test_phases_give_the_same_bits_on_every_team():
    x = np.random.default_rng(3).standard_normal(1001).astype(np.float32)
    want = chunk_sums_reference(x, 7, 5)
    for threads in (1, 2, 3, 8, 13):
        totals, members = np.zeros(5, np.float32), np.full((5, 7), -1, np.int32)
        size = bt.phase_sums(x.copy(), 7, threads, False, totals, members)
        assert 1 <= size <= max(threads, 1)
        assert totals.view(np.uint32).tolist() == want.view(np.uint32).tolist()
        assert members.min() >= 0 and members.max() < size


@pytest.mark.parametrize("chunks, threads", [(16, 3), (5, 8), (2, 2)])
def test_a_held_chunk_leaves_the_rest_of_its_phase_to_the_others(chunks, threads):
    # Chunk 0 of every phase finishes only once every other chunk of the phase
    # has: the others, those its member would have taken next included, must
    # go to other members, or the phase never ends.
    x = np.arange(100, dtype=np.float32)
    totals, members = np.zeros(40, np.float32), np.full((40, chunks), -1, np.int32)
    size = bt.phase_sums(x.copy(), chunks, threads, True, totals, members)
    assert size == min(threads, len(os.sched_getaffinity(0))), "a smaller team (or a held chunk gave up waiting)"
    assert totals.view(np.uint32).tolist() == chunk_sums_reference(x, chunks, 40).view(np.uint32).tolist()
    assert members.min() >= 0 and members.max() < size


@pytest.mark.parametrize("threads", [1, 4, 9])
def test_phases_after_a_last_phase_still_run_every_chunk_once(threads):
    # Members leave after a phase marked last; later phases run on those left.
    ran = np.zeros(4 * 16, np.int32)
    bt.phases_after_last(threads, ran)
    assert ran.tolist() == [1] * (4 * 16)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("in_control", [False, True])
def test_a_failure_ends_the_phases_and_is_raised_after_the_team(threads, in_control):
    reached, ran = np.zeros(6, np.uint8), np.zeros(6, np.int32)
    with pytest.raises(MemoryError) as info:
        bt.phase_errors(threads, 2, 5, in_control, reached, ran)
    assert "korvel.x86_64_v2._bindtest.phase_errors" in [e.name for e in info.traceback]
    assert reached.tolist() == ([1, 1, 1, 0, 0, 0] if in_control else [1, 1, 0, 0, 0, 0])
    assert ran[:2].tolist() == [8, 8] and ran[3:].tolist() == [0, 0, 0]
    assert ran[2] == 8 if in_control else ran[2] <= 7
    reached[:], ran[:] = 0, 0
    bt.phase_errors(threads, 99, 0, False, reached, ran)  # nothing left over from the failure
    assert reached.tolist() == [1] * 6 and ran.tolist() == [8] * 6


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("python, exc, message", [(True, ValueError, "chunk 5 failed"),
                                                  (False, MemoryError, "std::bad_alloc")])
def test_a_failure_re_raised_and_recorded_again_stays_the_failure(threads, python, exc, message):
    # The control code takes the team's failure out, adds a traceback entry
    # and lets the team record it again: the caller gets it, not a
    # SystemError for a slot emptied by the first re-raise.
    with pytest.raises(exc) as info:
        bt.rerecorded_failure(threads, python)
    assert type(info.value) is exc and str(info.value) == message
    names = [e.name for e in info.traceback]
    assert "korvel.x86_64_v2._bindtest.rerecorded_step" in names
    assert "korvel.x86_64_v2._bindtest.rerecorded_failure" in names


@pytest.mark.parametrize("env", [{"OMP_WAIT_POLICY": "active"}, {"OMP_WAIT_POLICY": "passive"},
                                 {"OMP_THREAD_LIMIT": "3", "GOMP_SPINCOUNT": "infinite"}])
def test_teams_whatever_the_runtime_wait_policy_and_thread_limit(env):
    # A team smaller than the shares asked for runs every share once, the
    # others taking the shares of a thread that is held.
    proc = run_python(textwrap.dedent("""
        import json, warnings
        import numpy as np
        warnings.simplefilter("ignore")
        from korvel.x86_64_v2 import _bindtest as bt
        thread_of, runs = np.full(8, -1, np.int32), np.zeros(8, np.int32)
        team = bt.stuck_share(8, 0, thread_of, runs)
        totals, members = np.zeros(30, np.float32), np.zeros((30, 9), np.int32)
        size = bt.phase_sums(np.arange(50, dtype=np.float32), 9, 4, True, totals, members)
        print(json.dumps([team, thread_of.tolist(), runs.tolist(), size, totals.tolist()]))
    """), env=env)
    team, thread_of, runs, size, totals = json.loads(proc.stdout)
    # Teams have at most one thread per processor, and no more than the limit.
    limit = min(len(os.sched_getaffinity(0)), 3 if "OMP_THREAD_LIMIT" in env else 8)
    assert 2 <= team <= limit
    assert runs == [1] * 8 and thread_of[0] not in thread_of[1:]
    assert size == min(limit, 4)
    assert totals == chunk_sums_reference(np.arange(50, dtype=np.float32), 9, 30).tolist()
