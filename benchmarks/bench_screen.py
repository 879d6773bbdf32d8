"""screen's metrics and masks against the SciPy route and scanpy's QC metrics.

The SciPy route is what a user would write: A.sum(1), A.getnnz(1) and
A[:, mt].sum(1) for the metrics, the same plus a comparison for the
mitochondrial mask, and A[:, [column]].getnnz(1) > 0 for the MALAT1 mask.
"""
import argparse

import numpy as np
import scipy.sparse as sp

from common import ALL_THREADS, best_of, optional, parse_args, report
from korvel.x86_64_v2 import screen


def make_counts(cells, genes, per_cell, rng, chunk=20000):
    """CSR counts with `per_cell` sorted distinct genes per cell, built by chunks."""
    # Gaps of mean 0.9 * genes / per_cell; the cap keeps rows strictly
    # increasing and below `genes`.
    gap = max(1, int(1.8 * genes / per_cell) - 1)
    cap = np.arange(genes - per_cell, genes, dtype=np.int32)
    indices = np.empty(cells * per_cell, np.int32)
    data = np.empty(cells * per_cell, np.float32)
    for start in range(0, cells, chunk):
        n = min(chunk, cells - start)
        block = rng.integers(1, gap + 1, (n, per_cell), dtype=np.int32)
        block[:, 0] = rng.integers(0, gap, n, dtype=np.int32)
        np.cumsum(block, axis=1, out=block)
        np.minimum(block, cap, out=block)
        lo, hi = start * per_cell, (start + n) * per_cell
        indices[lo:hi] = block.ravel()
        data[lo:hi] = rng.geometric(0.4, n * per_cell).astype(np.float32)
    indptr = np.arange(0, cells * per_cell + 1, per_cell, dtype=np.int32)
    return sp.csr_matrix((data, indices, indptr), shape=(cells, genes))


def scipy_metrics(A, mt_idx):
    total = np.asarray(A.sum(1)).ravel()
    num_genes = A.getnnz(1)
    mito = np.asarray(A[:, mt_idx].sum(1)).ravel()
    with np.errstate(divide="ignore", invalid="ignore"):
        return total, num_genes, mito / total


def scipy_mito_mask(A, mt_idx, threshold):
    total, _, frac = scipy_metrics(A, mt_idx)
    return (total > 0) & (frac <= threshold)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--cells", type=int, default=None)
    ap.add_argument("--genes", type=int, default=30000)
    ap.add_argument("--per-cell", type=int, default=2000)
    args = parse_args(ap)
    cells = args.cells or (20000 if args.quick else 200000)
    genes, per_cell = args.genes, args.per_cell
    rng = np.random.default_rng(0)
    A = make_counts(cells, genes, per_cell, rng)
    C = A.tocsc()
    mt_idx = np.sort(rng.choice(int(genes * 0.8), 13, replace=False))  # 13 mitochondrial genes
    mt = np.zeros(genes, np.uint8)
    mt[mt_idx] = 1
    malat1 = genes // 2
    threshold = 0.05
    nc, ng, mf = np.empty(cells, np.uint32), np.empty(cells, np.uint32), np.empty(cells, np.float32)
    mask = np.empty(cells, np.uint8)
    threads = (1, ALL_THREADS)
    print(f"{cells} cells x {genes} genes, {per_cell} stored entries per cell ({A.nnz} in all), float32 counts, "
          f"int32 indices; {ALL_THREADS} threads at most")

    def time_ours(fn):
        return {n: best_of(lambda n=n: fn(n)) for n in threads}

    sc = optional("scanpy")
    scanpy_time = None
    if sc is not None:
        import anndata

        adata = anndata.AnnData(X=A)
        adata.var["mt"] = mt.astype(bool)
        sc.pp.calculate_qc_metrics(adata, qc_vars=["mt"], percent_top=None, log1p=False, inplace=True)  # compiles
        scanpy_time = best_of(
            lambda: sc.pp.calculate_qc_metrics(adata, qc_vars=["mt"], percent_top=None, log1p=False, inplace=True),
            repeat=1)

    ours = time_ours(lambda n: screen.screen_metrics_csr(A.data, A.indices, A.indptr, mt, nc, ng, mf, n))
    ref = scipy_metrics(A, mt_idx)
    assert (nc == ref[0]).all() and (ng == ref[1]).all() and np.allclose(mf, ref[2], rtol=1e-6)
    report("screen_metrics_csr", ours, {
        "SciPy A.sum(1), A.getnnz(1), A[:, mt].sum(1)": best_of(lambda: scipy_metrics(A, mt_idx), repeat=1),
        "scanpy pp.calculate_qc_metrics": scanpy_time})

    ours = time_ours(lambda n: screen.screen_metrics_csc(C.data, C.indices, C.indptr, mt, nc, ng, mf, n))
    assert (nc == ref[0]).all() and (ng == ref[1]).all()
    report("screen_metrics_csc", ours, {
        "SciPy on the CSC matrix": best_of(lambda: scipy_metrics(C, mt_idx), repeat=1)})

    expected = scipy_mito_mask(A, mt_idx, threshold)
    ours = time_ours(lambda n: screen.mito_mask_csr(A.data, A.indices, A.indptr, mt, threshold, mask, n))
    assert (mask.astype(bool) == expected).sum() >= cells - 5  # float64 vs float32 fraction at the boundary
    report("mito_mask_csr", ours, {"SciPy sums and comparison": best_of(
        lambda: scipy_mito_mask(A, mt_idx, threshold), repeat=1)})
    ours = time_ours(lambda n: screen.mito_mask_csc(C.data, C.indices, C.indptr, mt, threshold, mask, n))
    report("mito_mask_csc", ours, {"SciPy sums and comparison on CSC": best_of(
        lambda: scipy_mito_mask(C, mt_idx, threshold), repeat=1)})

    expected = A[:, [malat1]].getnnz(1) > 0
    peer = {"SciPy A[:, [column]].getnnz(1) > 0": best_of(lambda: A[:, [malat1]].getnnz(1) > 0, repeat=1)}
    for name in ("malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"):
        fn = getattr(screen, name)
        ours = time_ours(lambda n, fn=fn: fn(A.indices, A.indptr, malat1, mask, n))
        assert (mask.astype(bool) == expected).all()
        report(name, ours, peer)


if __name__ == "__main__":
    main()
