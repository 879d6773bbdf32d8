"""csrkit's selection and sampling kernels against SciPy indexing.

Each selection runs as the Python layer drives it: the counting kernel (or,
for rows and slices, the row pointer from the selected rows' lengths), the
allocation of the result, then the copying kernel; SciPy's time is that of the
indexing expression. Sampling reads 10^7 random (row, column) pairs.

The default matrix has 10^5 rows x 3x10^4 columns and 5x10^7 stored entries
(int32 indices, float32 values, 400 MB), so that it and a few results fit
comfortably on a shared machine; --rows/--nnz/--samples change it.
"""
import argparse

import numpy as np
import scipy.sparse as sp

from common import ALL_THREADS, best_of, parse_args, report
from korvel.x86_64_v2 import csrkit as ck

THREADS = (1, ALL_THREADS)


def make_matrix(rng, n_row, n_col, nnz):
    """Canonical CSR matrix and a copy with every row shuffled."""
    per_row = nnz // n_row
    cols = np.sort(rng.integers(0, n_col, (n_row, per_row), dtype=np.int32), axis=1)
    keep = np.ones_like(cols, bool)
    keep[:, 1:] = cols[:, 1:] != cols[:, :-1]
    counts = keep.sum(axis=1)
    Ap = np.zeros(n_row + 1, np.int32)
    np.cumsum(counts, out=Ap[1:])
    Aj = cols[keep]
    Ax = rng.random(len(Aj), dtype=np.float32) + 1
    A = sp.csr_matrix((Ax, Aj, Ap), shape=(n_row, n_col))
    A.has_canonical_format = True
    order = np.lexsort((rng.random(A.nnz), np.repeat(np.arange(n_row), counts)))
    U = sp.csr_matrix((Ax[order], Aj[order], Ap), shape=(n_row, n_col))
    return A, U


def row_pointer(Ap, rows):
    Bp = np.empty(len(rows) + 1, Ap.dtype)
    Bp[0] = 0
    np.cumsum(Ap[rows + 1] - Ap[rows], out=Bp[1:])
    return Bp


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--cols", type=int, default=30_000)
    ap.add_argument("--nnz", type=int, default=50_000_000)
    ap.add_argument("--samples", type=int, default=10_000_000)
    args = parse_args(ap)
    if args.quick:
        args.rows, args.nnz, args.samples = 10_000, 2_000_000, 1_000_000
    rng = np.random.default_rng(0)
    A, U = make_matrix(rng, args.rows, args.cols, args.nnz)
    n_row, n_col = A.shape
    Ap, Aj, Ax = A.indptr, A.indices, A.data
    W = Ax.view(np.uint32)
    print(f"matrix: {n_row} rows x {n_col} columns, {A.nnz} stored entries, int32 indices, float32 values, "
          f"{ALL_THREADS} threads available")

    # A[r0:r1, c0:c1]
    r0, r1, c0, c1 = n_row // 10, n_row - n_row // 10, n_col // 4, 3 * n_col // 4

    def submatrix(n, count=ck.get_csr_submatrix1, copy=ck.get_csr_submatrix2):
        Bp = np.empty(r1 - r0 + 1, np.int32)
        count(n_row, n_col, Ap, Aj, r0, r1, c0, c1, Bp, n)
        Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.uint32)
        copy(n_row, n_col, Ap, Aj, W, r0, r1, c0, c1, Bp, Bj, Bx, n)
    report("A[r0:r1, c0:c1] (get_csr_submatrix1 + 2)", {n: best_of(lambda n=n: submatrix(n)) for n in THREADS},
           {"scipy": best_of(lambda: A[r0:r1, c0:c1])})
    report("A[r0:r1, c0:c1] on sorted rows (the _sorted kernels)",
           {n: best_of(lambda n=n: submatrix(n, ck.get_csr_submatrix1_sorted, ck.get_csr_submatrix2_sorted))
            for n in THREADS}, {"scipy": best_of(lambda: A[r0:r1, c0:c1])})

    # A[rows]
    rows = rng.integers(0, n_row, n_row).astype(np.int64)

    def row_index(n):
        Bp = row_pointer(Ap, rows)
        Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.uint32)
        ck.csr_row_index(len(rows), rows, Ap, Aj, W, Bp, Bj, Bx, n)
    report("A[rows], rows random with repeats (csr_row_index)", {n: best_of(lambda n=n: row_index(n)) for n in THREADS},
           {"scipy": best_of(lambda: A[rows])})

    # A[start:stop:step]
    start, stop, step = 1, n_row, 2

    def row_slice(n):
        Bp = row_pointer(Ap, np.arange(start, stop, step))
        Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.uint32)
        ck.csr_row_slice(start, stop, step, Ap, Aj, W, Bp, Bj, Bx, n)
    report("A[1::2] (csr_row_slice)", {n: best_of(lambda n=n: row_slice(n)) for n in THREADS},
           {"scipy": best_of(lambda: A[start:stop:step])})

    # A[:, cols]
    cols = rng.permutation(n_col)[: n_col // 2].astype(np.int32)

    def column_index(n):
        col_offsets, Bp = np.empty(n_col, np.int32), np.empty(n_row + 1, np.int32)
        ck.csr_column_index1(len(cols), cols, n_row, n_col, Ap, Aj, col_offsets, Bp, n)
        col_order = np.argsort(cols).astype(np.int64)
        Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.uint32)
        ck.csr_column_index2(col_order, col_offsets, Ap[-1], Ap, Aj, W, Bp, Bj, Bx, n)
    report("A[:, cols], half the columns shuffled (csr_column_index1 + 2)",
           {n: best_of(lambda n=n: column_index(n)) for n in THREADS}, {"scipy": best_of(lambda: A[:, cols])})

    # A[rows][:, cols]
    sub_rows = rng.integers(0, n_row, n_row // 2).astype(np.int64)

    def outer_index(n):
        col_offsets, Bp = np.empty(n_col, np.int32), np.empty(len(sub_rows) + 1, np.int32)
        ck.csr_outer_index1(sub_rows, cols, n_col, Ap, Aj, col_offsets, Bp, n)
        col_order = np.argsort(cols).astype(np.int64)
        Bj, Bx = np.empty(Bp[-1], np.int32), np.empty(Bp[-1], np.uint32)
        ck.csr_outer_index2(sub_rows, col_order, col_offsets, Ap[-1], Ap, Aj, W, Bp, Bj, Bx, n)
    report("A[rows][:, cols] (csr_outer_index1 + 2)", {n: best_of(lambda n=n: outer_index(n)) for n in THREADS},
           {"scipy": best_of(lambda: A[sub_rows][:, cols])})

    # A[Bi, Bj]
    Bi = rng.integers(0, n_row, args.samples).astype(np.int64)
    Bj = rng.integers(0, n_col, args.samples).astype(np.int64)
    out = np.empty(args.samples, np.float32)

    def sample(fn, M, n):
        fn(n_row, M.indptr, M.indices, M.data.view(np.uint32) if fn is ck.csr_sample_values_canonical else M.data,
           len(Bi), Bi, Bj, out.view(np.uint32) if fn is ck.csr_sample_values_canonical else out, n)
    peer_sorted = best_of(lambda: A[Bi, Bj], repeat=2)
    peer_unsorted = best_of(lambda: U[Bi, Bj], repeat=2)
    report(f"A[Bi, Bj], {args.samples} pairs, shuffled rows (csr_sample_values)",
           {n: best_of(lambda n=n: sample(ck.csr_sample_values, U, n), repeat=2) for n in THREADS},
           {"scipy": peer_unsorted})
    for fn in (ck.csr_sample_values_sorted, ck.csr_sample_values_canonical):
        report(f"A[Bi, Bj], {args.samples} pairs, canonical rows ({fn.__name__})",
               {n: best_of(lambda n=n, fn=fn: sample(fn, A, n), repeat=2) for n in THREADS},
               {"scipy": peer_sorted})


if __name__ == "__main__":
    main()
