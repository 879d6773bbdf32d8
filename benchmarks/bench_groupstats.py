"""groupstats kernels against the usual SciPy / NumPy routes.

Group sums: the indicator-matrix product G @ X (pseudobulk). Stored-entry
counts and totals: G @ (X with ones) and G @ X, and a NumPy bincount over the
entries. Detection rates, fold changes and candidates: the same float32 NumPy
expressions. Pareto front: a NumPy pairwise comparison over the candidates.
"""
import argparse

import numpy as np
import scipy.sparse as sp

from common import ALL_THREADS, best_of, parse_args, report
import korvel.x86_64_v2.groupstats as gs


def simulate(cells, genes, per_cell, groups, rng):
    """A CSR count matrix with `per_cell` stored entries per cell, and labels."""
    indptr = np.arange(0, (cells + 1) * per_cell, per_cell, dtype=np.int64).astype(np.int32)
    # genes drawn with a skewed popularity, as in real data
    weights = rng.gamma(0.5, 1.0, genes)
    cdf = np.cumsum(weights / weights.sum())
    indices = np.searchsorted(cdf, rng.random(cells * per_cell, dtype=np.float32)).astype(np.int32)
    np.minimum(indices, genes - 1, out=indices)
    data = rng.geometric(0.4, cells * per_cell).astype(np.float32)
    X = sp.csr_matrix((data, indices, indptr), shape=(cells, genes))
    labels = rng.integers(0, groups, cells).astype(np.int32)
    return X, labels


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = parse_args(ap)
    cells, genes, per_cell, groups = (100_000, 10_000, 100, 50) if args.quick else (1_000_000, 30_000, 200, 50)
    rng = np.random.default_rng(0)
    X, labels = simulate(cells, genes, per_cell, groups, rng)
    print(f"{cells} cells x {genes} genes, {X.nnz} stored entries ({per_cell} per cell), {groups} groups")

    order = np.argsort(labels, kind="stable")
    group_indices = order.astype(np.uint32)
    group_ends = np.cumsum(np.bincount(labels, minlength=groups)).astype(np.uint32)
    G = sp.csr_matrix((np.ones(cells, np.float32), (labels, np.arange(cells))), shape=(groups, cells))
    threads = (1, ALL_THREADS)

    # ---- sums over CSR
    result = np.empty((groups, genes), np.uint32)
    ours = {n: best_of(lambda n=n: gs.groupby_sum_csr(X.data, X.indices, X.indptr, group_indices, group_ends,
                                                        result, n)) for n in threads}
    peers = {"scipy G @ X (csr)": best_of(lambda: G @ X, repeat=2)}
    report("groupby_sum_csr", ours, peers)
    assert np.array_equal(result, (G @ X).toarray().astype(np.uint32))

    # ---- sums over CSC
    Xc = X.tocsc()
    ours = {n: best_of(lambda n=n: gs.groupby_sum_csc(Xc.data, Xc.indices, Xc.indptr, labels, False, result, n))
            for n in threads}
    peers = {"scipy G @ X (csc)": best_of(lambda: G @ Xc, repeat=2)}
    report("groupby_sum_csc", ours, peers)

    # ---- stored-entry counts over CSR
    ones = sp.csr_matrix((np.ones(X.nnz, np.float32), X.indices, X.indptr), shape=X.shape)
    row_group = np.repeat(labels, np.diff(X.indptr))

    def numpy_counts():
        return np.bincount(row_group * genes + X.indices, minlength=groups * genes).reshape(groups, genes)

    nnz = np.empty((groups, genes), np.uint32)
    ours = {n: best_of(lambda n=n: gs.groupby_getnnz_csr(X.indices, X.indptr, group_indices, group_ends, nnz, n))
            for n in threads}
    peers = {"scipy G @ ones(X)": best_of(lambda: G @ ones, repeat=2),
             "numpy bincount": best_of(numpy_counts, repeat=2)}
    report("groupby_getnnz_csr", ours, peers)
    assert np.array_equal(nnz, numpy_counts())

    # ---- stored-entry counts over CSC
    ours = {n: best_of(lambda n=n: gs.groupby_getnnz_csc(Xc.indices, Xc.indptr, labels, False, nnz, n))
            for n in threads}
    report("groupby_getnnz_csc", ours, peers)
    del Xc

    # ---- counts and totals for a gene subset (every third gene)
    subset = np.arange(0, genes, 3)
    gene_map = np.full(genes, -1, np.int32)
    gene_map[subset] = np.arange(len(subset), dtype=np.int32)
    nnz_s = np.empty((groups, len(subset)), np.uint32)
    total_s = np.empty((groups, len(subset)))

    def numpy_counts_and_totals():
        col = gene_map[X.indices]
        keep = col >= 0
        key = row_group[keep] * len(subset) + col[keep]
        n = np.bincount(key, minlength=groups * len(subset))
        t = np.bincount(key, weights=X.data[keep], minlength=groups * len(subset))
        return n, t

    def scipy_counts_and_totals():
        return G @ ones[:, subset], G @ X[:, subset]

    ours = {n: best_of(lambda n=n: gs.groupby_getnnz_and_total_csr_for_gene_subset(
        X.data, X.indices, X.indptr, group_indices, group_ends, gene_map, nnz_s, total_s, n)) for n in threads}
    peers = {"scipy subset + two products": best_of(scipy_counts_and_totals, repeat=1),
             "numpy bincount": best_of(numpy_counts_and_totals, repeat=1)}
    report("groupby_getnnz_and_total_csr_for_gene_subset (1/3 of genes)", ours, peers)
    del ones, row_group

    # ---- detection rates, fold changes, candidates
    total_count = nnz.sum(0, dtype=np.uint32)
    n_cells = np.bincount(labels, minlength=groups).astype(np.uint32)
    rate = np.empty((groups, genes), np.float32)
    fold = np.empty((groups, genes), np.float32)
    mark = np.empty((groups, genes), bool)

    def numpy_markers():
        f32 = np.float32
        with np.errstate(divide="ignore", invalid="ignore"):
            r = nnz.astype(f32) / n_cells.astype(f32)[:, None]
            bg = (np.uint32(cells) - n_cells).astype(f32)[:, None]
            f = (bg * r) / (total_count[None, :] - nnz).astype(f32)
            return r, f, (r >= f32(0.05)) & (f >= f32(1.0))

    ours = {n: best_of(lambda n=n: gs.get_detection_rate_and_fold_change_and_pareto_candidates(
        nnz, total_count, n_cells, cells, 0.05, 1.0, rate, fold, mark, n), repeat=5) for n in threads}
    peers = {"numpy float32": best_of(numpy_markers, repeat=5)}
    report("get_detection_rate_and_fold_change_and_pareto_candidates", ours, peers)

    # ---- Pareto front
    candidates = mark.copy()

    def numpy_front():
        front = candidates.copy()
        for c in range(groups):
            idx = np.flatnonzero(front[c])
            d, f = rate[c, idx], fold[c, idx]
            ge = (d[None, :] >= d[:, None]) & (f[None, :] >= f[:, None])
            strict = (d[None, :] != d[:, None]) | (f[None, :] != f[:, None]) | (idx[None, :] > idx[:, None])
            front[c, idx[(ge & strict).any(1)]] = False
        return front

    def ours_front(n):
        mark[:] = candidates
        gs.pareto_front(rate, fold, mark, n)

    ours = {n: best_of(lambda n=n: ours_front(n), repeat=3) for n in threads}
    peers = {"numpy pairwise over candidates": best_of(numpy_front, repeat=3)}
    report(f"pareto_front ({int(candidates.sum())} candidates)", ours, peers)
    assert np.array_equal(mark, numpy_front())


if __name__ == "__main__":
    main()
