"""genedisp kernels against what users would otherwise call.

Means and variances: scikit-learn's mean_variance_axis, and SciPy's
X.mean(0) with X.power(2).sum(0), on CSR and on CSC. Clipped sums: NumPy,
np.minimum against each entry's clip value and np.bincount by gene (for CSC
the gene of every entry is computed once, outside the timing).
"""
import argparse

import numpy as np
import scipy.sparse as sp

from common import ALL_THREADS, best_of, optional, parse_args, report
import korvel.x86_64_v2.genedisp as gd


def simulate(cells, genes, per_cell, rng):
    """Negative-binomial counts, `per_cell` stored entries per cell, genes of skewed popularity."""
    nnz = cells * per_cell
    indptr = np.arange(0, nnz + 1, per_cell, dtype=np.int64).astype(np.int32)
    weights = rng.gamma(0.5, 1.0, genes)
    cdf = np.cumsum(weights / weights.sum())
    indices = np.searchsorted(cdf, rng.random(nnz, dtype=np.float32)).astype(np.int32)
    np.minimum(indices, genes - 1, out=indices)
    data = rng.negative_binomial(2, 0.4, nnz).astype(np.float32)
    X = sp.csr_matrix((data, indices, indptr), shape=(cells, genes))
    X.sum_duplicates()  # canonical, as real data; the peers would otherwise canonicalise it in place
    return X


def scipy_mean_var(X):
    n = X.shape[0]
    mean = np.asarray(X.mean(0)).ravel()
    sq = np.asarray(X.power(2).sum(0)).ravel()
    return mean, (sq - n * mean * mean) / (n - 1)


def float64_mean_var(X):
    n = X.shape[0]
    d = X.data.astype(np.float64)
    mean = np.bincount(X.indices, d, X.shape[1]) / n
    sq = np.bincount(X.indices, d * d, X.shape[1])
    return mean, (sq - n * mean * mean) / (n - 1)


def numpy_clipped(data, genes_of_entries, clip):
    c = np.minimum(data, clip[genes_of_entries])
    G = len(clip)
    return np.bincount(genes_of_entries, c, G), np.bincount(genes_of_entries, c * c, G)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--cells", type=int, default=None)
    args = parse_args(ap)
    cells, genes, per_cell = (20_000, 10_000, 200) if args.quick else (80_000, 30_000, 2_000)
    if args.cells:
        cells = args.cells
    rng = np.random.default_rng(0)
    X = simulate(cells, genes, per_cell, rng)
    Xc = X.tocsc()
    print(f"{cells} cells x {genes} genes, {X.nnz} stored entries (about {per_cell} per cell), float32 data, int32 indices")
    threads = (1, ALL_THREADS)
    sparsefuncs = optional("sklearn.utils.sparsefuncs")
    csr_bytes = X.data.nbytes + X.indices.nbytes + X.indptr.nbytes
    csc_bytes = Xc.data.nbytes + Xc.indptr.nbytes  # the unmasked CSC kernels read no row indices

    mean, var = np.empty(genes, np.float32), np.empty(genes, np.float32)
    nnz = np.empty(genes, np.uint32)
    for name, M, kernel, nbytes in (("csr", X, gd.gene_mean_and_variance_csr, csr_bytes),
                                    ("csc", Xc, gd.gene_mean_and_variance_csc, csc_bytes)):
        ours = {n: best_of(lambda n=n: kernel(M.data, M.indices, M.indptr, None, cells, genes, mean, var, nnz, n))
                for n in threads}
        peers = {f"scipy mean(0), power(2).sum(0) ({name})": best_of(lambda: scipy_mean_var(M), repeat=2),
                 f"scikit-learn mean_variance_axis ({name})":
                     best_of(lambda: sparsefuncs.mean_variance_axis(M, axis=0), repeat=2) if sparsefuncs else None}
        report(f"gene_mean_and_variance_{name}", ours, peers, nbytes)
    m, v = float64_mean_var(X)
    assert np.allclose(mean, m, rtol=1e-6) and np.allclose(var, v, rtol=1e-6)

    clip = (mean + np.sqrt(np.float32(cells)) * np.sqrt(var)).astype(np.float32)
    clip[::7] = 1.0  # make clipping frequent
    s, q = np.empty(genes, np.float32), np.empty(genes, np.float32)
    ours = {n: best_of(lambda n=n: gd.clipped_sum_csr(X.data, X.indices, X.indptr, cells, genes, None, clip, s, q, n))
            for n in threads}
    peers = {"numpy minimum + bincount (csr)": best_of(lambda: numpy_clipped(X.data, X.indices, clip), repeat=2)}
    report("clipped_sum_csr", ours, peers, csr_bytes)
    ws, wq = numpy_clipped(X.data, X.indices, clip)
    assert np.allclose(s, ws, rtol=1e-5) and np.allclose(q, wq, rtol=1e-5)

    col = np.repeat(np.arange(genes, dtype=np.int32), np.diff(Xc.indptr))
    ours = {n: best_of(lambda n=n: gd.clipped_sum_csc(Xc.data, Xc.indices, Xc.indptr, None, clip, s, q, n))
            for n in threads}
    peers = {"numpy minimum + bincount (csc)": best_of(lambda: numpy_clipped(Xc.data, col, clip), repeat=2)}
    report("clipped_sum_csc", ours, peers, csc_bytes)
    assert np.allclose(s, ws, rtol=1e-5) and np.allclose(q, wq, rtol=1e-5)


if __name__ == "__main__":
    main()
