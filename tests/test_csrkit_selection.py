"""csrkit selection: submatrices, row selection and slicing, column selection and
combined row-and-column selection, against SciPy's indexing."""
import os
import traceback

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import INDEX_TYPES, THREAD_COUNTS, assert_interrupt_reaches, load, readonly

ck = load("korvel.x86_64_v2.csrkit")

I32, I64, U32, U64, F32, F64 = np.int32, np.int64, np.uint32, np.uint64, np.float32, np.float64
SELECTORS = (I32, U32, I64, U64)
WORD_OF = {F32: U32, F64: U64}
# (index type, value type): both widths of value word with both index types.
LAYOUTS = [(I32, F32), (I32, F64), (I64, F32), (I64, F64)]
LAYOUT_IDS = ["i32-f32", "i32-f64", "i64-f32", "i64-f64"]
TEAMS = (1, 2, 3, 7, (os.cpu_count() or 4) + 5)


def random_csr(rng, n_row, n_col, itype, vtype, *, sort=False, density=0.3):
    """A CSR matrix whose rows are unsorted, hold duplicate columns and are
    sometimes empty (sorted when `sort`); float values of `vtype`."""
    rows = []
    for r in range(n_row):
        if r % 7 == 3:
            rows.append(np.empty(0, np.int64))
            continue
        k = rng.binomial(n_col, density)
        cols = rng.choice(n_col, size=k, replace=False)
        if k and r % 3 == 0:
            cols = np.concatenate([cols, rng.choice(cols, size=max(1, k // 3))])
        rows.append(np.sort(cols) if sort else rng.permutation(cols))
    Ap = np.zeros(n_row + 1, itype)
    Ap[1:] = np.cumsum([len(c) for c in rows])
    Aj = np.concatenate(rows).astype(itype)
    Ax = (rng.standard_normal(len(Aj)) * 100).astype(vtype)
    return Ap, Aj, Ax


def scipy_of(Ap, Aj, Ax, n_col):
    return sp.csr_array((Ax, Aj.copy(), Ap.copy()), shape=(len(Ap) - 1, n_col))


def words(x):
    return x.view(WORD_OF[x.dtype.type])


def assert_csr(Bp, Bj, Bx, ref):
    """Structure and value words identical to SciPy's result."""
    np.testing.assert_array_equal(Bp, ref.indptr)
    np.testing.assert_array_equal(Bj, ref.indices)
    np.testing.assert_array_equal(Bx, words(np.ascontiguousarray(ref.data)))


def flags_of(Ap, Aj, rows):
    """format_flags of the given rows, from NumPy differences within each row."""
    canonical = sorted_ = True
    for r in rows:
        d = np.diff(Aj[Ap[r]:Ap[r + 1]].astype(np.int64))
        canonical &= bool((d > 0).all())
        sorted_ &= bool((d >= 0).all())
    return canonical, sorted_


def row_pointer(Ap, rows):
    lengths = Ap[np.asarray(rows, np.int64) + 1] - Ap[np.asarray(rows, np.int64)]
    return np.concatenate([[0], np.cumsum(lengths)]).astype(Ap.dtype)


# ---- submatrices ------------------------------------------------------------

EXAMPLE = dict(Ap=[0, 2, 5, 5, 7], Aj=[1, 3, 0, 2, 4, 1, 2])


@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("threads", [0, 1, 2, 5])
def test_submatrix_worked_example(itype, threads):
    Ap, Aj = np.array(EXAMPLE["Ap"], itype), np.array(EXAMPLE["Aj"], itype)
    Ax = np.arange(100, 107, dtype=U64)
    for count in (ck.get_csr_submatrix1, ck.get_csr_submatrix1_check, ck.get_csr_submatrix1_sorted):
        Bp = np.full(5, -9, itype)
        r = count(4, 5, Ap, Aj, 1, 4, 1, 3, Bp, threads)
        assert Bp.tolist() == [0, 1, 1, 3, -9]
        assert r == ((True, True) if count is ck.get_csr_submatrix1_check else None)
    for copy in (ck.get_csr_submatrix2, ck.get_csr_submatrix2_sorted):
        Bj, Bx = np.full(4, -9, itype), np.zeros(4, U64)
        copy(4, 5, Ap, Aj, Ax, 1, 4, 1, 3, np.array([0, 1, 1, 3], itype), Bj, Bx, threads)
        assert Bj.tolist() == [1, 0, 1, -9] and Bx.tolist() == [103, 105, 106, 0]


def submatrix(Ap, Aj, Ax, window, threads, count, copy):
    r0, r1, c0, c1 = window
    m = r1 - r0
    Bp = np.zeros(m + 1, Ap.dtype)
    flags = count(len(Ap) - 1, 0, Ap, Aj, r0, r1, c0, c1, Bp, threads)
    Bj, Bx = np.zeros(Bp[-1], Ap.dtype), np.zeros(Bp[-1], WORD_OF[Ax.dtype.type])
    copy(len(Ap) - 1, 0, Ap, Aj, words(Ax), r0, r1, c0, c1, Bp, Bj, Bx, threads)
    return Bp, Bj, Bx, flags


WINDOWS = [(0, 40, 0, 30), (5, 33, 4, 19), (7, 8, -3, 50), (10, 10, 0, 30), (3, 30, 12, 12), (3, 30, 20, 5),
           (0, 40, -100, 3)]


@pytest.mark.parametrize("itype, vtype", LAYOUTS, ids=LAYOUT_IDS)
def test_submatrix_agrees_with_scipy(rng, itype, vtype):
    n_col = 30
    Ap, Aj, Ax = random_csr(rng, 40, n_col, itype, vtype)
    A = scipy_of(Ap, Aj, Ax, n_col)
    for r0, r1, c0, c1 in WINDOWS:
        ref = A[r0:r1, max(c0, 0):max(min(c1, n_col), max(c0, 0))]
        for threads in TEAMS:
            Bp, Bj, Bx, flags = submatrix(Ap, Aj, Ax, (r0, r1, c0, c1), threads, ck.get_csr_submatrix1_check,
                                          ck.get_csr_submatrix2)
            assert_csr(Bp, Bj + c0 - max(c0, 0), Bx, ref)  # SciPy's columns start at the clipped c0
            assert flags == flags_of(Ap, Aj, range(r0, r1))
            Bp2 = np.zeros_like(Bp)
            ck.get_csr_submatrix1(0, 0, Ap, Aj, r0, r1, c0, c1, Bp2, threads)
            np.testing.assert_array_equal(Bp2, Bp)


@pytest.mark.parametrize("itype, vtype", LAYOUTS, ids=LAYOUT_IDS)
def test_sorted_submatrix_kernels_agree_with_the_scan_on_sorted_rows(rng, itype, vtype):
    Ap, Aj, Ax = random_csr(rng, 40, 30, itype, vtype, sort=True)  # duplicates kept: non-decreasing rows
    for window in WINDOWS:
        for threads in (1, 4):
            scan = submatrix(Ap, Aj, Ax, window, threads, ck.get_csr_submatrix1, ck.get_csr_submatrix2)
            bsearch = submatrix(Ap, Aj, Ax, window, threads, ck.get_csr_submatrix1_sorted,
                                ck.get_csr_submatrix2_sorted)
            for a, b in zip(scan[:3], bsearch[:3]):
                np.testing.assert_array_equal(a, b)


# ---- format flags -----------------------------------------------------------

# Rows of a matrix for the flag table: 0 strictly increasing, 1 a repeated
# column, 2 a decrease (outside the column window [0, 3)), 3 empty, 4 one
# entry, 5 increasing but starting below row 0's last column.
FLAG_MATRIX = dict(Ap=[0, 3, 6, 9, 9, 10, 12], Aj=[0, 1, 2, 1, 1, 2, 5, 9, 4, 7, 0, 1])
FLAG_CASES = [
    ([0], (True, True)),
    ([1], (False, True)),
    ([2], (False, False)),
    ([3, 4], (True, True)),
    ([0, 5], (True, True)),
    ([0, 1, 3], (False, True)),
    ([], (True, True)),
]


@pytest.mark.parametrize("rows, expected", FLAG_CASES)
@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_format_flags_of_every_writer(rows, expected, itype):
    Ap, Aj = np.array(FLAG_MATRIX["Ap"], itype), np.array(FLAG_MATRIX["Aj"], itype)
    Ax = np.arange(len(Aj), dtype=U32)
    for threads in (1, 3):
        sel = np.array(rows, I64)
        Bp = row_pointer(Ap, sel)
        out = np.zeros(Bp[-1], itype), np.zeros(Bp[-1], U32)
        assert ck.csr_row_index_check(len(sel), sel, Ap, Aj, Ax, Bp, *out, threads) == expected
        if rows and rows == list(range(rows[0], rows[-1] + 1)):  # a contiguous run: slice and submatrix
            r0, r1 = rows[0], rows[-1] + 1
            assert ck.csr_row_slice_check(r0, r1, 1, Ap, Aj, Ax, Bp, *out, threads) == expected
            Bp1 = np.zeros(r1 - r0 + 1, itype)
            assert ck.get_csr_submatrix1_check(0, 0, Ap, Aj, r0, r1, 0, 3, Bp1, threads) == expected
    assert ck.csr_row_slice_check(2, 2, 1, Ap, Aj, Ax, np.zeros(1, itype), Ap[:0], Ax[:0], 4) == (True, True)


# ---- row selection ------------------------------------------------------------

def row_index(Ap, Aj, Ax, rows, threads, fn=ck.csr_row_index):
    Bp = row_pointer(Ap, rows.astype(np.int64))
    Bj, Bx = np.full(Bp[-1], -1, Ap.dtype), np.zeros(Bp[-1], WORD_OF[Ax.dtype.type])
    flags = fn(len(rows), rows, Ap, Aj, words(Ax), Bp, Bj, Bx, threads)
    return Bp, Bj, Bx, flags


@pytest.mark.parametrize("itype, vtype", LAYOUTS, ids=LAYOUT_IDS)
@pytest.mark.parametrize("stype", SELECTORS)
def test_row_index_agrees_with_scipy(rng, itype, vtype, stype):
    Ap, Aj, Ax = random_csr(rng, 50, 20, itype, vtype)
    A = scipy_of(Ap, Aj, Ax, 20)
    for rows in (rng.integers(0, 50, 300), np.arange(49, -1, -1), np.array([4, 4, 4, 0]), np.array([], int)):
        rows = rows.astype(stype)
        ref = A[rows.astype(np.int64)]
        for threads in THREAD_COUNTS:
            Bp, Bj, Bx, _ = row_index(Ap, Aj, Ax, rows, threads)
            assert_csr(Bp, Bj, Bx, ref)
            Bp, Bj, Bx, flags = row_index(Ap, Aj, Ax, rows, threads, ck.csr_row_index_check)
            assert_csr(Bp, Bj, Bx, ref)
            assert flags == flags_of(Ap, Aj, rows.astype(np.int64))


def test_row_index_serial_path_packs_rows_whatever_bp_holds():
    Ap, Aj = np.array([0, 2, 3], I32), np.array([5, 6, 7], I32)
    Ax = np.array([50, 60, 70], U32)
    Bp = np.full(4, -3, I32)
    Bj, Bx = np.zeros(5, I32), np.zeros(5, U32)
    ck.csr_row_index(3, np.array([1, 0, 1], I32), Ap, Aj, Ax, Bp, Bj, Bx, 1)
    assert Bj.tolist() == [7, 5, 6, 7, 0] and Bx.tolist() == [70, 50, 60, 70, 0] and (Bp == -3).all()


# (selector type, index type, selector value, row reached)
SELECTOR_CONVERSIONS = [
    (I32, I32, 2, 2),
    (U32, I32, 2, 2),
    (I64, I32, 2**32 + 1, 1),        # int32 indices: the low 32 bits
    (U64, I32, 2**33 + 3, 3),
    (I32, I64, 3, 3),                 # int64 indices: the selector's own value
    (U32, I64, 2, 2),
    (I64, I64, 1, 1),
    (U64, I64, 0, 0),
]


@pytest.mark.parametrize("stype, itype, value, row", SELECTOR_CONVERSIONS)
def test_selector_conversions(stype, itype, value, row):
    Ap, Aj = np.array([0, 1, 3, 4, 6], itype), np.array([10, 11, 12, 13, 14, 15], itype)
    Ax = np.arange(6, dtype=U32)
    expected_cols = Aj[Ap[row]:Ap[row + 1]].tolist()
    for threads in (1, 2):
        rows = np.array([value, value], stype)
        Bp = np.array([0, len(expected_cols), 2 * len(expected_cols)], itype)
        Bj, Bx = np.zeros(Bp[-1], itype), np.zeros(Bp[-1], U32)
        ck.csr_row_index(2, rows, Ap, Aj, Ax, Bp, Bj, Bx, threads)
        assert Bj.tolist() == expected_cols * 2


# ---- row slicing ----------------------------------------------------------------

SLICES = [(0, 40, 1), (0, 40, 3), (3, 37, 5), (39, 0, -2), (39, -1, -1), (5, 6, 1), (0, 3, 10), (4, 4, 1),
          (3, 1, 1), (1, 3, -1), (30, 2, -7)]


@pytest.mark.parametrize("itype, vtype", LAYOUTS, ids=LAYOUT_IDS)
def test_row_slice_agrees_with_scipy(rng, itype, vtype):
    Ap, Aj, Ax = random_csr(rng, 40, 25, itype, vtype)
    A = scipy_of(Ap, Aj, Ax, 25)
    for start, stop, step in SLICES:
        rows = np.arange(start, stop, step)
        ref = A[rows]
        Bp = row_pointer(Ap, rows)
        for threads in THREAD_COUNTS:
            for fn in (ck.csr_row_slice, ck.csr_row_slice_check):
                Bj, Bx = np.zeros(Bp[-1], itype), np.zeros(Bp[-1], WORD_OF[vtype])
                flags = fn(start, stop, step, Ap, Aj, words(Ax), Bp, Bj, Bx, threads)
                assert_csr(Bp, Bj, Bx, ref)
                assert flags == (flags_of(Ap, Aj, rows) if fn is ck.csr_row_slice_check else None)


def test_row_slice_zero_step():
    Ap, Aj, Ax = np.array([0, 1], I32), np.array([0], I32), np.array([9], U32)
    Bj, Bx = np.full(1, -1, I32), np.zeros(1, U32)
    with pytest.raises(ValueError, match="range\\(\\) arg 3 must not be zero"):
        ck.csr_row_slice(0, 1, 0, Ap, Aj, Ax, np.zeros(2, I32), Bj, Bx, 4)
    assert ck.csr_row_slice_check(0, 1, 0, Ap, Aj, Ax, np.zeros(2, I32), Bj, Bx, 4) == (True, True)
    assert Bj[0] == -1


@pytest.mark.parametrize("start, stop, step, row", [
    (-1, 3, 1, -1), (2, -3, -2, -2), (0, 6, 1, 5), (1, 12, 5, 11), (9, 0, -4, 9), (7, 8, 1, 7)])
@pytest.mark.parametrize("fn", [ck.csr_row_slice, ck.csr_row_slice_check])
@pytest.mark.parametrize("threads", [1, 4])
def test_row_slice_beyond_the_rows_is_refused_before_writing(start, stop, step, row, fn, threads):
    # Ap holds 5 rows: a slice that reaches row -1 or row 5 and beyond would
    # read outside Ap.
    Ap = np.array([0, 1, 2, 3, 4, 5], I64)
    Aj, Ax = np.arange(5, dtype=I64), np.arange(5, dtype=U64)
    m = len(range(start, stop, step))
    Bp = np.arange(m + 1, dtype=I64)
    Bj, Bx = np.full(m, -7, I64), np.full(m, 7, U64)
    with pytest.raises(ValueError, match=f"^the slice reaches row {row}, outside the 5 rows of Ap$"):
        fn(start, stop, step, Ap, Aj, Ax, Bp, Bj, Bx, threads)
    assert (Bj == -7).all() and (Bx == 7).all()


# ---- column selection -----------------------------------------------------------

def column_index(Ap, Aj, Ax, cols, n_col, threads, col_offsets=None):
    n_row = len(Ap) - 1
    col_offsets = np.full(n_col, -5, Ap.dtype) if col_offsets is None else col_offsets
    Bp = np.full(n_row + 1, -5, Ap.dtype)
    ck.csr_column_index1(len(cols), cols, n_row, n_col, Ap, Aj, col_offsets, Bp, threads)
    col_order = np.argsort(cols.astype(np.int64)).astype(I64)
    Bj, Bx = np.full(Bp[-1], -1, Ap.dtype), np.zeros(Bp[-1], WORD_OF[Ax.dtype.type])
    ck.csr_column_index2(col_order, col_offsets, Ap[-1], Ap, Aj, words(Ax), Bp, Bj, Bx, threads)
    return Bp, Bj, Bx, col_offsets


@pytest.mark.parametrize("itype, vtype", LAYOUTS, ids=LAYOUT_IDS)
@pytest.mark.parametrize("stype", SELECTORS)
def test_column_index_agrees_with_scipy(rng, itype, vtype, stype):
    n_col = 25
    Ap, Aj, Ax = random_csr(rng, 40, n_col, itype, vtype)
    A = scipy_of(Ap, Aj, Ax, n_col)
    for cols in (rng.integers(0, n_col, 60), np.arange(n_col - 1, -1, -1), np.array([2, 2, 2, 7]),
                 np.arange(n_col)):
        cols = cols.astype(stype)
        ref = A[:, cols.astype(np.int64)]
        counts = np.cumsum(np.bincount(cols.astype(np.int64), minlength=n_col))
        for threads in THREAD_COUNTS:
            Bp, Bj, Bx, col_offsets = column_index(Ap, Aj, Ax, cols, n_col, threads)
            assert_csr(Bp, Bj, Bx, ref)
            np.testing.assert_array_equal(col_offsets, counts)


def test_column_index_examples():
    # Row 0 stores columns 1 and 3 in that order, row 1 only column 2.
    Ap, Aj, Ax = np.array([0, 2, 3], I32), np.array([1, 3, 2], I32), np.array([1.0, 3.0, 2.0], F32)
    Bp, Bj, Bx, _ = column_index(Ap, Aj, Ax, np.array([3, 1], I32), 4, 1)
    assert Bp.tolist() == [0, 2, 2] and Bj.tolist() == [1, 0] and Bx.view(F32).tolist() == [1.0, 3.0]
    Bp, Bj, Bx, _ = column_index(Ap, Aj, Ax, np.array([2, 2], I32), 4, 1)
    assert Bp.tolist() == [0, 0, 2] and Bj.tolist() == [0, 1] and Bx.view(F32).tolist() == [2.0, 2.0]
    Bp, Bj, Bx, col_offsets = column_index(Ap, Aj, Ax, np.array([], I32), 4, 2)
    assert Bp.tolist() == [0, 0, 0] and col_offsets.tolist() == [0, 0, 0, 0] and len(Bj) == 0
    # No rows: Bp is [0] and col_offsets still counts the selection.
    Bp, _, _, col_offsets = column_index(Ap[:1], Aj[:0], Ax[:0], np.array([3, 0, 3], I32), 4, 3)
    assert Bp.tolist() == [0] and col_offsets.tolist() == [1, 1, 1, 3]


def test_a_longer_col_offsets_is_cleared_whole_only_by_the_serial_path():
    Ap, Aj, Ax = np.array([0, 1, 2, 3], I64), np.array([0, 1, 0], I64), np.ones(3, F64)
    for threads, tail in ((1, 0), (3, -5)):
        col_offsets = np.full(4, -5, I64)
        Bp, Bj, _, _ = column_index(Ap, Aj, Ax, np.array([1, 0], I64), 2, threads, col_offsets)
        assert col_offsets.tolist() == [1, 2, tail, tail] and Bp.tolist() == [0, 1, 2, 3]


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("stype, value", [(I32, -1), (U32, 4), (I64, 2**32 + 4), (U64, 9)])
def test_selected_column_beyond_col_offsets_is_refused(threads, stype, value):
    Ap, Aj = np.array([0, 1, 2, 3], I32), np.array([0, 1, 0], I32)
    col_offsets, Bp = np.zeros(4, I32), np.full(4, -5, I32)
    # Only the low 32 bits select; the message shows the value as written.
    with pytest.raises(ValueError, match=f"^col_idxs\\[1\\] = {value} is beyond the 4 entries of col_offsets$"):
        ck.csr_column_index1(2, np.array([1, value], stype), 3, 4, Ap, Aj, col_offsets, Bp, threads)
    assert (Bp == -5).all()
    with pytest.raises(ValueError, match=f"^col_indices\\[0\\] = {value} is beyond the 4 entries of col_offsets$"):
        ck.csr_outer_index1(np.array([0, 1], I32), np.array([value], stype), 4, Ap, Aj, col_offsets, Bp, threads)
    assert (Bp == -5).all()


# ---- combined selection ---------------------------------------------------------

def outer_index(Ap, Aj, Ax, rows, cols, n_col, threads):
    col_offsets = np.full(n_col, -5, Ap.dtype)
    Bp = np.full(len(rows) + 1, -5, Ap.dtype)
    ck.csr_outer_index1(rows, cols, n_col, Ap, Aj, col_offsets, Bp, threads)
    col_order = np.argsort(cols.astype(np.int64)).astype(I64)
    Bj, Bx = np.full(Bp[-1], -1, Ap.dtype), np.zeros(Bp[-1], WORD_OF[Ax.dtype.type])
    ck.csr_outer_index2(rows, col_order, col_offsets, 12345, Ap, Aj, words(Ax), Bp, Bj, Bx, threads)
    return Bp, Bj, Bx, col_offsets


@pytest.mark.parametrize("itype, vtype", LAYOUTS, ids=LAYOUT_IDS)
@pytest.mark.parametrize("rtype, ctype", [(I32, U64), (U32, I32), (I64, U32), (U64, I64)])
def test_outer_index_agrees_with_scipy(rng, itype, vtype, rtype, ctype):
    n_col = 25
    Ap, Aj, Ax = random_csr(rng, 40, n_col, itype, vtype)
    A = scipy_of(Ap, Aj, Ax, n_col)
    cases = [(rng.integers(0, 40, 70), rng.integers(0, n_col, 30)), (np.arange(39, -1, -1), np.array([3, 3, 1])),
             (np.array([5, 5]), np.arange(n_col)), (np.array([], int), np.array([1, 2])),
             (np.array([2, 9]), np.array([], int))]
    for rows, cols in cases:
        rows, cols = rows.astype(rtype), cols.astype(ctype)
        ref = A[rows.astype(np.int64)][:, cols.astype(np.int64)]
        counts = np.cumsum(np.bincount(cols.astype(np.int64), minlength=n_col))
        for threads in THREAD_COUNTS:
            Bp, Bj, Bx, col_offsets = outer_index(Ap, Aj, Ax, rows, cols, n_col, threads)
            assert_csr(Bp, Bj, Bx, ref)
            np.testing.assert_array_equal(col_offsets, counts)


# ---- binding, routing and constant-time checks ------------------------------------

def _sub2(itype=I32, vtype=U32, **changes):
    args = dict(n_row=1, n_col=1, Ap=np.array([0, 1], itype), Aj=np.array([0], itype), Ax=np.array([5], vtype),
                ir0=0, ir1=1, ic0=0, ic1=1, Bp=np.array([0, 1], itype), Bj=np.zeros(1, itype),
                Bx=np.zeros(1, vtype), num_threads=1)
    args.update(changes)
    return list(args.values())



A1 = (np.array([0, 1], I32), np.array([0], I32))
ROUTING_ERRORS = [
    (lambda: ck.get_csr_submatrix1(1, 1, np.array([0, 1], U32), A1[1], 0, 1, 0, 1, np.zeros(2, I32), 1),
     TypeError, "No matching signature found"),
    (lambda: ck.get_csr_submatrix1_sorted(1, 1), TypeError, "Expected at least 10 arguments, got 2"),
    (lambda: ck.get_csr_submatrix1_check(1, 1, *A1, 0, 1, 0, 1, np.zeros(2, I64), 1),
     ValueError, "Buffer dtype mismatch, expected 'int' but got 'long long'"),
    (lambda: ck.get_csr_submatrix1(1, 1, *A1, 0, 2**31, 0, 1, np.zeros(2, I32), 1), OverflowError, ""),
    (lambda: ck.get_csr_submatrix1(-1, 1, *A1, 0, 1, 0, 1, np.zeros(2, I32), 1),
     OverflowError, "can't convert negative value to unsigned int"),
    (lambda: ck.get_csr_submatrix2(*_sub2(Ax=np.array([5.0]))), TypeError, "Function call with ambiguous argument types"),
    (lambda: ck.get_csr_submatrix2(*_sub2(Ap=np.array([0, 1], U32))), TypeError,
     "Function call with ambiguous argument types"),
    (lambda: ck.get_csr_submatrix2(*_sub2(Bp=readonly([0, 1]))), ValueError, ""),
    (lambda: ck.get_csr_submatrix2(*_sub2()[:12]), TypeError,
     "get_csr_submatrix2() takes exactly 13 positional arguments (12 given)"),
    (lambda: ck.csr_row_index(1, np.array([0], np.int16), *A1, np.zeros(1, U32), np.zeros(2, I32),
                              np.zeros(1, I32), np.zeros(1, U32), 1), TypeError,
     "Function call with ambiguous argument types"),
    (lambda: ck.csr_row_index(1, [0]), TypeError, "Expected at least 9 arguments, got 2"),
    (lambda: ck.csr_row_slice_check(0, 1, 1, *A1, np.zeros(1, U64), np.zeros(2, I32), np.zeros(1, I32),
                                    np.zeros(1, U32), 1), ValueError,
     "Buffer dtype mismatch, expected 'unsigned long long' but got 'unsigned int'"),
    (lambda: ck.csr_row_slice(0, 2**31, 1, *A1, np.zeros(1, U32), np.zeros(2, I32), np.zeros(1, I32),
                              np.zeros(1, U32), 1), OverflowError, ""),
    (lambda: ck.csr_column_index1(1, np.zeros(1, F32), 1, 1, *A1, np.zeros(1, I32), np.zeros(2, I32), 1),
     TypeError, "Function call with ambiguous argument types"),
    (lambda: ck.csr_column_index2(np.zeros(1, I32), np.zeros(1, I32), 1, *A1, np.zeros(1, U32), np.zeros(2, I32),
                                  np.zeros(1, I32), np.zeros(1, U32), 1), ValueError,
     "Buffer dtype mismatch, expected 'const long long' but got 'int'"),
    (lambda: ck.csr_outer_index1(np.zeros(1, I32), np.zeros(1, I32)), TypeError,
     "Expected at least 8 arguments, got 2"),
    (lambda: ck.csr_outer_index2(np.zeros(1, I32), np.zeros(1, I64), np.zeros(1, I32), 2**31, *A1,
                                 np.zeros(1, U32), np.zeros(2, I32), np.zeros(1, I32), np.zeros(1, U32), 1),
     OverflowError, ""),
    (lambda: ck.csr_outer_index2(np.zeros(1, I32), np.zeros(1, I64), np.zeros(1, I32), 0, *A1, np.zeros(1, U32),
                                 readonly(np.zeros(2, I32)), np.zeros(1, I32), np.zeros(1, U32), 1), ValueError, ""),
    (lambda: ck.csr_outer_index2(np.zeros(1, I32), np.zeros(1, I64), np.zeros(1, I32), 0, *A1, np.zeros(1, U32),
                                 np.zeros(2, I32), np.zeros(1, I32), np.zeros(1, U32), 1, bogus=2), TypeError,
     "unexpected keyword argument 'bogus'"),
]


@pytest.mark.parametrize("call, exc, message", ROUTING_ERRORS)
def test_routing_and_binding_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert message in str(info.value)


def test_keywords_route_like_positions_and_errors_name_the_function():
    names = ["n_row", "n_col", "Ap", "Aj", "Ax", "ir0", "ir1", "ic0", "ic1", "Bp", "Bj", "Bx", "num_threads"]
    args = _sub2(I64, U64)
    ck.get_csr_submatrix2(**dict(zip(names, args)))
    assert args[11].tolist() == [5]
    with pytest.raises(ValueError) as info:
        ck.get_csr_submatrix2(*_sub2(Bj=np.zeros(1, I64)))
    names = [f.f_code.co_name for f, _ in traceback.walk_tb(info.value.__traceback__)]
    assert "korvel.x86_64_v2.csrkit.get_csr_submatrix2" in names
    v = ck.csr_outer_index1["unsigned int|long long|int"]
    assert v.__signatures__ is None and "unsigned int" in v.__qualname__


@pytest.mark.parametrize("call, message", [
    (lambda: ck.get_csr_submatrix1(0, 0, *A1, 1, 0, 0, 1, np.zeros(9, I32), 1),
     "ir0 = 1 and ir1 = 0 do not select rows of Ap (2 entries)"),
    (lambda: ck.get_csr_submatrix1_check(0, 0, *A1, 0, 2, 0, 1, np.zeros(9, I32), 4),
     "ir0 = 0 and ir1 = 2 do not select rows of Ap (2 entries)"),
    (lambda: ck.get_csr_submatrix2(*_sub2(ir0=-1, ir1=1)), "ir0 = -1 and ir1 = 1 do not select rows of Ap (2 entries)"),
    (lambda: ck.get_csr_submatrix1(0, 0, *A1, 0, 1, 0, 1, np.zeros(1, I32), 1), "Bp has 1 elements, but 2 are needed"),
    (lambda: ck.get_csr_submatrix2(*_sub2(Bx=np.zeros(0, U32))), "Bx has 0 elements, but 1 are needed"),
    (lambda: ck.get_csr_submatrix2(*_sub2(Aj=None)), "Aj must be an array, not None"),
    (lambda: ck.csr_row_index(2, np.zeros(1, I32), *A1, np.zeros(1, U32), np.zeros(3, I32), np.zeros(2, I32),
                              np.zeros(2, U32), 2), "rows has 1 elements, but 2 are needed"),
    (lambda: ck.csr_row_index(1, np.zeros(1, I32), *A1, np.zeros(1, U32), np.array([0, 1], I32), np.zeros(0, I32),
                              np.zeros(1, U32), 1), "Bj has 0 elements, but 1 are needed"),
    (lambda: ck.csr_row_slice(0, 1, 1, *A1, np.zeros(1, U32), None, np.zeros(1, I32), np.zeros(1, U32), 2),
     "Bp must be an array, not None"),
    (lambda: ck.csr_column_index1(2, np.zeros(2, I32), 1, 3, *A1, np.zeros(2, I32), np.zeros(2, I32), 1),
     "col_offsets has 2 elements, but 3 are needed"),
    (lambda: ck.csr_column_index2(np.zeros(1, I64), np.zeros(1, I32), 1, np.zeros(0, I32), A1[1],
                                  np.zeros(1, U32), np.zeros(1, I32), np.zeros(1, I32), np.zeros(1, U32), 1),
     "Ap has 0 elements, but 1 are needed"),
    (lambda: ck.csr_column_index2(np.zeros(1, I64), np.zeros(1, I32), 3, *A1, np.zeros(1, U32), np.zeros(2, I32),
                                  np.zeros(1, I32), np.zeros(1, U32), 1), "Aj has 1 elements, but 3 are needed"),
    (lambda: ck.csr_outer_index1(np.zeros(3, I32), np.zeros(1, I32), 1, *A1, np.zeros(1, I32), np.zeros(3, I32), 1),
     "Bp has 3 elements, but 4 are needed"),
    (lambda: ck.csr_outer_index2(np.zeros(1, I32), np.zeros(1, I64), np.zeros(1, I32), 0, *A1, np.zeros(1, U32),
                                 np.array([0, 2], I32), np.zeros(2, I32), np.zeros(1, U32), 1),
     "Bx has 1 elements, but 2 are needed"),
])
def test_sizes_visible_in_constant_time_are_checked_before_writing(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


# ---- interrupts -------------------------------------------------------------------

SELECTION_SETUP = """
import korvel.x86_64_v2.csrkit as ck
n_row, per_row = 2_000_000, 4
Ap = np.arange(n_row + 1, dtype=np.int64) * per_row
Aj = np.tile(np.arange(per_row, dtype=np.int64), n_row)
Ax = np.zeros(len(Aj), np.uint64)
rows = np.random.default_rng(0).integers(0, n_row, n_row).astype(np.int64)
Bp = np.arange(n_row + 1, dtype=np.int64) * per_row
Bj, Bx = np.zeros(len(Aj), np.int64), np.zeros(len(Aj), np.uint64)
"""


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("call", [
    "csr_row_index(n_row, rows, Ap, Aj, Ax, Bp, Bj, Bx, THREADS)",
    "get_csr_submatrix2(0, 0, Ap, Aj, Ax, 0, n_row, 1, 3, Bp, Bj, Bx, THREADS)",
])
def test_interrupt_raises_keyboard_interrupt(call, threads):
    name = call[:call.index("(")]
    assert_interrupt_reaches(SELECTION_SETUP, "ck." + call.replace("THREADS", str(threads)),
                             f"korvel.x86_64_v2.csrkit.{name}")
