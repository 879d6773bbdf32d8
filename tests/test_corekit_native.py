"""corekit's native table and its entries, called through ctypes from the
published capsules and compared with independent Python models."""
import ctypes
import math

import numpy as np
import pytest

from conftest import load

LEVELS = ("x86_64_v2", "x86_64_v3", "x86_64_v4")

_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]
_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


class View(ctypes.Structure):
    """The by-value array record of the native entries."""

    _fields_ = [
        ("data", ctypes.c_void_p),
        ("size", ctypes.c_int64),
        ("owner", ctypes.c_void_p),
        ("shape", ctypes.c_int64 * 2),
        ("strides", ctypes.c_int64 * 2),
    ]


def view(a):
    v = View()
    v.data = a.ctypes.data
    v.size = a.shape[0]
    v.shape[0] = a.shape[0]
    v.strides[0] = a.itemsize
    return v


class RowRange(ctypes.Structure):
    _fields_ = [("start", ctypes.c_uint32), ("end", ctypes.c_uint32)]


u32, u64, f32, i32 = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_float, ctypes.c_int
P = ctypes.POINTER
PROTOS = {
    "norm": ctypes.CFUNCTYPE(f32, View),
    "random_normal": ctypes.CFUNCTYPE(f32, P(u64)),
    "random_uniform": ctypes.CFUNCTYPE(f32, P(u64)),
    "srand": ctypes.CFUNCTYPE(u64, u64),
    "rand": ctypes.CFUNCTYPE(u32, P(u64)),
    "randint": ctypes.CFUNCTYPE(u32, u32, P(u64)),
    "get_thread_offset": ctypes.CFUNCTYPE(RowRange, View, u32, u32),
    "get_thread_offsets": ctypes.CFUNCTYPE(None, View, P(u32), u32),
    "bin_count_nogil": ctypes.CFUNCTYPE(None, View, View, u32),
    "sgemm": ctypes.CFUNCTYPE(None, ctypes.c_char, ctypes.c_char, i32, i32, i32, f32, P(f32), i32, P(f32), i32,
                              f32, P(f32), i32),
    "partial_distances": ctypes.CFUNCTYPE(None, P(f32), P(f32), P(f32), P(f32), u32, u32, u32, u32),
    "heap": ctypes.CFUNCTYPE(None, P(u32), P(f32), u32),
    "heap_replace": ctypes.CFUNCTYPE(None, P(u32), P(f32), u32, f32, u32),
}


@pytest.fixture(scope="module", params=["x86_64_v2", "x86_64_v3"])
def ck(request):
    return load(f"korvel.{request.param}.corekit")


def address(ck, key):
    cap = ck.__native_table__[key]
    return _get_pointer(cap, _get_name(cap))


def entry(ck, key, proto=None):
    if proto is None:
        base = key.split("[")[0]
        if base.startswith("__variant_"):
            base = base[len("__variant_") + 1:]
        proto = {"max_heap_pop": "heap", "min_heap_pop": "heap", "max_heap_sort": "heap",
                 "min_heap_sort": "heap", "max_heap_replace_top": "heap_replace",
                 "min_heap_replace_top": "heap_replace"}.get(base, base)
    return PROTOS[proto](address(ck, key))


def ptr(a, t):
    return a.ctypes.data_as(P(t))


# ---- the table ----------------------------------------------------------------

VARIANTS = {
    "get_thread_offset": ["const int[::1]", "const long long[::1]"],
    "get_thread_offsets": ["const int[::1]", "const long long[::1]"],
    "bin_count_nogil": ["const int[::1]", "const unsigned int[::1]", "const long long[::1]",
                        "const unsigned long long[::1]"],
}
PLAIN = ["norm", "random_normal", "random_uniform", "srand", "rand", "randint", "sgemm", "sgemv",
         "partial_distances", "max_heap_pop", "max_heap_sort", "max_heap_replace_top", "min_heap_pop",
         "min_heap_sort", "min_heap_replace_top"]


def test_table_keys_labels_and_addresses(ck):
    table = ck.__native_table__
    assert len(table) == 31
    labels = {k: _get_name(v) for k, v in table.items()}
    assert len(set(labels.values())) == 13
    expected = set(PLAIN)
    for name, types in VARIANTS.items():
        for n, t in enumerate(types):
            alias, bracketed = f"__variant_{n}{name}", f"{name}[{t}]"
            expected |= {alias, bracketed}
            assert address(ck, alias) == address(ck, bracketed)
            assert labels[alias] == labels[bracketed] == labels[f"__variant_0{name}"]
    assert set(table) == expected
    # Same label, different code: the key tells the variants apart.
    assert address(ck, "__variant_0get_thread_offset") != address(ck, "__variant_1get_thread_offset")
    assert labels["random_normal"] == labels["random_uniform"]
    assert labels["max_heap_pop"] == labels["min_heap_sort"]
    assert labels["max_heap_replace_top"] == labels["min_heap_replace_top"]
    assert labels["get_thread_offsets[const int[::1]]"] != labels["bin_count_nogil[const int[::1]]"]


def test_publication_order(ck):
    keys = list(ck.__native_table__)
    assert keys[:7] == ["norm", "random_normal", "random_uniform", "__variant_0get_thread_offset",
                        "__variant_1get_thread_offset", "get_thread_offset[const int[::1]]",
                        "get_thread_offset[const long long[::1]]"]
    assert keys[10:18] == ["__variant_0bin_count_nogil", "__variant_1bin_count_nogil",
                           "__variant_2bin_count_nogil", "__variant_3bin_count_nogil",
                           "bin_count_nogil[const int[::1]]", "bin_count_nogil[const long long[::1]]",
                           "bin_count_nogil[const unsigned int[::1]]",
                           "bin_count_nogil[const unsigned long long[::1]]"]
    assert keys[-6:] == ["max_heap_pop", "max_heap_sort", "min_heap_pop", "min_heap_sort",
                         "max_heap_replace_top", "min_heap_replace_top"]


def test_levels_are_separate_modules():
    mods = []
    for level in ("x86_64_v2", "x86_64_v3"):
        m = load(f"korvel.{level}.corekit")
        assert m.__name__ == f"korvel.{level}.corekit"
        mods.append(m)
    assert mods[0] is not mods[1]
    assert address(mods[0], "norm") != address(mods[1], "norm")


# ---- row ranges -----------------------------------------------------------------


def model_lower_bound(indptr, target):
    # Entries read as unsigned 64-bit: a negative entry sorts after any target.
    lo, hi = 0, len(indptr)
    while lo < hi:
        mid = (lo + hi) // 2
        if int(indptr[mid]) % 2**64 < target:
            lo = mid + 1
        else:
            hi = mid
    return lo


def model_ranges(indptr, T):
    num_rows = len(indptr) - 1
    per = int(indptr[-1]) // T
    bounds = [0] + [min(num_rows, model_lower_bound(indptr, t * per)) for t in range(1, T)] + [num_rows]
    return [(bounds[t], bounds[t + 1]) for t in range(T)]


@pytest.mark.parametrize("indptr, T, ranges", [
    ([0, 5, 9], 1, [(0, 2)]),
    ([0, 0, 0, 0], 3, [(0, 0), (0, 0), (0, 3)]),
    ([0, 1, 1], 5, [(0, 0)] * 4 + [(0, 2)]),
    ([0], 4, [(0, 0)] * 4),
    ([0, 100, 101, 102], 4, [(0, 1), (1, 1), (1, 1), (1, 3)]),
    ([0, 2, 4, 6, 8], 2, [(0, 2), (2, 4)]),
    ([0, 3, 3, 3, 9], 3, [(0, 1), (1, 4), (4, 4)]),
    ([0, 1, 2, 3, 4, 5, 6, 7], 3, [(0, 2), (2, 4), (4, 7)]),
])
@pytest.mark.parametrize("dtype, variant", [(np.int32, 0), (np.int64, 1)])
def test_thread_offsets_examples(ck, indptr, T, ranges, dtype, variant):
    a = np.array(indptr, dtype=dtype)
    one = entry(ck, f"__variant_{variant}get_thread_offset")
    got = [one(view(a), t, T) for t in range(T)]
    assert [(r.start, r.end) for r in got] == ranges
    offs = np.full(T + 2, 77, dtype=np.uint32)
    entry(ck, f"__variant_{variant}get_thread_offsets")(view(a), ptr(offs, u32), T)
    assert offs[:T + 1].tolist() == [r[0] for r in ranges] + [ranges[-1][1]]
    assert offs[T + 1] == 77


@pytest.mark.parametrize("dtype, variant", [(np.int32, 0), (np.int64, 1)])
def test_thread_offsets_random(ck, rng, dtype, variant):
    one = entry(ck, f"__variant_{variant}get_thread_offset")
    many = entry(ck, f"__variant_{variant}get_thread_offsets")
    for _ in range(60):
        rows = int(rng.integers(0, 40))
        nnz = rng.integers(0, 30, rows) * (rng.random(rows) < 0.7)
        indptr = np.concatenate([[0], np.cumsum(nnz)]).astype(dtype)
        T = int(rng.integers(1, 12))
        expected = model_ranges(indptr, T)
        got = [(r.start, r.end) for r in (one(view(indptr), t, T) for t in range(T))]
        assert got == expected
        offs = np.zeros(T + 1, dtype=np.uint32)
        many(view(indptr), ptr(offs, u32), T)
        assert offs.tolist() == [s for s, _ in expected] + [rows]
        # The ranges tile the rows, and a row goes with its first entry.
        per = int(indptr[-1]) // T
        for t, (s, e) in enumerate(expected):
            for r in range(s, e):
                assert t * per <= indptr[r] and (t == T - 1 or indptr[r] < (t + 1) * per)


@pytest.mark.parametrize("dtype, variant", [(np.int32, 0), (np.int64, 1)])
def test_thread_offsets_zero_and_one_threads(ck, dtype, variant):
    a = np.array([0, 2, 3, 3], dtype=dtype)
    many = entry(ck, f"__variant_{variant}get_thread_offsets")
    offs = np.array([9, 9], dtype=np.uint32)
    many(view(a), ptr(offs, u32), 0)
    assert offs.tolist() == [3, 9]
    many(view(a), ptr(offs, u32), 1)
    assert offs.tolist() == [0, 3]


def test_thread_offsets_wide_and_negative_entries(ck):
    # The int32 variant divides the last entry read as unsigned 32-bit.
    a32 = np.array([0, 2**31 - 1, -2], dtype=np.int32)
    one = entry(ck, "__variant_0get_thread_offset")
    # per_thread = (2**32 - 2) // 2 = 2**31 - 1, and -2 sorts after every target.
    r0, r1 = one(view(a32), 0, 2), one(view(a32), 1, 2)
    assert (r0.start, r0.end, r1.start, r1.end) == (0, 1, 1, 2)
    a64 = np.array([0, 3 * 2**32, 6 * 2**32], dtype=np.int64)
    one64 = entry(ck, "__variant_1get_thread_offset")
    assert [(r.start, r.end) for r in (one64(view(a64), t, 3) for t in range(3))] == model_ranges(a64, 3)
