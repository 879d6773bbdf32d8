"""irlba (50 principal components of the centred and scaled matrix) against
scikit-learn's PCA(svd_solver="arpack") on the scaled sparse matrix (implicit
centring) and scipy.sparse.linalg.svds on a LinearOperator of the standardised
matrix, with the agreement of the subspaces each finds.

    python benchmarks/bench_lowrank.py --busy-thread   # irlba beside a busy Python thread
"""
import argparse
import sys
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as sla

from common import ALL_THREADS, busy_thread_report, optional, parse_args, report
from korvel.x86_64_v2.lowrank import irlba


def make_hvg_matrix(cells, genes, density, seed=0):
    """Log-normalised counts of highly variable genes: cells from a few groups
    whose mean expression differs per gene, so that there is structure to find."""
    rng = np.random.default_rng(seed)
    per_cell = rng.binomial(genes, density, cells)
    indptr = np.concatenate([[0], np.cumsum(per_cell)]).astype(np.int64)
    itype = np.int32 if indptr[-1] < 2**31 else np.int64
    indices = np.concatenate([np.sort(rng.choice(genes, n, replace=False)) for n in per_cell]).astype(itype)
    groups = rng.integers(0, 12, cells)
    means = rng.gamma(0.8, 2.0, (12, genes))
    rows = np.repeat(np.arange(cells), per_cell)
    data = np.log1p(1 + rng.poisson(means[groups[rows], indices])).astype(np.float32)
    return sp.csr_matrix((data, indices, indptr.astype(itype)), shape=(cells, genes))


def gene_sd(X):
    n = X.shape[0]
    s1 = np.asarray(X.sum(0), np.float64).ravel()
    s2 = np.asarray(X.multiply(X).sum(0), np.float64).ravel()
    sd = np.sqrt((n * s2 - s1 * s1) / (n * (n - 1.0)))
    return np.maximum(np.nan_to_num(sd), 1e-8)


def korvel_irlba(X, C, k, m, threads, PCs):
    """irlba of CSR X (C: its CSC form) into PCs; one thread: the serial
    formulation on the CSR arrays alone."""
    T = X if threads == 1 else C
    return irlba(X.data, X.indices, X.indptr, T.data, T.indices, T.indptr, X.shape[0], X.shape[1], k, m, 1e-5, 1000, 0,
                 False, True, threads, 1024, PCs)


def bench_busy_thread(quick):
    cells, genes, density, k, m = 10_000 if quick else 30_000, 1_000, 0.1, 30, 60
    X = make_hvg_matrix(cells, genes, density)
    C = X.tocsc()
    PCs = np.empty((cells, k), np.float32)
    busy_thread_report(f"irlba, {cells:,} x {genes:,} CSR at {density:.0%} density ({X.nnz:,} stored values), k {k}, "
                       f"subspace {m}", lambda: korvel_irlba(X, C, k, m, ALL_THREADS, PCs), ALL_THREADS)


def timed(fn):
    """(seconds, result) of one call: the peers are too slow to repeat."""
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def subspace_agreement(A, B):
    """Cosine of the largest principal angle between the column spaces."""
    qa, _ = np.linalg.qr(A.astype(np.float64))
    qb, _ = np.linalg.qr(B.astype(np.float64))
    return np.linalg.svd(qa.T @ qb, compute_uv=False).min()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--cells", type=int, default=200_000)
    ap.add_argument("--genes", type=int, default=2_000)
    ap.add_argument("--density", type=float, default=0.1)
    ap.add_argument("--k", type=int, default=50)
    args = parse_args(ap, busy_thread_mode="irlba of 30,000 x 1,000 at 10% density, k 30, subspace 60 "
                                       "(10,000 cells with --quick)")
    if args.busy_thread:
        bench_busy_thread(args.quick)
        return
    cells = 20_000 if args.quick else args.cells
    genes, k = args.genes, args.k
    m = 2 * k + 10
    X = make_hvg_matrix(cells, genes, args.density)
    C = X.tocsc()
    title = f"{k} components, {cells} cells x {genes} genes, {X.nnz} stored values"

    PCs = np.empty((cells, k), np.float32)

    def ours(threads):
        return korvel_irlba(X, C, k, m, threads, PCs)

    times, subspaces, converged = {}, {}, {}
    for threads in (1, ALL_THREADS):
        first, converged[threads] = timed(lambda t=threads: ours(t))
        subspaces[threads] = PCs.copy()
        times[threads] = min(first, timed(lambda t=threads: ours(t))[0])
        print(f"  (korvel at {threads} thread(s): {times[threads]:.2f} s)", file=sys.stderr, flush=True)

    sd = gene_sd(X).astype(np.float32)
    Xs = (X @ sp.diags(1.0 / sd)).astype(np.float32).tocsr()
    col_mean = np.asarray(Xs.mean(0)).ravel()
    peers, peer_scores = {}, {}

    def svds_run():
        op = sla.LinearOperator(
            (cells, genes), dtype=np.float32,
            matvec=lambda v: Xs @ v.ravel() - col_mean @ v.ravel(),
            rmatvec=lambda u: Xs.T @ u.ravel() - col_mean * u.sum())
        u, s, _ = sla.svds(op, k=k, tol=1e-5, random_state=0)
        return u * s

    peers["scipy svds(LinearOperator)"], peer_scores["scipy svds(LinearOperator)"] = timed(svds_run)
    print(f"  (svds: {peers['scipy svds(LinearOperator)']:.2f} s)", file=sys.stderr, flush=True)
    decomposition = optional("sklearn.decomposition")
    if decomposition is None:
        peers["scikit-learn PCA(arpack)"] = None
    else:
        def pca_run():
            return decomposition.PCA(n_components=k, svd_solver="arpack", random_state=0).fit_transform(Xs)
        peers["scikit-learn PCA(arpack)"], peer_scores["scikit-learn PCA(arpack)"] = timed(pca_run)

    report(title, times, peers)
    ref = subspaces[ALL_THREADS]
    print(f"  converged: {converged}; 1 thread vs {ALL_THREADS} threads subspace cosine "
          f"{subspace_agreement(subspaces[1], ref):.6f}")
    ours_sv = np.sort(np.linalg.norm(ref.astype(np.float64), axis=0))[::-1]
    for name, scores in peer_scores.items():
        peer_sv = np.sort(np.linalg.norm(scores.astype(np.float64), axis=0))[::-1]
        print(f"  vs {name}: subspace cosine {subspace_agreement(ref, scores):.6f}, "
              f"largest relative singular value difference {np.abs(ours_sv / peer_sv - 1).max():.2e}")


if __name__ == "__main__":
    main()
