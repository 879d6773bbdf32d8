"""normalize_csr / normalize_csc (fixed target 10^4, then log1p) against SciPy
float32 row scaling with np.log1p and against scanpy's normalize_total + log1p."""
import argparse
import gc

import numpy as np
import scipy.sparse as sp

from common import ALL_THREADS, best_of, optional, parse_args, report
from korvel.x86_64_v2.normalize import normalize_csc, normalize_csr

TARGET = 1e4


def make_counts(cells, genes, per_cell, seed=0):
    rng = np.random.default_rng(seed)
    counts = rng.poisson(per_cell, cells).astype(np.int64)
    indptr = np.concatenate([[0], np.cumsum(counts)])
    itype = np.int32 if indptr[-1] < 2**31 else np.int64
    indices = rng.integers(0, genes, int(indptr[-1]), dtype=itype)
    data = rng.geometric(0.4, int(indptr[-1])).astype(np.float32)
    X = sp.csr_matrix((data, indices, indptr.astype(itype)), shape=(cells, genes))
    X.sum_duplicates()  # canonical, as a loaded count matrix is
    return X


def scipy_route(X):
    """What a user writes with SciPy/NumPy: float32 row scaling, then log1p."""
    row_sums = np.asarray(X.sum(axis=1)).ravel()
    Y = sp.diags((TARGET / row_sums).astype(np.float32)) @ X
    np.log1p(Y.data, out=Y.data)
    return Y


def largest_error(X, values, rows_per_block=10_000):
    """Largest absolute and relative error of `values` (in X's storage order)
    against log1p(x * 10^4 / row sum) in float64, block by block."""
    worst_abs = worst_rel = 0.0
    for r0 in range(0, X.shape[0], rows_per_block):
        r1 = min(X.shape[0], r0 + rows_per_block)
        b, e = X.indptr[r0], X.indptr[r1]
        x = X.data[b:e].astype(np.float64)
        counts = np.diff(X.indptr[r0:r1 + 1])
        row_sums = np.bincount(np.repeat(np.arange(r1 - r0), counts), weights=x, minlength=r1 - r0)
        ref = np.log1p(x * np.repeat(TARGET / row_sums, counts))
        err = np.abs(values[b:e].astype(np.float64) - ref)
        worst_abs = max(worst_abs, err.max(initial=0.0))
        worst_rel = max(worst_rel, (err / np.maximum(ref, 1e-30)).max(initial=0.0))
    return worst_abs, worst_rel


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--cells", type=int, default=100_000)
    ap.add_argument("--genes", type=int, default=30_000)
    ap.add_argument("--per-cell", type=int, default=2_000)
    args = parse_args(ap)
    cells = 10_000 if args.quick else args.cells
    X = make_counts(cells, args.genes, args.per_cell)
    nnz = X.nnz
    title = f"{cells} cells x {args.genes} genes, {nnz} stored float32 counts"
    out = np.empty(nnz, np.float32)
    row_sums = np.empty(cells, np.uint64)
    threads = (1, ALL_THREADS)

    run_csr = lambda n: normalize_csr(X.data, X.indices, X.indptr, None, out, row_sums, cells, 0, n)
    ours = {n: best_of(lambda n=n: run_csr(n)) for n in threads}
    run_csr(ALL_THREADS)
    ours_err = largest_error(X, out)

    peers = {"SciPy float32 scaling + np.log1p": best_of(lambda: scipy_route(X), repeat=2)}
    Y = scipy_route(X)
    Y.sort_indices()  # the product comes back in its own order
    scipy_err = largest_error(X, Y.data)
    del Y
    sc = optional("scanpy")
    scanpy_err = None
    if sc is None:
        peers["scanpy normalize_total + log1p"] = None
    else:
        import anndata
        import warnings

        warnings.simplefilter("ignore")
        small = anndata.AnnData(make_counts(200, 100, 20))
        sc.pp.normalize_total(small, target_sum=TARGET)  # compile once before timing
        sc.pp.log1p(small)
        best = float("inf")
        for _ in range(2):
            adata = anndata.AnnData(X.copy())
            best = min(best, best_of(lambda: (sc.pp.normalize_total(adata, target_sum=TARGET), sc.pp.log1p(adata)), 1))
        peers["scanpy normalize_total + log1p"] = best
        scanpy_err = largest_error(X, adata.X.data)
        del adata
    report(f"normalize_csr, method 0: {title}", ours, peers, nbytes=nnz * 12)
    print(f"  largest error against float64 (absolute, relative): korvel {ours_err[0]:.2e}, {ours_err[1]:.2e}; "
          f"SciPy {scipy_err[0]:.2e}, {scipy_err[1]:.2e}"
          + (f"; scanpy {scanpy_err[0]:.2e}, {scanpy_err[1]:.2e}" if scanpy_err else ""))

    # The column layout of the same matrix.
    Xc = X.tocsc()
    del X
    gc.collect()
    run_csc = lambda n: normalize_csc(Xc.data, Xc.indices, Xc.indptr, None, out, row_sums, cells, 0, n)
    ours = {n: best_of(lambda n=n: run_csc(n)) for n in threads}
    peers = {"SciPy float32 scaling + np.log1p (CSC)": best_of(lambda: scipy_route(Xc), repeat=2)}
    report(f"normalize_csc, method 0: {title}", ours, peers, nbytes=nnz * 12)


if __name__ == "__main__":
    main()
