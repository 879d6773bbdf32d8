"""csrkit element sampling: matrix values at (row, column) pairs by row scan,
on sorted rows and on canonical rows, against SciPy's A[Bi, Bj]."""
import itertools

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import C_NAMES, INDEX_TYPES, THREAD_COUNTS, VALUE_TYPES, assert_interrupt_reaches, load, readonly

ck = load("korvel.x86_64_v2.csrkit")

I32, I64, U32, U64, F32, F64 = np.int32, np.int64, np.uint32, np.uint64, np.float32, np.float64
SELECTORS = (I32, U32, I64, U64)
WORD_OF = {4: U32, 8: U64}
SUMMING = (ck.csr_sample_values, ck.csr_sample_values_sorted)


def random_csr(rng, n_row, n_col, itype, vtype, *, sort=False, duplicates=True):
    """Rows in any order with repeated columns (sorted when `sort`), some empty."""
    rows = []
    for r in range(n_row):
        k = 0 if r % 5 == 2 else rng.binomial(n_col, 0.2)
        cols = rng.choice(n_col, size=k, replace=False)
        if duplicates and k and r % 2 == 0:
            cols = np.concatenate([cols, rng.choice(cols, size=max(1, k // 2))])
        rows.append(np.sort(cols) if sort else rng.permutation(cols))
    Ap = np.zeros(n_row + 1, itype)
    Ap[1:] = np.cumsum([len(c) for c in rows])
    Aj = np.concatenate(rows).astype(itype)
    if np.dtype(vtype).kind == "f":
        Ax = (rng.standard_normal(len(Aj)) * 1000).astype(vtype)
    else:
        info = np.iinfo(vtype)  # the whole range, so integer sums wrap
        Ax = rng.integers(info.min, info.max, len(Aj), dtype=vtype, endpoint=True)
    return Ap, Aj, Ax


def pairs(rng, n_row, n_col, n):
    return rng.integers(0, n_row, n), rng.integers(0, n_col, n)


def sample(fn, Ap, Aj, Ax, Bi, Bj, threads, n_samples=None, fill=0):
    Bx = np.full(len(Bi), fill, Ax.dtype)
    n = len(Bi) if n_samples is None else n_samples
    assert fn(len(Ap) - 1, Ap, Aj, Ax, n, Bi, Bj, Bx, threads) is None
    return Bx


def reference(Ap, Aj, Ax, n_col, Bi, Bj):
    """SciPy's A[Bi, Bj]; integer values are summed as SciPy does, modulo 2^width."""
    A = sp.csr_array((Ax, Aj.copy(), Ap.copy()), shape=(len(Ap) - 1, n_col))
    return np.asarray(A[Bi.astype(np.int64), Bj.astype(np.int64)]).ravel()


# ---- values against SciPy ------------------------------------------------------

@pytest.mark.parametrize("vtype", VALUE_TYPES)
@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_summing_kernels_agree_with_scipy_for_every_selector_pair(rng, itype, vtype):
    n_row, n_col = 60, 40
    unsorted = random_csr(rng, n_row, n_col, itype, vtype)
    sorted_ = random_csr(rng, n_row, n_col, itype, vtype, sort=True)
    Bi, Bj = pairs(rng, n_row, n_col, 3000)
    for fn, (Ap, Aj, Ax) in ((ck.csr_sample_values, unsorted), (ck.csr_sample_values_sorted, sorted_)):
        expected = reference(Ap, Aj, Ax, n_col, Bi, Bj)
        assert expected.any()
        for rtype, ctype in itertools.product(SELECTORS, SELECTORS):
            got = sample(fn, Ap, Aj, Ax, Bi.astype(rtype), Bj.astype(ctype), 1)
            np.testing.assert_array_equal(got.view(WORD_OF[got.itemsize]), expected.view(WORD_OF[got.itemsize]))


@pytest.mark.parametrize("vtype", [F32, F64, I32, I64])
@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_canonical_kernel_moves_words_as_scipy_reads_them(rng, itype, vtype):
    n_row, n_col = 60, 40
    Ap, Aj, Ax = random_csr(rng, n_row, n_col, itype, vtype, sort=True, duplicates=False)
    Ax[::7] = np.array(np.nan if Ax.dtype.kind == "f" else 0, vtype)
    Bi, Bj = pairs(rng, n_row, n_col, 3000)
    expected = reference(Ap, Aj, Ax, n_col, Bi, Bj).view(WORD_OF[Ax.itemsize])
    W = Ax.view(WORD_OF[Ax.itemsize])
    for rtype, ctype in itertools.product(SELECTORS, SELECTORS):
        np.testing.assert_array_equal(
            sample(ck.csr_sample_values_canonical, Ap, Aj, W, Bi.astype(rtype), Bj.astype(ctype), 1), expected)


@pytest.mark.parametrize("fn", [ck.csr_sample_values, ck.csr_sample_values_sorted, ck.csr_sample_values_canonical])
@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_any_team_gives_the_serial_bits(rng, fn, itype):
    canonical = fn is ck.csr_sample_values_canonical
    vtypes = (U32, U64) if canonical else (F32, F64, I64)
    for vtype in vtypes:
        Ap, Aj, Ax = random_csr(rng, 300, 200, itype, vtype, sort=fn is not ck.csr_sample_values,
                                duplicates=not canonical)
        Bi, Bj = pairs(rng, 300, 200, 20000)
        serial = sample(fn, Ap, Aj, Ax, Bi, Bj, 1)
        for threads in THREAD_COUNTS:
            np.testing.assert_array_equal(sample(fn, Ap, Aj, Ax, Bi, Bj, threads).view(WORD_OF[Ax.itemsize]),
                                          serial.view(WORD_OF[Ax.itemsize]))


# ---- worked cases -----------------------------------------------------------

def one_row(cols, values, vtype, itype=I32):
    return np.array([0, len(cols)], itype), np.array(cols, itype), np.array(values, vtype)


# (value type, stored columns, stored values, sampled column, expected value)
SUM_CASES = [
    (F32, [4, 4, 4], [2.0**24, 1.0, 1.0], 4, 2.0**24),        # rounded to float32 after every addition
    (F32, [4, 4, 4], [1.0, 1.0, 2.0**24], 4, 2.0**24 + 2),
    (F32, [1, 1, 1, 1, 1], [1e8, 1, 1, 1, 1], 1, 1e8),
    (F64, [2, 2, 2], [0.1, 0.2, 0.3], 2, (0.1 + 0.2) + 0.3),
    (I32, [3, 3], [2**31 - 1, 1], 3, -2**31),                   # wraps modulo 2^32
    (U32, [3, 3], [2**31 - 1, 1], 3, 2**31),
    (I64, [0, 0], [2**63 - 1, 2], 0, -2**63 + 1),
    (U64, [0, 0], [2**64 - 1, 2], 0, 1),
    (F64, [0, 5, 9], [-0.0, 1.0, 2.0], 0, 0.0),                 # the sum starts at +0.0
    (F64, [0, 5, 9], [1.0, np.nan, 2.0], 5, np.nan),
    (F64, [0, 5, 9], [1.0, 2.0, 3.0], 6, 0.0),                  # between stored columns
    (F64, [0, 5, 9], [1.0, 2.0, 3.0], 10, 0.0),                 # after the last
    (F64, [0, 5, 9], [1.0, 2.0, 3.0], -1, 0.0),                 # negative
    (F64, [0, 5, 9], [1.0, 2.0, 3.0], 9, 3.0),                  # the last entry
    (F64, [0, 5, 9], [1.0, 2.0, 3.0], 0, 1.0),                  # the first entry
]


@pytest.mark.parametrize("vtype, cols, values, j, expected", SUM_CASES)
@pytest.mark.parametrize("fn", SUMMING)
def test_sum_cases(fn, vtype, cols, values, j, expected):
    Ap, Aj, Ax = one_row(cols, np.array(values, dtype=np.float64 if np.dtype(vtype).kind == "f" else object)
                         .astype(vtype), vtype)
    for threads in (1, 2):
        got = sample(fn, Ap, Aj, Ax, np.zeros(2, I32), np.full(2, j, I64), threads)
        expected_bits = np.array([expected, expected], vtype).view(WORD_OF[Ax.itemsize])
        np.testing.assert_array_equal(got.view(WORD_OF[Ax.itemsize]), expected_bits)


def test_scan_finds_every_copy_in_an_unsorted_row_and_the_searches_rely_on_order():
    Ap, Aj, Ax = one_row([7, 2, 7, 0, 7], [1.0, 2.0, 4.0, 8.0, 16.0], F64)
    Bi, Bj = np.zeros(4, I32), np.array([7, 0, 2, 3], I32)
    assert sample(ck.csr_sample_values, Ap, Aj, Ax, Bi, Bj, 1).tolist() == [21.0, 8.0, 2.0, 0.0]
    # A sorted row with a repeated column: the sorted kernel sums the run, the
    # canonical one returns the first word.
    Ap, Aj, Ax = one_row([1, 3, 3, 8], [5, 6, 7, 8], U32)
    Bj = np.array([3, 1, 8, 2], I32)
    assert sample(ck.csr_sample_values_sorted, Ap, Aj, Ax, Bi, Bj, 1).tolist() == [13, 5, 8, 0]
    assert sample(ck.csr_sample_values_canonical, Ap, Aj, Ax, Bi, Bj, 1).tolist() == [6, 5, 8, 0]


@pytest.mark.parametrize("fn", [ck.csr_sample_values, ck.csr_sample_values_sorted, ck.csr_sample_values_canonical])
def test_empty_and_decreasing_rows_yield_zero(fn):
    # Row 0 is empty, row 1 holds column 4 twice, row 2 has Ap[2] > Ap[3].
    Ap, Aj, Ax = np.array([0, 0, 2, 1], I64), np.array([4, 4], I64), np.array([9, 9], U64)
    got = sample(fn, Ap, Aj, Ax, np.array([0, 1, 2], U32), np.array([4, 4, 4], U32), 1, fill=5)
    assert got.tolist() == [0, 9 if fn is ck.csr_sample_values_canonical else 18, 0]


@pytest.mark.parametrize("fn", [ck.csr_sample_values, ck.csr_sample_values_sorted, ck.csr_sample_values_canonical])
def test_canonical_words_keep_their_bits(fn):
    words = np.array([0x7FF8DEADBEEF0001, 0x8000000000000000], U64)  # a NaN payload and -0.0
    Ap, Aj = np.array([0, 2], I32), np.array([1, 2], I32)
    if fn is ck.csr_sample_values_canonical:
        assert sample(fn, Ap, Aj, words, np.zeros(2, I32), np.array([1, 2], I32), 2).tolist() == words.tolist()
    else:  # summed from +0.0: the payload survives, -0.0 becomes +0.0
        got = sample(fn, Ap, Aj, words.view(F64), np.zeros(2, I32), np.array([1, 2], I32), 2).view(U64)
        assert got.tolist() == [0x7FF8DEADBEEF0001, 0]


# (index type, column selector type, selector value, column compared)
SELECTOR_CONVERSIONS = [
    (I32, I64, 2**32 + 3, 3),            # int32 indices: the low 32 bits
    (I32, U64, 2**32 + 3, 3),
    (I64, U64, 2**32 + 3, 2**32 + 3),    # int64 indices: the whole value
    (I32, U32, 2**32 - 1, -1),           # the 32 bits read as signed
    (I64, U32, 2**32 - 1, 2**32 - 1),    # zero-extended
    (I64, I32, -1, -1),                  # sign-extended
    (I32, I32, -1, -1),
    (I64, U64, 2**64 - 1, -1),           # the 64 bits read as signed
]


@pytest.mark.parametrize("itype, stype, value, column", SELECTOR_CONVERSIONS)
def test_selector_conversions(itype, stype, value, column):
    # The row stores columns -1 and 3 (and 2^32 + 3, 2^32 - 1 with int64
    # indices): each sample reads the value of exactly the compared column.
    cols = [-1, 3] + ([2**32 - 1, 2**32 + 3] if itype is I64 else [])
    values = [10, 20, 30, 40][:len(cols)]
    Ap, Aj, Ax = one_row(cols, values, U64, itype)
    expected = dict(zip(cols, values)).get(column, 0)
    # Row 0: the low 32 bits of 2^32 with int32 indices.
    Bi = np.full(2, 2**32, I64) if itype is I32 else np.zeros(2, U32)
    for fn in (*SUMMING, ck.csr_sample_values_canonical):
        for threads in (1, 2):
            got = sample(fn, Ap, Aj, Ax, Bi, np.array([value, value], stype), threads)
            assert got.tolist() == [expected, expected], fn.__name__


@pytest.mark.parametrize("fn", [ck.csr_sample_values, ck.csr_sample_values_sorted, ck.csr_sample_values_canonical])
@pytest.mark.parametrize("n_samples", [0, -3])
@pytest.mark.parametrize("threads", [0, 1, 4])
def test_no_samples_write_nothing(fn, n_samples, threads):
    Bx = np.full(3, 7, U32)
    assert fn(0, np.array([0, 1], I32), np.array([0], I32), np.array([1], U32), n_samples,
              np.zeros(3, I32), np.zeros(3, I32), Bx, threads) is None
    assert (Bx == 7).all()
    # Nothing is read either: None arrays are accepted then.
    assert fn(0, None, None, None, n_samples, None, None, None, threads) is None


@pytest.mark.parametrize("threads", [0, 1, 3, 64])
def test_only_the_first_n_samples_are_read_and_written(threads):
    Ap, Aj, Ax = one_row([0, 1], [5.0, 6.0], F32)
    Bi, Bj = np.zeros(10, I32), np.array([1] * 4 + [-7] * 6, I32)
    for fn in SUMMING:
        got = sample(fn, Ap, Aj, Ax, Bi, Bj, threads, n_samples=4, fill=-1)
        assert got.tolist() == [6.0] * 4 + [-1.0] * 6


# ---- routing, binding and constant-time checks -------------------------------------

def test_signatures_are_the_cross_product_in_table_order():
    n, s = list(C_NAMES.values()), ["int", "unsigned int", "long long", "unsigned long long"]
    for fn in SUMMING:
        assert list(fn.__signatures__) == ["|".join(k) for k in itertools.product(["int", "long long"], n, s, s)]
    assert list(ck.csr_sample_values_canonical.__signatures__) == [
        "|".join(k) for k in itertools.product(["int", "long long"], ["unsigned int", "unsigned long long"], s, s)]
    v = ck.csr_sample_values["long long|float|int|unsigned long long"]
    Ap, Aj, Ax = one_row([2], [1.5], F32, I64)
    Bx = np.zeros(1, F32)
    v(1, Ap, Aj, Ax, 1, np.zeros(1, I32), np.array([2], U64), Bx, 1)
    assert Bx.tolist() == [1.5]
    assert v.__qualname__ == ("csr_sample_values[const long long[::1],const long long[::1],const float[::1],long long,"
                              "const int[::1],const unsigned long long[::1],float[::1]]")


def _args(itype=I32, vtype=F64, **changes):
    args = dict(n_row=1, Ap=np.array([0, 1], itype), Aj=np.array([0], itype), Ax=np.array([1], vtype), n_samples=1,
                Bi=np.zeros(1, I32), Bj=np.zeros(1, I32), Bx=np.zeros(1, vtype), num_threads=1)
    args.update(changes)
    return list(args.values())



@pytest.mark.parametrize("fn", [ck.csr_sample_values, ck.csr_sample_values_sorted, ck.csr_sample_values_canonical])
@pytest.mark.parametrize("change, exc, message", [
    (dict(Ap=np.array([0, 1], U32)), TypeError, "Function call with ambiguous argument types"),
    (dict(Ap=np.array([0, 1], F64)), TypeError, "Function call with ambiguous argument types"),
    (dict(Bi=np.zeros(1, np.int16)), TypeError, "Function call with ambiguous argument types"),
    (dict(Bj=np.zeros((1, 1), I32)), TypeError, "Function call with ambiguous argument types"),
    (dict(Bi=[0]), TypeError, "Function call with ambiguous argument types"),
    (dict(Aj=np.array([0], I64)), ValueError, "Buffer dtype mismatch, expected 'const int' but got 'long long'"),
    (dict(n_row=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(num_threads=2**32), OverflowError, ""),
    (dict(n_samples=2**31), OverflowError, ""),
    (dict(Bx=readonly([0.0])), ValueError, ""),
    (dict(Bi=np.zeros(4, I32)[::2]), ValueError, "contiguous"),
])
def test_routing_and_binding_errors(fn, change, exc, message):
    vtype = U64 if fn is ck.csr_sample_values_canonical else F64
    if "Bx" in change:
        change = dict(Bx=readonly(np.zeros(1, vtype)))
    with pytest.raises(exc) as info:
        fn(*_args(vtype=vtype, **change))
    assert message in str(info.value)


@pytest.mark.parametrize("fn", [ck.csr_sample_values, ck.csr_sample_values_sorted, ck.csr_sample_values_canonical])
def test_missing_routing_arguments_and_counts(fn):
    name = fn.__name__
    with pytest.raises(TypeError, match=r"^Expected at least 9 arguments, got 3$"):
        fn(1, np.zeros(2, I32), np.zeros(1, I32))
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes exactly 9 positional arguments \(8 given\)$"):
        fn(*_args(vtype=U64)[:8])
    with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'Bk'$"):
        fn(*_args(vtype=U64), Bk=1)
    names = ["n_row", "Ap", "Aj", "Ax", "n_samples", "Bi", "Bj", "Bx", "num_threads"]
    args = _args(I64, U64)
    args[3][:] = 9
    fn(**dict(zip(names, args)))
    assert args[7].tolist() == [9]


@pytest.mark.parametrize("fn", [ck.csr_sample_values, ck.csr_sample_values_sorted, ck.csr_sample_values_canonical])
@pytest.mark.parametrize("change, message", [
    (dict(Bx=np.zeros(0, U64)), "Bx has 0 elements, but 1 are needed"),
    (dict(Bj=np.zeros(0, I32)), "Bj has 0 elements, but 1 are needed"),
    (dict(Ap=np.zeros(1, I32)), "Ap has 1 elements, but 2 are needed"),
    (dict(Ap=np.array([0, 3], I32)), "Aj has 1 elements, but 3 are needed"),
    (dict(Bi=None), "Bi must be an array, not None"),
])
def test_sizes_visible_in_constant_time_are_checked_before_writing(fn, change, message):
    with pytest.raises(ValueError) as info:
        fn(*_args(vtype=U64, **change))
    assert str(info.value) == message


# ---- interrupts -------------------------------------------------------------------

SAMPLING_SETUP = """
import korvel.x86_64_v2.csrkit as ck
rng = np.random.default_rng(0)
n_row, n_col, per_row = 20_000, 4_000, 200
Ap = np.arange(n_row + 1, dtype=np.int32) * per_row
Aj = rng.integers(0, n_col, n_row * per_row, dtype=np.int32)
Ax = np.ones(len(Aj), np.float32)
n = 2_000_000
Bi, Bj = rng.integers(0, n_row, n).astype(np.int32), rng.integers(0, n_col, n).astype(np.int32)
Bx = np.zeros(n, np.float32)
"""


@pytest.mark.parametrize("threads", [1, 3])
def test_interrupt_during_sampling_raises_keyboard_interrupt(threads):
    assert_interrupt_reaches(SAMPLING_SETUP, f"ck.csr_sample_values(n_row, Ap, Aj, Ax, n, Bi, Bj, Bx, {threads})",
                             "korvel.x86_64_v2.csrkit.csr_sample_values")
