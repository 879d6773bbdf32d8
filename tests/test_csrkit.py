"""csrkit: module and registry, element-type dispatch, format tests, cast,
bound checks, sorting within rows, zero removal and CSR-to-CSC conversion."""
import array
import inspect
import math
import os
import textwrap
import traceback

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse import _sparsetools as sptools

from conftest import THREAD_COUNTS, assert_interrupt_reaches, load, no_asan, readonly, run_python

ck = load("korvel.x86_64_v2.csrkit")

I32, I64, U32, U64, F32, F64 = np.int32, np.int64, np.uint32, np.uint64, np.float32, np.float64
NUMBERS = [I32, U32, I64, U64, F32, F64]
NUMBER_NAMES = ["int", "unsigned int", "long long", "unsigned long long", "float", "double"]
INDEX = [I32, I64]
WORD_OF = {4: U32, 8: U64}
NCPU = os.cpu_count() or 4

# name -> (number of variants, first signature, last signature), in registration order.
REGISTRY = {
    "cast": (36, "int|int", "double|double"),
    "check_bounds_only": (2, "unsigned int", "unsigned long long"),
    "check_bounds_and_negative_indices": (2, "int", "long long"),
    "check_bounds_and_wrap_around": (2, "int", "long long"),
    "csr_has_canonical_format": (2, "int", "long long"),
    "csr_has_sorted_indices": (2, "int", "long long"),
    "csr_sort_indices": (4, "int|unsigned int", "long long|unsigned long long"),
    "get_csr_submatrix1": (2, "int", "long long"),
    "get_csr_submatrix1_check": (2, "int", "long long"),
    "get_csr_submatrix1_sorted": (2, "int", "long long"),
    "get_csr_submatrix2": (4, "int|unsigned int", "long long|unsigned long long"),
    "get_csr_submatrix2_sorted": (4, "int|unsigned int", "long long|unsigned long long"),
    "csr_row_index": (16, "int|int|unsigned int", "unsigned long long|long long|unsigned long long"),
    "csr_row_index_check": (16, "int|int|unsigned int", "unsigned long long|long long|unsigned long long"),
    "csr_row_slice": (4, "int|unsigned int", "long long|unsigned long long"),
    "csr_row_slice_check": (4, "int|unsigned int", "long long|unsigned long long"),
    "csr_column_index1": (8, "int|int", "unsigned long long|long long"),
    "csr_column_index2": (4, "int|unsigned int", "long long|unsigned long long"),
    "csr_outer_index1": (32, "int|int|int", "unsigned long long|unsigned long long|long long"),
    "csr_outer_index2": (16, "int|int|unsigned int", "unsigned long long|long long|unsigned long long"),
    "csr_sample_values": (192, "int|int|int|int", "long long|double|unsigned long long|unsigned long long"),
    "csr_sample_values_canonical": (64, "int|unsigned int|int|int",
                                    "long long|unsigned long long|unsigned long long|unsigned long long"),
    "csr_sample_values_sorted": (192, "int|int|int|int", "long long|double|unsigned long long|unsigned long long"),
    "csr_tocsc": (4, "int|unsigned int", "long long|unsigned long long"),
    "csr_eliminate_zeros": (12, "int|int", "long long|double"),
    "wrap_around": (2, "int", "long long"),
}
FORMAT_AND_CONVERSION = [
    "cast", "check_bounds_only", "check_bounds_and_negative_indices", "check_bounds_and_wrap_around",
    "csr_has_canonical_format", "csr_has_sorted_indices", "csr_sort_indices", "csr_tocsc",
    "csr_eliminate_zeros", "wrap_around",
]


def random_csr(rng, n_row, n_col, density=0.3, itype=I32, *, unsorted=True, duplicates=False, empty_every=0):
    """Random CSR arrays; rows may be unsorted, hold duplicates, or be empty."""
    rows = []
    for r in range(n_row):
        if empty_every and r % empty_every == 0:
            rows.append(np.empty(0, np.int64))
            continue
        k = rng.binomial(n_col, density) if n_col else 0
        cols = rng.choice(n_col, size=k, replace=False) if k else np.empty(0, np.int64)
        if duplicates and k:
            cols = np.concatenate([cols, rng.choice(cols, size=max(1, k // 3))])
        cols = rng.permutation(cols) if unsorted else np.sort(cols)
        rows.append(cols)
    Ap = np.zeros(n_row + 1, itype)
    Ap[1:] = np.cumsum([len(c) for c in rows])
    Aj = np.concatenate(rows).astype(itype) if rows else np.empty(0, itype)
    return Ap, Aj


# ---- module and registry ----------------------------------------------------

def test_namespace_holds_the_registry_in_order_then_test():
    names = [k for k in vars(ck) if k in REGISTRY or k == "__test__"]
    expected = [n for n in REGISTRY if hasattr(ck, n)]
    assert names == expected + ["__test__"]
    assert list(vars(ck))[-1] == "__test__" and ck.__test__ == {}
    assert set(FORMAT_AND_CONVERSION) <= set(expected)
    for name in expected:
        f = getattr(ck, name)
        count, first, last = REGISTRY[name]
        sigs = list(f.__signatures__)
        assert (len(sigs), sigs[0], sigs[-1]) == (count, first, last), name
        assert f.__name__ == f.__qualname__ == name and f.__module__ == "korvel.x86_64_v2.csrkit"


def test_signatures_are_the_cross_product_in_table_order():
    assert list(ck.cast.__signatures__) == [f"{a}|{b}" for a in NUMBER_NAMES for b in NUMBER_NAMES]
    assert list(ck.csr_tocsc.__signatures__) == [
        "int|unsigned int", "int|unsigned long long", "long long|unsigned int", "long long|unsigned long long"]
    assert list(ck.csr_eliminate_zeros.__signatures__) == [f"{a}|{b}" for a in ("int", "long long")
                                                           for b in NUMBER_NAMES]
    params = {
        "cast": ["input", "output", "num_threads"],
        "csr_tocsc": ["n_row", "n_col", "Ap", "Aj", "Ax", "Bp", "Bi", "Bx", "num_threads"],
        "csr_eliminate_zeros": ["n_row", "n_col", "Ap", "Aj", "Ax"],
        "csr_sort_indices": ["n_row", "Ap", "Aj", "Ax", "num_threads"],
        "csr_has_sorted_indices": ["n_row", "Ap", "Aj", "num_threads"],
        "wrap_around": ["x", "length", "num_threads"],
    }
    for name, expected in params.items():
        assert list(inspect.signature(getattr(ck, name)).parameters) == expected


def test_subscription_selects_variants():
    f = ck.csr_tocsc
    v = f["long long", "unsigned int"]
    assert v is f["long long|unsigned int"] and v.__signatures__ is None
    assert ck.cast[int, float] is ck.cast["int|float"]
    with pytest.raises(KeyError):
        f["int|float"]
    with pytest.raises(TypeError):
        v["int|unsigned int"]
    # The dispatched call with int64 indices and uint32 words runs that variant.
    Ap, Aj = np.array([0, 1], I64), np.array([0], I64)
    for fn in (f, v):
        Bp, Bi, Bx = np.zeros(2, I64), np.zeros(1, I64), np.zeros(1, U32)
        fn(1, 1, Ap, Aj, np.array([7], U32), Bp, Bi, Bx, 1)
        assert Bx[0] == 7
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        v(1, 1, Ap, Aj, np.array([7], U64), Bp, Bi, Bx, 1)


def _tocsc_args(itype=I32, vtype=U32):
    return [1, 1, np.array([0, 1], itype), np.array([0], itype), np.array([5], vtype),
            np.zeros(2, itype), np.zeros(1, itype), np.zeros(1, vtype), 1]



def _with(args, **changes):
    names = ["n_row", "n_col", "Ap", "Aj", "Ax", "Bp", "Bi", "Bx", "num_threads"]
    args = list(args)
    for k, v in changes.items():
        args[names.index(k)] = v
    return args


I32_PAIR = (np.array([0, 1], I32), np.array([0], I32))

DISPATCH_ERRORS = [
    (lambda: ck.csr_tocsc(*_with(_tocsc_args(), Ax=np.array([1.0]))),
     TypeError, "Function call with ambiguous argument types"),
    (lambda: ck.csr_has_canonical_format(1, np.array([0, 1], U32), np.array([0], U32), 1),
     TypeError, "No matching signature found"),
    (lambda: ck.csr_has_canonical_format(1, np.array([0, 1], I64), np.array([0], I32), 1),
     ValueError, "Buffer dtype mismatch, expected 'const long long' but got 'int'"),
    (lambda: ck.csr_has_canonical_format(1, np.zeros((2, 2), I32), I32_PAIR[1], 1),
     TypeError, "No matching signature found"),
    (lambda: ck.csr_has_canonical_format(1, np.zeros(4, I32)[::2], I32_PAIR[1], 1), ValueError, ""),
    (lambda: ck.csr_has_sorted_indices(1, I32_PAIR[0], np.zeros((1, 1), I32), 1),
     ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (lambda: ck.csr_tocsc(*_with(_tocsc_args(), Bx=readonly(np.zeros(1, U32)))), ValueError, ""),
    (lambda: ck.csr_tocsc(1, 1), TypeError, "Expected at least 9 arguments, got 2"),
    (lambda: ck.csr_tocsc(*_tocsc_args()[:8]), TypeError,
     "csr_tocsc() takes exactly 9 positional arguments (8 given)"),
    (lambda: ck.csr_has_sorted_indices(1, [0, 1], [0], 1), TypeError, "No matching signature found"),
    (lambda: ck.cast(np.zeros(1, np.complex64), np.zeros(1, F32), 1),
     TypeError, "Function call with ambiguous argument types"),
    (lambda: ck.check_bounds_only(np.zeros(1, I32), 1, 1), TypeError, "No matching signature found"),
    (lambda: ck.wrap_around(np.zeros(1, U32), 1, 1), TypeError, "No matching signature found"),
    (lambda: ck.wrap_around(readonly(np.zeros(1, I32)), 1, 1), ValueError, ""),
    (lambda: ck.check_bounds_only(np.zeros(1, U32), -1, 1),
     OverflowError, "can't convert negative value to unsigned int"),
    (lambda: ck.csr_has_sorted_indices(1, *I32_PAIR, -1),
     OverflowError, "can't convert negative value to unsigned int"),
    (lambda: ck.csr_eliminate_zeros(1, -1, np.array([0, 1], I32), np.array([0], I32), np.array([1.0])),
     OverflowError, "can't convert negative value to unsigned int"),
    (lambda: ck.csr_has_sorted_indices(2**32, *I32_PAIR, 1), OverflowError, ""),
    (lambda: ck.check_bounds_and_wrap_around(np.zeros(1, I32), 2**31, 1), OverflowError, ""),
    (lambda: ck.csr_tocsc(*_tocsc_args(), bogus=1), TypeError, "unexpected keyword argument 'bogus'"),
]


@pytest.mark.parametrize("call, exc, message", DISPATCH_ERRORS)
def test_dispatch_and_binding_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert message in str(info.value)


def test_keywords_buffers_and_cache_dispatch_like_positional_calls():
    names = ["n_row", "n_col", "Ap", "Aj", "Ax", "Bp", "Bi", "Bx", "num_threads"]
    args = _tocsc_args(I64, U64)
    ck.csr_tocsc(**dict(zip(names, args)))
    assert args[7][0] == 5
    args = _tocsc_args()
    ck.csr_tocsc(1, 1, **dict(zip(names[2:], args[2:])))
    assert args[7][0] == 5
    # A standard-library array of C ints maps to "int" through the buffer path.
    assert ck.csr_has_sorted_indices(1, array.array("i", [0, 1]), array.array("i", [3]), 1) is True
    out = np.zeros(3, F32)
    for _ in range(2):  # the second call resolves from the cache
        ck.cast(np.array([1, -2, 16777217], I32), out, 1)
        assert out.tolist() == [1.0, -2.0, 16777216.0]


def test_failures_name_the_function_in_the_traceback():
    with pytest.raises(ValueError) as info:
        ck.csr_tocsc(*_with(_tocsc_args(), Bi=np.zeros(1, I64)))
    names = [f.f_code.co_name for f, _ in traceback.walk_tb(info.value.__traceback__)]
    assert "korvel.x86_64_v2.csrkit.csr_tocsc" in names


@pytest.mark.parametrize("call, name", [
    (lambda: ck.csr_tocsc(*_with(_tocsc_args(), Ap=None)), "Ap"),
    (lambda: ck.csr_tocsc(*_with(_tocsc_args(), Bx=None)), "Bx"),
    (lambda: ck.csr_has_canonical_format(0, None, None, 1), "Ap"),
    (lambda: ck.csr_sort_indices(1, np.array([0, 1], I32), None, np.zeros(1, U32), 1), "Aj"),
    (lambda: ck.csr_eliminate_zeros(1, 1, np.array([0, 1], I32), np.zeros(1, I32), None), "Ax"),
    (lambda: ck.cast(None, np.zeros(1, F32), 1), "input"),
    (lambda: ck.wrap_around(None, 3, 1), "x"),
    (lambda: ck.check_bounds_only(None, 3, 1), "x"),
])
def test_none_where_an_array_is_used_is_refused(call, name):
    with pytest.raises(ValueError, match=f"^{name} must be an array, not None$"):
        call()


@pytest.mark.parametrize("call, message", [
    (lambda: ck.csr_tocsc(*_with(_tocsc_args(), Bi=np.zeros(0, I32))), "Bi has 0 elements, but 1 are needed"),
    (lambda: ck.csr_tocsc(*_with(_tocsc_args(), Bp=np.zeros(1, I32))), "Bp has 1 elements, but 2 are needed"),
    (lambda: ck.csr_tocsc(*_with(_tocsc_args(), n_row=3)), "Ap has 2 elements, but 4 are needed"),
    (lambda: ck.csr_sort_indices(1, np.array([0, 5], I32), np.zeros(5, I32), np.zeros(4, U32), 2),
     "Ax has 4 elements, but 5 are needed"),
    (lambda: ck.csr_eliminate_zeros(1, 1, np.array([0, 2], I32), np.zeros(1, I32), np.ones(2)),
     "Aj has 1 elements, but 2 are needed"),
    (lambda: ck.csr_has_canonical_format(2, np.array([0], I32), np.zeros(1, I32), 1),
     "Ap has 1 elements, but 3 are needed"),
    (lambda: ck.cast(np.zeros(3, I32), np.zeros(2, I64), 1), "output has 2 elements, but 3 are needed"),
])
def test_sizes_visible_in_constant_time_are_checked_before_writing(call, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        call()


FAKE_COREKIT = """
import sys, types, traceback
import korvel.x86_64_v2.corekit as real
fake = types.ModuleType("korvel.x86_64_v2.corekit")
fake.__native_table__ = {{k: v for k, v in real.__native_table__.items() if {keep}}}
sys.modules["korvel.x86_64_v2.corekit"] = fake
"""


def test_loads_against_a_table_with_alias_keys_only():
    run_python(FAKE_COREKIT.format(keep="k.startswith('__variant_')") + textwrap.dedent("""
        import numpy as np
        import korvel.x86_64_v2.csrkit as ck
        Bp = np.zeros(3, np.int64)
        ck.csr_tocsc(2, 2, np.array([0, 1, 2], np.int64), np.array([1, 0], np.int64), np.array([1, 2], np.uint32),
                     Bp, np.zeros(2, np.int64), np.zeros(2, np.uint32), 2)
        assert Bp.tolist() == [0, 1, 2]
    """))


def test_missing_variant_fails_the_load_and_a_later_import_succeeds():
    run_python(FAKE_COREKIT.format(keep="'long long' not in k and k != '__variant_1get_thread_offset'")
               + textwrap.dedent("""
        try:
            import korvel.x86_64_v2.csrkit
        except ImportError as exc:
            assert str(exc) == ("korvel.x86_64_v2.corekit does not export expected C function "
                                "__variant_1get_thread_offset"), exc
            names = [f.f_code.co_name for f, _ in traceback.walk_tb(exc.__traceback__)]
            assert "init korvel.x86_64_v2.csrkit" in names, names
        else:
            raise AssertionError("import succeeded")
        sys.modules["korvel.x86_64_v2.corekit"] = real
        import korvel.x86_64_v2.csrkit as ck
        assert ck.csr_tocsc.__name__ == "csr_tocsc"
    """))


# ---- format tests -----------------------------------------------------------

FORMAT_CASES = [
    # Ap, Aj, n_row, canonical, sorted
    ([0], [], 0, True, True),
    ([0, 0, 1, 1], [4], 3, True, True),            # empty rows and a row of one entry
    ([0, 3], [2, 5, 5], 1, False, True),           # repeated column
    ([0, 3, 2, 4], [0, 1, 2, 3], 3, False, True),  # decreasing pointer
    ([0, 2], [-7, 99], 1, True, True),             # out-of-range indices in increasing order
    ([5, 7], [9, 9, 9, 9, 9, 1, 2], 1, True, True),  # Ap[0] other than 0
    ([0, 2, 4], [0, 1, 1, 0], 1, True, True),       # rows past n_row are not tested
    ([0, 2, 4, 99], [0, 1, 1, 0], 1, True, True),   # nor pointer entries past n_row
    ([0, 2], [1, 0], 1, False, False),
]


@pytest.mark.parametrize("itype", INDEX)
@pytest.mark.parametrize("Ap, Aj, n_row, canonical, sorted_", FORMAT_CASES)
def test_format_test_cases(itype, Ap, Aj, n_row, canonical, sorted_):
    Ap, Aj = np.array(Ap, itype), np.array(Aj, itype)
    for t in THREAD_COUNTS:
        assert ck.csr_has_canonical_format(n_row, Ap, Aj, t) is canonical
        assert ck.csr_has_sorted_indices(n_row, Ap, Aj, t) is sorted_


@pytest.mark.parametrize("itype", INDEX)
def test_format_tests_agree_with_scipy(rng, itype):
    n_row = 200
    for unsorted, duplicates in [(False, False), (False, True), (True, False)]:
        Ap, Aj = random_csr(rng, n_row, 50, 0.2, itype, unsorted=unsorted, duplicates=duplicates, empty_every=7)
        if duplicates:
            Aj = np.concatenate([np.sort(Aj[a:b]) for a, b in zip(Ap[:-1], Ap[1:])]).astype(itype)
        A = sp.csr_matrix((np.ones(len(Aj)), Aj, Ap), shape=(n_row, 50))
        for t in THREAD_COUNTS + (n_row + 3,):
            assert ck.csr_has_sorted_indices(n_row, Ap, Aj, t) is bool(A.has_sorted_indices)
            assert ck.csr_has_canonical_format(n_row, Ap, Aj, t) is bool(A.has_canonical_format)
    # One violation in the first or the last row, seen by every team size.
    Ap, Aj = random_csr(rng, n_row, 50, 0.2, itype, unsorted=False)
    for row in (0, n_row - 1):
        bad = Aj.copy()
        a = Ap[row]
        bad[a], bad[a + 1] = bad[a + 1], bad[a]
        for t in THREAD_COUNTS:
            assert ck.csr_has_sorted_indices(n_row, Ap, bad, t) is False
            assert ck.csr_has_canonical_format(n_row, Ap, bad, t) is False
            assert sptools.csr_has_sorted_indices(n_row, Ap, bad) == 0


# ---- cast -------------------------------------------------------------------

def _float_to_signed(x, bits):
    if math.isnan(x) or math.isinf(x):
        return -(2 ** (bits - 1))
    t = math.trunc(x)
    return t if -(2 ** (bits - 1)) <= t < 2 ** (bits - 1) else -(2 ** (bits - 1))


def _float_to_unsigned(x, bits):
    if bits == 32:
        return _float_to_signed(x, 64) % 2**32
    if math.isnan(x) or not (x < 2.0**64):
        return 2**63
    return _float_to_signed(x, 64) % 2**64 if x < 2.0**63 else math.trunc(x)


def _int_to_float(v, dtype):
    """Nearest float of an exact integer, ties to even (independent of any cast)."""
    if v == 0:
        return dtype(0)
    mant = 24 if dtype == F32 else 53
    sign, m = (-1 if v < 0 else 1), abs(v)
    shift = max(m.bit_length() - mant, 0)
    q, r = divmod(m, 1 << shift)
    half = 1 << shift >> 1 if shift else 0
    if shift and (r > half or (r == half and q & 1)):
        q += 1
    return dtype(sign * math.ldexp(q, shift))


def expected_cast(values, src, dst):
    src, dst = np.dtype(src), np.dtype(dst)
    out = []
    for v in values.tolist():
        if dst.kind in "iu" and src.kind in "iu":
            bits = dst.itemsize * 8
            w = v % 2**bits
            out.append(w - 2**bits if dst.kind == "i" and w >= 2 ** (bits - 1) else w)
        elif dst.kind == "f" and src.kind in "iu":
            out.append(_int_to_float(v, dst.type))
        elif dst.kind == "f":
            with np.errstate(over="ignore"):
                out.append(np.array([v], src).astype(dst)[0])
        elif dst.kind == "i":
            out.append(_float_to_signed(v, dst.itemsize * 8))
        else:
            out.append(_float_to_unsigned(v, dst.itemsize * 8))
    return np.array(out, dst)


SPECIALS = {
    I32: [0, 1, -1, 2**31 - 1, -(2**31), 2**24 + 1, -(2**24 + 3), 123456789],
    U32: [0, 1, 2**32 - 1, 2**31, 2**24 + 1, 2**24 + 3, 4000000001],
    I64: [0, -1, 2**32 + 5, -(2**32) - 5, 2**63 - 1, -(2**63), 2**53 + 1, 2**24 + 1, -(2**60) - 12345],
    U64: [0, 1, 2**64 - 1, 2**63, 2**63 + 1, 2**53 + 1, 2**32 + 5, 2**63 + 2**40 + 1, 2**64 - 2**39],
    F32: [0.0, -0.0, -1.5, 3.99, -2.7, float("nan"), float("inf"), -float("inf"), 2.0**31, -(2.0**31),
          2.0**32, 2.0**63, -(2.0**63), 2.0**64, 1e20, -1e20, 16777217.0, 3.4e38, -0.5, 1e-45],
    F64: [0.0, -0.0, -1.5, 3.99, -2.7, float("nan"), float("inf"), -float("inf"), 2.0**31, -(2.0**31) - 0.9,
          -(2.0**31) - 1.0, 2.0**32 + 5, 2.0**63, -(2.0**63), -(2.0**63) - 4096, 2.0**64, 2.0**64 - 2048,
          9223372036854775808.0, 1e20, 1e39, -1e39, -0.5, 2.0**53 + 2, 1e-300],
}


@pytest.mark.parametrize("src", NUMBERS)
@pytest.mark.parametrize("dst", NUMBERS)
def test_cast_follows_the_conversion_table(rng, src, dst):
    values = np.array(SPECIALS[src], dtype=src)
    if np.dtype(src).kind == "f":
        extra = rng.standard_normal(300) * rng.choice([1, 1e3, 1e9, 1e19], 300)
    else:
        info = np.iinfo(src)
        extra = rng.integers(info.min, info.max, 300, dtype=src, endpoint=True)
    values = np.concatenate([values, extra.astype(src)])
    want = expected_cast(values, src, dst)
    for t in (1, 0, 2, 3, NCPU + 5, len(values) + 9):
        out = np.full(len(values) + 2, 77, dst)
        assert ck.cast(values, out, t) is None
        np.testing.assert_array_equal(out[:-2].view(f"u{out.itemsize}"), want.view(f"u{out.itemsize}"))
        assert (out[-2:] == 77).all()


@pytest.mark.parametrize("value, dst, expected", [
    (np.float32("nan"), I32, -2147483648), (np.float32("nan"), U32, 0),
    (np.float32("nan"), I64, -9223372036854775808), (np.float32("nan"), U64, 9223372036854775808),
    (np.float64(-2.7), I32, -2), (np.float64(-2.7), U32, 4294967294),
    (np.float64(-2.7), U64, 18446744073709551614), (np.float64(1e20), U64, 9223372036854775808),
    (np.float64(1e20), I64, -9223372036854775808), (np.float64(2.0**63), U64, 9223372036854775808),
    (np.float64(2.0**32 + 5), U32, 5), (np.float32(-1.0), U32, 4294967295), (np.float64(-0.5), U64, 0),
    (np.int32(-1), U32, 4294967295), (np.int32(-1), U64, 18446744073709551615),
    (np.uint32(4294967295), I64, 4294967295), (np.int64(-1), U32, 4294967295), (np.int64(2**32 + 5), I32, 5),
    (np.int32(2**24 + 1), F32, 2.0**24), (np.uint64(2**64 - 1), F32, 2.0**64), (np.uint64(2**64 - 1), F64, 2.0**64),
    (np.float64(1e39), F32, float("inf")),
])
def test_cast_examples(value, dst, expected):
    for t in (1, 4):
        out = np.zeros(1, dst)
        ck.cast(np.array([value]), out, t)
        assert out[0] == expected


@pytest.mark.parametrize("dtype", NUMBERS)
def test_cast_to_the_same_type_copies_bits(rng, dtype):
    words = rng.integers(0, 2**63, 64, dtype=np.int64).astype(f"u{np.dtype(dtype).itemsize}")
    src = words.view(dtype)
    if dtype == F32:  # a NaN with a payload keeps it
        src[0] = np.array([0x7FA00001], U32).view(F32)[0]
    for t in (1, 0, 3):
        out = np.zeros_like(src)
        ck.cast(src, out, t)
        assert out.tobytes() == src.tobytes()


def test_cast_of_an_empty_input_writes_nothing():
    for t in (0, 1, 5):
        out = np.full(3, 9, I64)
        ck.cast(np.zeros(0, F64), out, t)
        assert (out == 9).all()


# ---- bound checks and wrap-around -------------------------------------------

BOUND_CASES = [
    # x, length, (negative_indices check), wrap result or None if out of bounds
    ([0, -3, 2], 3, (False, True), [0, 0, 2]),
    ([-4], 3, (True, False), None),
    ([1, -1, 2], 3, (False, True), [1, 2, 2]),
    ([-1, 7], 3, (True, True), None),
    ([7, -1], 3, (True, False), None),
    ([], 3, (False, False), []),
    ([0, 1], 0, (True, False), None),
]


@pytest.mark.parametrize("itype", INDEX)
@pytest.mark.parametrize("x, length, negcheck, wrapped", BOUND_CASES)
def test_signed_bound_check_cases(itype, x, length, negcheck, wrapped):
    x = np.array(x, itype)
    for t in (0, 1):
        assert ck.check_bounds_and_negative_indices(x, length, t) == negcheck
        y = x.copy()
        assert ck.check_bounds_and_wrap_around(y, length, t) is (wrapped is None)
        if wrapped is not None:
            assert y.tolist() == wrapped
    if not negcheck[0]:
        for t in THREAD_COUNTS:
            assert ck.check_bounds_and_negative_indices(x, length, t) == negcheck


def test_serial_wrap_around_stops_at_the_first_out_of_bounds_index():
    x = np.array([-1, 5, -2], I32)
    assert ck.check_bounds_and_wrap_around(x, 3, 1) is True
    assert x.tolist() == [2, 5, -2]
    x = np.array([0, 1], I64)
    assert ck.check_bounds_and_wrap_around(x, 0, 1) is True and x.tolist() == [0, 1]


@pytest.mark.parametrize("itype", INDEX)
def test_bound_checks_agree_with_numpy_for_any_team(rng, itype):
    length = 1000
    for n in (1, 2, 5, 1000, 10007):
        x = rng.integers(-length, length, n).astype(itype)
        for t in THREAD_COUNTS:
            assert ck.check_bounds_and_negative_indices(x, length, t) == (False, bool((x < 0).any()))
            y = x.copy()
            assert ck.check_bounds_and_wrap_around(y, length, t) is False
            np.testing.assert_array_equal(y, np.where(x < 0, x + length, x))
            z = x.copy()
            ck.wrap_around(z, length, t)
            np.testing.assert_array_equal(z, y)
        for pos in {0, n // 2, n - 1}:
            bad = x.copy()
            bad[pos] = length if pos % 2 else -length - 1
            for t in THREAD_COUNTS:
                assert ck.check_bounds_and_negative_indices(bad, length, t)[0] is True
                assert ck.check_bounds_and_wrap_around(bad.copy(), length, t) is True


def test_wrap_around_leaves_indices_below_minus_length_negative():
    x = np.array([-5, -1, 4, -2**31], I32)
    ck.wrap_around(x, 3, 1)
    assert x.tolist() == [-2, 2, 4, -2**31 + 3]


@pytest.mark.parametrize("vtype", [U32, U64])
def test_check_bounds_only(rng, vtype):
    assert ck.check_bounds_only(np.zeros(0, vtype), 0, 1) is False
    assert ck.check_bounds_only(np.array([0], vtype), 0, 1) is True
    x = rng.integers(0, 500, 4099).astype(vtype)
    for t in THREAD_COUNTS:
        assert ck.check_bounds_only(x, 500, t) is False
        assert ck.check_bounds_only(x, 499, t) is bool((x >= 499).any())
    if vtype == U64:
        for t in (1, 3):
            assert ck.check_bounds_only(np.array([3, 2**32], U64), 2**32 - 1, t) is True


def test_index_arrays_of_2_to_the_32_elements_are_refused(tmp_path):
    # A sparse file maps 2**32 elements without touching them; the check comes first.
    path = tmp_path / "big"
    with open(path, "wb") as f:
        f.truncate(4 * 2**32)
    x = np.memmap(path, dtype=I32, mode="r+", shape=(2**32,))
    message = "^x must have fewer than 2\\*\\*32 elements$"
    with pytest.raises(ValueError, match=message):
        ck.wrap_around(x, 3, 1)
    with pytest.raises(ValueError, match=message):
        ck.check_bounds_only(x.view(U32), 3, 1)
    del x


# ---- sorting within rows ----------------------------------------------------

def _sorted_reference(n_row, Ap, Aj, Ax):
    """SciPy's in-place sort of copies (distinct indices give one answer)."""
    Aj2, Ax2 = Aj.copy(), Ax.copy()
    sptools.csr_sort_indices(n_row, Ap, Aj2, Ax2)
    return Aj2, Ax2


@pytest.mark.parametrize("itype", INDEX)
@pytest.mark.parametrize("vtype", [U32, U64])
def test_sort_indices_agrees_with_scipy(rng, itype, vtype):
    n_row, n_col = 300, 400
    Ap, Aj = random_csr(rng, n_row, n_col, 0.08, itype, empty_every=11)
    Ax = rng.integers(0, 2**32, len(Aj)).astype(vtype)
    want_j, want_x = _sorted_reference(n_row, Ap, Aj, Ax)
    for t in THREAD_COUNTS + (n_row, n_row + 3):
        j, x = Aj.copy(), Ax.copy()
        assert ck.csr_sort_indices(n_row, Ap, j, x, t) is None
        np.testing.assert_array_equal(j, want_j)
        np.testing.assert_array_equal(x, want_x)
    assert ck.csr_has_canonical_format(n_row, Ap, want_j, 1)


@pytest.mark.parametrize("pattern", ["random_dups", "descending", "all_equal", "organ_pipe", "few_values"])
def test_sort_indices_with_long_rows_and_duplicates(rng, pattern):
    k = 5000
    keys = {
        "random_dups": rng.integers(-50, 50, k),
        "descending": np.arange(k)[::-1],
        "all_equal": np.full(k, 3),
        "organ_pipe": np.concatenate([np.arange(k // 2), np.arange(k // 2)[::-1]]),
        "few_values": rng.integers(0, 3, k),
    }[pattern]
    # Rows of many lengths cover insertion sort, quicksort and its depth limit.
    lengths = [0, 1, 2, 3, 16, 17, 40, 500, k]
    Aj = np.concatenate([rng.permutation(keys)[:n] if n < k else keys for n in lengths]).astype(I64)
    Ap = np.concatenate([[0], np.cumsum(lengths)]).astype(I64)
    Ax = np.arange(len(Aj), dtype=U64)  # unique words reveal every move
    n_row = len(lengths)
    results = []
    for t in THREAD_COUNTS:
        j, x = Aj.copy(), Ax.copy()
        ck.csr_sort_indices(n_row, Ap, j, x, t)
        results.append((j, x))
    for j, x in results[1:]:
        np.testing.assert_array_equal(j, results[0][0])
        np.testing.assert_array_equal(x, results[0][1])
    j, x = results[0]
    for a, b in zip(Ap[:-1], Ap[1:]):
        np.testing.assert_array_equal(j[a:b], np.sort(Aj[a:b]))
        assert sorted(x[a:b].tolist()) == list(range(a, b))  # entries stay in their row
    np.testing.assert_array_equal(Aj[x.astype(np.int64)], j)  # each word beside its own index


def test_sort_indices_examples():
    Ap = np.array([0, 4, 4, 5, 7], I32)
    Aj = np.array([5, 2, 5, 0, 9, -1, -3], I32)
    Ax = np.array([10, 11, 12, 13, 14, 15, 16], U32)
    ck.csr_sort_indices(4, Ap, Aj, Ax, 1)
    assert Aj.tolist() == [0, 2, 5, 5, 9, -3, -1]
    assert Ax[:2].tolist() == [13, 11] and sorted(Ax[2:4].tolist()) == [10, 12]
    assert Ax[4:].tolist() == [14, 16, 15]
    assert Ap.tolist() == [0, 4, 4, 5, 7]
    # n_row 0 and rows already in order change nothing.
    j = np.array([3, 1], I32)
    ck.csr_sort_indices(0, np.array([0], I32), j, np.zeros(2, U32), 4)
    assert j.tolist() == [3, 1]


def test_sort_indices_parallel_path_stops_at_n_row():
    # Rows past n_row in a longer Ap are left alone whatever the team, as serially.
    Ap = np.array([0, 2, 4, 6, 8], I32)
    Aj = np.array([1, 0, 3, 2, 5, 4, 7, 6], I32)
    for t in (1, 2):
        j, x = Aj.copy(), np.arange(8, dtype=U32)
        ck.csr_sort_indices(2, Ap, j, x, t)
        assert j.tolist() == [0, 1, 2, 3, 5, 4, 7, 6]


# ---- zero removal -----------------------------------------------------------

@pytest.mark.parametrize("itype", INDEX)
@pytest.mark.parametrize("vtype", NUMBERS)
def test_eliminate_zeros_agrees_with_scipy(rng, itype, vtype):
    n_row, n_col = 120, 60
    Ap, Aj = random_csr(rng, n_row, n_col, 0.2, itype, empty_every=9)
    Ax = rng.integers(0, 3, len(Aj)).astype(vtype)
    Ax[:: 7] = 0
    Ax[Ap[5]:Ap[6]] = 0  # a row that loses everything
    if np.dtype(vtype).kind == "f":
        Ax[1::11] = -0.0
    want = sp.csr_matrix((Ax.copy(), Aj.copy(), Ap.copy()), shape=(n_row, n_col))
    want.eliminate_zeros()
    Ap2, Aj2, Ax2 = Ap.copy(), np.concatenate([Aj, [77]]).astype(itype), np.concatenate([Ax, [5]]).astype(vtype)
    assert ck.csr_eliminate_zeros(n_row, 12345, Ap2, Aj2, Ax2) is None
    nnz = Ap2[-1]
    np.testing.assert_array_equal(Ap2, want.indptr)
    np.testing.assert_array_equal(Aj2[:nnz], want.indices)
    np.testing.assert_array_equal(Ax2[:nnz], want.data)
    # Positions from the new end on keep their former contents.
    np.testing.assert_array_equal(Aj2[nnz:-1], Aj[nnz:])
    assert Aj2[-1] == 77 and Ax2[-1] == 5


@pytest.mark.parametrize("vtype", [F32, F64])
def test_eliminate_zeros_keeps_nan_and_never_reads_ap0(vtype):
    Ap = np.array([999, 3, 3, 5], I32)  # Ap[0] is never read: row 0 starts at 0
    Aj = np.array([0, 1, 2, 0, 4], I32)
    Ax = np.array([np.nan, -0.0, 2.0, 0.0, np.nan], vtype)
    ck.csr_eliminate_zeros(3, 5, Ap, Aj, Ax)
    assert Ap.tolist() == [999, 2, 2, 3]
    assert Aj[:3].tolist() == [0, 2, 4]
    assert np.isnan(Ax[0]) and Ax[1] == 2.0 and np.isnan(Ax[2])
    # Without stored zeros nothing changes; n_row 0 changes nothing.
    Ap, Aj, Ax = np.array([0, 2], I64), np.array([1, 0], I64), np.array([1.0, -1.0], vtype)
    ck.csr_eliminate_zeros(1, 0, Ap, Aj, Ax)
    assert Ap.tolist() == [0, 2] and Aj.tolist() == [1, 0] and Ax.tolist() == [1.0, -1.0]
    ck.csr_eliminate_zeros(0, 0, np.array([0], I64), Aj, np.zeros(2, vtype))
    assert Aj.tolist() == [1, 0]


# ---- CSR to CSC -------------------------------------------------------------

def tocsc(n_row, n_col, Ap, Aj, Ax, t, itype):
    nnz = int(Ap[n_row])
    Bp = np.full(n_col + 1, -5, itype)
    Bi = np.full(nnz + 2, -5, itype)
    Bx = np.full(nnz + 2, 0xAB, Ax.dtype)
    assert ck.csr_tocsc(n_row, n_col, Ap, Aj, Ax, Bp, Bi, Bx, t) is None
    assert (Bi[nnz:] == -5).all() and (Bx[nnz:] == 0xAB).all()
    return Bp, Bi[:nnz], Bx[:nnz]


@pytest.mark.parametrize("itype", INDEX)
@pytest.mark.parametrize("ftype", [F32, F64])
def test_tocsc_equals_scipy_bit_for_bit_for_every_team(rng, itype, ftype):
    n_row, n_col = 37, 23
    Ap, Aj = random_csr(rng, n_row, n_col, 0.25, itype, duplicates=True, empty_every=5)
    Aj[Aj == 7] = 8  # an empty column
    vals = rng.standard_normal(len(Aj)).astype(ftype)
    vals[::9] = -0.0
    words = vals.view(WORD_OF[vals.itemsize])
    if ftype == F32:  # a NaN with a payload
        words[1] = 0x7FC01234
    A = sp.csr_matrix((vals, Aj, Ap), shape=(n_row, n_col))
    want = A.tocsc()
    for t in range(0, n_row + 4):
        Bp, Bi, Bx = tocsc(n_row, n_col, Ap, Aj, words, t, itype)
        np.testing.assert_array_equal(Bp, want.indptr)
        np.testing.assert_array_equal(Bi, want.indices)
        assert Bx.tobytes() == want.data.view(words.dtype).tobytes()
    assert Bp[8] == Bp[7]


@pytest.mark.parametrize("t", [0, 1, 2, 5])
def test_tocsc_empty_shapes(t):
    # No rows; no stored entries; no columns.
    for n_row, n_col, Ap in [(0, 4, [0]), (6, 3, [0] * 7), (3, 0, [0, 0, 0, 0])]:
        Ap = np.array(Ap, I32)
        Bp, Bi, Bx = tocsc(n_row, n_col, Ap, np.zeros(0, I32), np.zeros(0, U32), t, I32)
        assert Bp.tolist() == [0] * (n_col + 1) and len(Bi) == 0


def test_tocsc_parallel_path_stops_at_n_row():
    # A longer Ap with rows past n_row: every team converts the first n_row rows only.
    Ap = np.array([0, 1, 2, 3, 4], I64)
    Aj = np.array([1, 0, 1, 0], I64)
    results = [tocsc(2, 2, Ap, Aj, np.arange(4, dtype=U64), t, I64) for t in (1, 2)]
    for Bp, Bi, Bx in results:
        assert Bp.tolist() == [0, 1, 2] and Bi.tolist() == [1, 0] and Bx.tolist() == [1, 0]




@no_asan
def test_tocsc_memory_error_leaves_outputs_untouched():
    run_python(textwrap.dedent("""
        import resource
        import numpy as np
        import korvel.x86_64_v2.csrkit as ck
        n_col = 2**26
        Bp = np.full(n_col + 1, -7, np.int64)
        Ap = np.zeros(3, np.int64)
        vm = int([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmSize')][0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + 700 * 2**20, resource.RLIM_INFINITY))
        try:
            ck.csr_tocsc(2, n_col, Ap, Ap[:0], np.zeros(0, np.uint32), Bp, Ap[:0], np.zeros(0, np.uint32), 2)
        except MemoryError:
            pass
        else:
            raise AssertionError("no MemoryError")
        assert (Bp == -7).all()
    """))


@no_asan
def test_tocsc_scratch_does_not_grow_with_a_huge_thread_count():
    # 1000 shares of 2**22 columns would need 50 GB of scratch; the address
    # space limit turns any such growth into MemoryError instead of an OOM kill.
    run_python(textwrap.dedent("""
        import resource
        import numpy as np
        import korvel.x86_64_v2.csrkit as ck
        rng = np.random.default_rng(1)
        n_row, n_col = 3000, 2**22
        Ap = np.arange(n_row + 1, dtype=np.int64) * 4
        Aj = rng.integers(0, n_col, n_row * 4)
        Ax = np.arange(n_row * 4, dtype=np.uint64)
        out = [(np.zeros(n_col + 1, np.int64), np.zeros(len(Aj), np.int64), np.zeros(len(Aj), np.uint64))
               for _ in range(2)]
        vm = int([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmSize')][0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + 2 * 2**30, resource.RLIM_INFINITY))
        ck.csr_tocsc(n_row, n_col, Ap, Aj, Ax, *out[0], 1)
        ck.csr_tocsc(n_row, n_col, Ap, Aj, Ax, *out[1], 1000)
        for a, b in zip(*out):
            assert (a == b).all()
    """))


TOCSC_SETUP = """
import korvel.x86_64_v2.csrkit as ck
rng = np.random.default_rng(0)
n_row, n_col, per_row = 400_000, 30_000, 25
Ap = np.arange(n_row + 1, dtype=np.int32) * per_row
Aj = rng.integers(0, n_col, n_row * per_row, dtype=np.int32)
Ax = np.zeros(len(Aj), np.uint32)
Bp, Bi, Bx = np.zeros(n_col + 1, np.int32), np.zeros(len(Aj), np.int32), np.zeros(len(Aj), np.uint32)
"""


@pytest.mark.parametrize("threads", [1, 3])
def test_interrupt_during_tocsc_raises_keyboard_interrupt(threads):
    assert_interrupt_reaches(TOCSC_SETUP, f"ck.csr_tocsc(n_row, n_col, Ap, Aj, Ax, Bp, Bi, Bx, {threads})",
                             "korvel.x86_64_v2.csrkit.csr_tocsc", tries=5, interval=0.02, repeats=50)
