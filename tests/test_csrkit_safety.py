"""csrkit refuses caller values that would address outside its arrays: stored
columns, row pointers, selectors, the ranges Bp gives the copies, and the
column tables of column selection. In-place kernels change nothing they
refuse."""
import numpy as np
import pytest

from conftest import load
from refusals import broken, check_case

ck = load("korvel.x86_64_v2.csrkit")

I64, U64 = np.int64, np.uint64
N_ROW, N_COL = 8, 6
# Sorted rows, 14 stored entries; row 2 has one entry, the others two.
AP = np.array([0, 2, 4, 5, 7, 9, 10, 12, 14], I64)
AJ = np.array([0, 3, 1, 5, 2, 0, 4, 1, 2, 5, 3, 4, 0, 1], I64)
AX = np.arange(1, 15, dtype=U64)  # value words
BAD_AP = broken(AP, 3, 100)  # row 2 ends past the entries, row 3 decreases
BAD_AJ = broken(AJ, 9, 6)  # column 6 of a 6-column matrix


def row_pointer(rows, ap=AP):
    lengths = [ap[r + 1] - ap[r] if 0 <= r < len(ap) - 1 else 0 for r in rows]
    return np.concatenate([[0], np.cumsum(lengths)]).astype(I64)


def out(n):
    return np.zeros(n, I64), np.zeros(n, U64)


def _format(fn, ap):
    return lambda t: fn(N_ROW, ap, AJ, t), [ap, AJ]


def _sort(ap):
    aj = np.concatenate([AJ[AP[r]:AP[r + 1]][::-1] for r in range(N_ROW)])  # every row reversed
    ax = AX.copy()
    return lambda t: ck.csr_sort_indices(N_ROW, ap, aj, ax, t), [ap, aj, ax]


def _eliminate(ap):
    ax = np.where(np.arange(14) % 3 == 0, 0.0, 1.0)
    aj = AJ.copy()
    return lambda t: ck.csr_eliminate_zeros(N_ROW, N_COL, ap, aj, ax), [ap, aj, ax]


def _tocsc(ap, aj):
    return lambda t: ck.csr_tocsc(N_ROW, N_COL, ap, aj, AX, np.zeros(N_COL + 1, I64), *out(14), t), [ap, aj, AX]


def _submatrix1(fn, ap):
    return lambda t: fn(N_ROW, N_COL, ap, AJ, 0, N_ROW, 0, N_COL, np.zeros(N_ROW + 1, I64), t), [ap, AJ]


def _submatrix2(fn, ap=AP, aj=AJ, bp=AP):
    def call(t):
        fn(N_ROW, N_COL, ap, aj, AX, 0, N_ROW, 1, N_COL, bp, *out(max(int(bp[-1]), 0)), t)

    return call, [ap, aj, AX, bp]


def _row_index(rows, ap=AP, bp=None):
    rows = np.asarray(rows, I64)
    bp = row_pointer(rows) if bp is None else bp
    return lambda t: ck.csr_row_index(len(rows), rows, ap, AJ, AX, bp, *out(int(bp[-1])), t), [rows, ap, AJ, AX, bp]


def _row_slice(ap):
    bp = row_pointer(range(N_ROW))
    return lambda t: ck.csr_row_slice(0, N_ROW, 1, ap, AJ, AX, bp, *out(14), t), [ap, AJ, AX, bp]


def _column_index1(ap=AP, aj=AJ):
    cols = np.array([1, 4, 1], I64)

    def call(t):
        ck.csr_column_index1(3, cols, N_ROW, N_COL, ap, aj, np.zeros(N_COL, I64), np.zeros(N_ROW + 1, I64), t)

    return call, [cols, ap, aj]


# Column selection of columns [1, 4, 1]: col_offsets counts selections per
# column (running), col_order lists the output columns by column.
COL_OFFSETS = np.array([0, 2, 2, 2, 3, 3], I64)
COL_ORDER = np.array([0, 2, 1], I64)
SELECTED_BP = np.array([0, 0, 2, 2, 3, 5, 5, 6, 8], I64)  # output entries per row


def _column_index2(offsets=COL_OFFSETS, aj=AJ, bp=SELECTED_BP, order=COL_ORDER):
    def call(t):
        ck.csr_column_index2(order, offsets, 14, AP, aj, AX, bp, *out(int(bp[-1])), t)

    return call, [order, offsets, aj, AX, bp]


def _outer_index1(rows=(0, 3, 5), aj=AJ):
    rows, cols = np.array(rows, I64), np.array([1, 4], I64)

    def call(t):
        ck.csr_outer_index1(rows, cols, N_COL, AP, aj, np.zeros(N_COL, I64), np.zeros(len(rows) + 1, I64), t)

    return call, [rows, cols, aj]


def _outer_index2(rows=(1, 3, 6, 7), offsets=COL_OFFSETS, bp=np.array([0, 2, 3, 4, 6], I64), order=COL_ORDER):
    rows = np.array(rows, I64)

    def call(t):
        ck.csr_outer_index2(rows, order, offsets, 0, AP, AJ, AX, bp, *out(int(bp[-1])), t)

    return call, [rows, order, offsets, AJ, AX, bp]


def _sample(fn, bi, dtype=I64, ap=AP, itype=I64):
    bi = np.asarray(bi, dtype)
    bj = np.arange(len(bi), dtype=I64) % N_COL
    ap, aj = ap.astype(itype), AJ.astype(itype)
    ax = AX if fn is ck.csr_sample_values_canonical else AX.astype(np.float64)
    return lambda t: fn(N_ROW, ap, aj, ax, len(bi), bi, bj, np.zeros(len(bi), ax.dtype), t), [ap, aj, ax, bi, bj]


PAST_SHORT_ORDER = r"col_offsets holds (2, 3 at 3|3, 3 at 4): not a range within \[0, 2\]"
SAMPLERS = [ck.csr_sample_values, ck.csr_sample_values_sorted, ck.csr_sample_values_canonical]
ROWS_BAD = [0, 1, 9, 2, 3, 4, 5, 6]

CASES = {
    "csr_has_sorted_indices, pointer past Aj": (lambda: _format(ck.csr_has_sorted_indices, BAD_AP), "Ap holds"),
    "csr_has_canonical_format, pointer past Aj": (lambda: _format(ck.csr_has_canonical_format, BAD_AP), "Ap holds"),
    "csr_sort_indices, broken pointer": (lambda: _sort(BAD_AP), "Ap holds"),
    "csr_sort_indices, pointer below 0": (lambda: _sort(broken(AP, 5, -3)), "Ap holds"),
    "csr_eliminate_zeros, broken pointer": (lambda: _eliminate(broken(AP, 6, 3)), "Ap holds"),
    "csr_eliminate_zeros, pointer past Ax": (lambda: _eliminate(broken(AP, 7, 20)), "Ap holds"),
    "csr_tocsc, column out of range": (lambda: _tocsc(AP, BAD_AJ), r"Aj holds 6, outside \[0, 6\)"),
    "csr_tocsc, broken pointer": (lambda: _tocsc(broken(AP, 4, 2), AJ), "Ap holds"),
    "get_csr_submatrix1, broken pointer": (lambda: _submatrix1(ck.get_csr_submatrix1, BAD_AP), "Ap holds"),
    "get_csr_submatrix1_sorted, broken pointer": (lambda: _submatrix1(ck.get_csr_submatrix1_sorted, BAD_AP),
                                                  "Ap holds"),
    "get_csr_submatrix2, broken pointer": (lambda: _submatrix2(ck.get_csr_submatrix2, ap=broken(AP, 4, 20)),
                                           "Ap holds"),
    # Bp gives every row its full length but one row none: the serial path
    # runs out of room in Bj, a team out of row 3's range.
    "get_csr_submatrix2, Bp too short": (lambda: _submatrix2(ck.get_csr_submatrix2, bp=broken(AP, 8, 9)),
                                         "Bp (gives|holds)"),
    # The sorted variant's search on an unsorted row can keep more entries
    # than the counting pass gave it.
    "get_csr_submatrix2_sorted, unsorted rows": (
        lambda: _submatrix2(ck.get_csr_submatrix2_sorted, aj=AJ[::-1].copy(), bp=np.zeros(N_ROW + 1, I64)),
        "Bp gives"),
    "csr_row_index, row out of range": (lambda: _row_index([0, 3, 9, 1]), r"rows holds 9, outside \[0, 8\)"),
    "csr_row_index, negative row": (lambda: _row_index([0, 3, -1, 1]), r"rows holds -1, outside \[0, 8\)"),
    "csr_row_index, broken pointer": (lambda: _row_index([0, 3, 2, 1], ap=BAD_AP, bp=row_pointer([0, 3, 2, 1])),
                                      "Ap holds"),
    "csr_row_index, Bp under-counts": (lambda: _row_index([0, 3, 2, 1], bp=np.array([0, 1, 2, 3, 4], I64)),
                                       "Bp gives"),
    "csr_row_slice, broken pointer": (lambda: _row_slice(BAD_AP), "Ap holds"),
    "csr_column_index1, column out of range": (lambda: _column_index1(aj=BAD_AJ), r"Aj holds 6, outside \[0, 6\)"),
    "csr_column_index1, broken pointer": (lambda: _column_index1(ap=BAD_AP), "Ap holds"),
    "csr_column_index2, col_offsets past col_order": (
        lambda: _column_index2(offsets=broken(COL_OFFSETS, 4, 7)), "col_offsets holds"),
    # col_order one short: column 4's single selection lies past it, and
    # column 5's empty range ends past it. A single selection's copy is
    # written before its range is refused.
    "csr_column_index2, a single selection past col_order": (
        lambda: _column_index2(order=COL_ORDER[:2]), PAST_SHORT_ORDER),
    "csr_column_index2, column out of range": (lambda: _column_index2(aj=broken(AJ, 3, 9)), r"Aj holds 9"),
    "csr_column_index2, Bp under-counts": (lambda: _column_index2(bp=np.array([0, 0, 1, 1, 1, 2, 3, 4, 5], I64)),
                                           "Bp gives"),
    "csr_outer_index1, row out of range": (lambda: _outer_index1(rows=(0, 8, 5)), r"row_indices holds 8"),
    "csr_outer_index1, column out of range": (lambda: _outer_index1(aj=BAD_AJ), r"Aj holds 6"),
    "csr_outer_index2, row out of range": (lambda: _outer_index2(rows=(1, 3, 8, 7)), r"row_indices holds 8"),
    "csr_outer_index2, col_offsets past col_order": (
        lambda: _outer_index2(offsets=broken(COL_OFFSETS, 4, 70)), "col_offsets holds"),
    "csr_outer_index2, a single selection past col_order": (
        lambda: _outer_index2(order=COL_ORDER[:2]), PAST_SHORT_ORDER),
    "csr_outer_index2, Bp under-counts": (lambda: _outer_index2(bp=np.array([0, 1, 1, 2, 3], I64)), "Bp gives"),
}
# Selectors are read through views that signed and unsigned variants share;
# a -1 still reads as the caller wrote it.
CASES.update({
    "csr_outer_index1, row -1": (lambda: _outer_index1(rows=(0, -1, 5)), r"^row_indices holds -1, outside \[0, 8\)$"),
    "csr_outer_index2, row -1": (lambda: _outer_index2(rows=(1, 3, -1, 7)),
                                 r"^row_indices holds -1, outside \[0, 8\)$"),
})
for fn in SAMPLERS:
    CASES[f"{fn.__name__}, row -1"] = (lambda fn=fn: _sample(fn, [2, -1]), r"^Bi holds -1, outside \[0, 8\)$")
    # With int32 indices a uint32 row reads as int32: its 2**32 - 1 is row -1.
    CASES[f"{fn.__name__}, uint32 row 2**32 - 1"] = (
        lambda fn=fn: _sample(fn, [2, 2**32 - 1], np.uint32, itype=np.int32), r"^Bi holds 4294967295, outside \[0, 8\)$")
    CASES[f"{fn.__name__}, row out of range"] = (lambda fn=fn: _sample(fn, ROWS_BAD), r"Bi holds 9, outside \[0, 8\)")
    CASES[f"{fn.__name__}, pointer past Aj"] = (lambda fn=fn: _sample(fn, [2, 0, 2, 1], ap=BAD_AP), "Ap holds")


@pytest.mark.parametrize("case", CASES)
def test_values_used_as_addresses_are_refused(case):
    check_case(CASES, case)


def test_fixture_tables_are_those_of_a_sound_call():
    """The column tables and pointers the cases start from are accepted."""
    for make in (_column_index2, _outer_index2, lambda: _row_index([0, 3, 2, 1]), lambda: _submatrix2(
            ck.get_csr_submatrix2)):
        call, _ = make()
        for t in (1, 4):
            call(t)


@pytest.mark.parametrize("threads", [1, 4])
def test_a_decreasing_pointer_whose_difference_wraps_reads_nothing(threads):
    """Row 2 goes from 4 down to -2**63 + 2: sorted (nothing to compare), not
    canonical, and no entry of Aj is read for it."""
    ap = np.array([0, 2, 4, -2**63 + 2], I64)
    assert ck.csr_has_sorted_indices(3, ap, AJ[:4], threads) is True
    assert ck.csr_has_canonical_format(3, ap, AJ[:4], threads) is False
