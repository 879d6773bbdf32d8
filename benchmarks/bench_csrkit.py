"""csrkit's format and conversion kernels against SciPy (and NumPy for cast).

The default matrix has 10^5 rows x 3x10^4 columns and 2x10^7 stored entries
(int32 indices, float32 values), a tenth of a full-size count matrix, so that
it fits comfortably on a shared machine; --rows/--nnz change it.
"""
import argparse
import time

import numpy as np
import scipy.sparse as sp
from scipy.sparse import _sparsetools as sptools

from common import ALL_THREADS, best_of, parse_args, report
from korvel.x86_64_v2 import csrkit as ck

THREADS = (1, ALL_THREADS)


def best_of_fresh(setup, fn, repeat=3):
    """Best time of fn(state) where every call gets a fresh state from setup()."""
    best = float("inf")
    for _ in range(repeat):
        state = setup()
        t0 = time.perf_counter()
        fn(state)
        best = min(best, time.perf_counter() - t0)
    return best


def make_matrix(rng, n_row, n_col, nnz):
    """Canonical CSR matrix and a copy with every row shuffled."""
    rows = np.sort(rng.integers(0, n_row, nnz))
    cols = rng.integers(0, n_col, nnz).astype(np.int32)
    A = sp.csr_matrix((rng.random(nnz, dtype=np.float32) + 1, (rows, cols)), shape=(n_row, n_col))
    A.sum_duplicates()
    A.sort_indices()
    order = np.lexsort((rng.random(A.nnz), np.repeat(np.arange(n_row), np.diff(A.indptr))))
    shuffled = sp.csr_matrix((A.data[order], A.indices[order], A.indptr.copy()), shape=A.shape)
    return A, shuffled


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--cols", type=int, default=30_000)
    ap.add_argument("--nnz", type=int, default=20_000_000)
    args = parse_args(ap)
    if args.quick:
        args.rows, args.nnz = 10_000, 1_000_000
    rng = np.random.default_rng(0)
    A, U = make_matrix(rng, args.rows, args.cols, args.nnz)
    n_row, n_col, nnz = A.shape[0], A.shape[1], A.nnz
    print(f"matrix: {n_row} rows x {n_col} columns, {nnz} stored entries, int32 indices, float32 values, "
          f"{ALL_THREADS} threads available")
    Ap, Aj, Ax = A.indptr, A.indices, A.data
    words = Ax.view(np.uint32)

    # Reference bandwidth: NumPy copying the matrix's index and value arrays.
    src = np.concatenate([Aj.view(np.uint32), words])
    dst = np.empty_like(src)
    t = best_of(lambda: np.copyto(dst, src))
    print(f"numpy copy of indices + values: {t * 1e3:.2f} ms, {2 * src.nbytes / t / 1e9:.2f} GB/s (read + write)")

    # csr_tocsc (our time includes allocating the outputs, as tocsc's does).
    def ours_tocsc(n):
        Bp, Bi, Bx = np.empty(n_col + 1, np.int32), np.empty(nnz, np.int32), np.empty(nnz, np.uint32)
        ck.csr_tocsc(n_row, n_col, Ap, Aj, words, Bp, Bi, Bx, n)
    moved = 2 * (Aj.nbytes + Ax.nbytes) + Ap.nbytes + 4 * (n_col + 1)
    report("csr_tocsc vs scipy tocsc()", {n: best_of(lambda n=n: ours_tocsc(n)) for n in THREADS},
           {"scipy csr_matrix.tocsc": best_of(A.tocsc)}, moved)

    # csr_sort_indices on shuffled rows (in place: a fresh copy per call).
    def fresh_unsorted():
        return U.indices.copy(), U.data.copy()
    ours = {n: best_of_fresh(fresh_unsorted, lambda s, n=n: ck.csr_sort_indices(
        n_row, Ap, s[0], s[1].view(np.uint32), n)) for n in THREADS}
    peer = best_of_fresh(lambda: sp.csr_matrix((U.data.copy(), U.indices.copy(), Ap), shape=A.shape),
                         lambda M: M.sort_indices())
    report("csr_sort_indices vs scipy sort_indices()", ours, {"scipy csr_matrix.sort_indices": peer},
           2 * (Aj.nbytes + Ax.nbytes))

    # Format tests on a canonical matrix, which they read in full.
    for name in ("csr_has_canonical_format", "csr_has_sorted_indices"):
        fn = getattr(ck, name)
        ours = {n: best_of(lambda n=n: fn(n_row, Ap, Aj, n)) for n in THREADS}
        peer = best_of(lambda: getattr(sptools, name)(n_row, Ap, Aj))
        report(f"{name} vs scipy (what has_* computes)", ours, {f"scipy {name}": peer}, Aj.nbytes + Ap.nbytes)

    # csr_eliminate_zeros with a tenth of the values zero (serial only).
    Z = Ax.copy()
    Z[rng.random(nnz) < 0.1] = 0

    def fresh_zeros():
        return Ap.copy(), Aj.copy(), Z.copy()
    t_ours = best_of_fresh(fresh_zeros, lambda s: ck.csr_eliminate_zeros(n_row, n_col, *s))
    peer = best_of_fresh(lambda: sp.csr_matrix((Z.copy(), Aj.copy(), Ap.copy()), shape=A.shape),
                         lambda M: M.eliminate_zeros())
    report("csr_eliminate_zeros (single-threaded) vs scipy eliminate_zeros()", {1: t_ours},
           {"scipy csr_matrix.eliminate_zeros": peer}, 2 * (Aj.nbytes + Ax.nbytes))

    # cast against NumPy's unsafe copy into the same preallocated output.
    cases = [(np.float64, np.float32), (np.int64, np.int32), (np.float32, np.int32), (np.int32, np.float64)]
    for s, d in cases:
        inp = (rng.random(nnz) * 1000).astype(s)
        out = np.empty(nnz, d)
        ours = {n: best_of(lambda n=n: ck.cast(inp, out, n)) for n in THREADS}
        peer = best_of(lambda: np.copyto(out, inp, casting="unsafe"))
        report(f"cast {np.dtype(s).name} -> {np.dtype(d).name} vs numpy", ours,
               {"numpy copyto(casting='unsafe')": peer}, inp.nbytes + out.nbytes)


if __name__ == "__main__":
    main()
