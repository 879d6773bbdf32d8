"""End-to-end tour of korvel's native layer on simulated counts.

Each step calls one kernel module the way the analysis layer does: NumPy
arrays in, caller-allocated outputs filled in place.
"""
import os

import numpy as np
import scipy.sparse as sp

from korvel.x86_64_v2 import csrkit, genedisp, groupstats, normalize, screen, trimscale

THREADS = os.cpu_count() or 1


def simulate(rng, cells=5000, genes=2000, clusters=4):
    """Negative-binomial counts with cluster-specific expression."""
    base = rng.gamma(0.4, 2.0, genes)
    labels = rng.integers(0, clusters, cells)
    fold = rng.lognormal(0.0, 0.5, (clusters, genes))
    depth = rng.lognormal(0.0, 0.3, cells)
    mu = base[None, :] * fold[labels] * depth[:, None]
    counts = rng.negative_binomial(2, 2 / (2 + mu)).astype(np.float32)
    X = sp.csr_matrix(counts)
    return X, labels.astype(np.uint32)


def main():
    rng = np.random.default_rng(0)
    X, labels = simulate(rng)
    cells, genes = X.shape
    data, indices, indptr = X.data, X.indices, X.indptr
    print(f"{cells} cells x {genes} genes, {X.nnz} stored counts")

    # Format checks and the column layout.
    print("canonical CSR:", csrkit.csr_has_canonical_format(cells, indptr, indices, THREADS))
    Bp = np.empty(genes + 1, np.int32)
    Bi = np.empty(X.nnz, np.int32)
    Bx = np.empty(X.nnz, np.uint32)
    csrkit.csr_tocsc(cells, genes, indptr, indices, data.view(np.uint32), Bp, Bi, Bx, THREADS)
    assert (Bp == X.tocsc().indptr).all()

    # Quality control: the first 13 genes play the mitochondrial genes.
    mt_genes = np.zeros(genes, np.uint8)
    mt_genes[:13] = 1
    num_counts = np.empty(cells, np.uint32)
    num_genes = np.empty(cells, np.uint32)
    mito_fraction = np.empty(cells, np.float32)
    screen.screen_metrics_csr(data, indices, indptr, mt_genes, num_counts, num_genes, mito_fraction, THREADS)
    keep = np.empty(cells, np.uint8)
    screen.mito_mask_csr(data, indices, indptr, mt_genes, 0.05, keep, THREADS)
    print(f"median counts per cell {np.median(num_counts):.0f}, median genes {np.median(num_genes):.0f}, "
          f"{keep.sum()} cells pass the mitochondrial filter")

    # Normalisation with a log step.
    normalized = np.empty(X.nnz, np.float32)
    row_sums = np.empty(cells, np.uint64)
    normalize.normalize_csr(data, indices, indptr, keep, normalized, row_sums, cells, 0, THREADS)
    print(f"normalised values range from {normalized.min():.3f} to {normalized.max():.3f}")

    # Gene dispersion over the cells that passed.
    passed = np.flatnonzero(keep).astype(np.int64)
    mean = np.empty(genes, np.float32)
    var = np.empty(genes, np.float32)
    nonzero = np.empty(genes, np.uint32)
    genedisp.gene_mean_and_variance_csr(data, indices, indptr, passed, len(passed), genes, mean, var, nonzero,
                                        THREADS)
    top = np.argsort(var / np.maximum(mean, 1e-6))[::-1][:5]
    print("most dispersed genes:", top.tolist())

    # Pseudobulk sums per cluster, then trimmed-mean scaling of the clusters.
    order = np.argsort(labels, kind="stable").astype(np.uint32)
    ends = np.cumsum(np.bincount(labels)).astype(np.uint32)
    pseudobulk = np.empty((len(ends), genes), np.uint32)
    groupstats.groupby_sum_csr(data, indices, indptr, order, ends, pseudobulk, THREADS)
    library_size = pseudobulk.sum(axis=1, dtype=np.int64)
    factors = np.empty(len(ends), np.float32)
    trimscale.calc_trimscale(pseudobulk, 0.3, 0.05, -1e10, 0, factors, library_size, THREADS)
    print("trimmed-mean scaling per cluster (effective library / library):")
    for c, (lib, f) in enumerate(zip(library_size, factors)):
        print(f"  cluster {c}: library {lib:9d}  factor {f / lib:.4f}")

    doublet_scores(X)


def doublet_scores(X, num_genes=200, fraction=0.05):
    """Co-expression doublet scores against simulated doublets."""
    try:
        from korvel.x86_64_v3 import doublets
    except ImportError as exc:  # a CPU without x86-64-v3
        print("doublet scores skipped:", exc)
        return
    cells, genes = X.shape
    all_counts = np.bincount(X.indices, minlength=genes).astype(np.uint32)
    counts = np.empty(num_genes, np.uint32)
    chosen = np.empty(num_genes, np.uint32)
    distances = np.empty(num_genes, np.float32)
    k = doublets.get_genedisps(all_counts, counts, chosen, distances, cells, genes, num_genes)
    chosen, counts = chosen[:k], counts[:k]
    X_sel = X[:, chosen].tocsr()
    X_sel.sort_indices()
    obs = np.empty((k, k), np.uint32)
    doublets.compute_obs(counts, X_sel.indices, X_sel.indptr, obs, THREADS)
    S = np.empty((k, k), np.float32)
    doublets.compute_S(obs, counts, cells, S, THREADS)
    scores = np.empty(cells, np.float32)
    doublets.compute_cxds(X_sel.indices, X_sel.indptr, S, scores, THREADS)
    bound = doublets.get_simulated_doublets_max_nnz(X_sel.indptr, cells, 0)
    sim_indices = np.empty(bound, X_sel.indices.dtype)
    sim_indptr = np.empty(cells + 1, X_sel.indptr.dtype)
    doublets.simulate_doublets(X_sel.data, X_sel.indices, X_sel.indptr, sim_indices, sim_indptr, cells, 0)
    sim_scores = np.empty(cells, np.float32)
    doublets.compute_cxds(sim_indices, sim_indptr, S, sim_scores, THREADS)
    order = np.empty(cells, np.uint32)
    singlets = np.empty(cells, np.uint8)
    doublets.call_doublets(scores, np.median(sim_scores), np.zeros(0, np.uint32), order, singlets,
                           np.zeros(0, np.float32), fraction, THREADS)
    print(f"doublets: {k} genes scored, {cells - int(singlets.sum())} cells called as doublets "
          f"(median score {np.median(scores):.1f}, simulated {np.median(sim_scores):.1f})")


if __name__ == "__main__":
    main()
