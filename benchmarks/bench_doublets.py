"""The doublet chain (gene selection, pair counts, pair scores, cell scores,
simulation, scores of the simulated doublets, calling) against the same chain
written with NumPy/SciPy, once with sparse products and once with dense BLAS
products."""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np
import scipy.sparse as sp
from scipy.stats import binom

from common import ALL_THREADS, best_of, parse_args
from korvel.x86_64_v3 import doublets as db


def make_counts(rng, cells, genes):
    """A sparse cells x genes count matrix whose genes span detection rates
    from rare to nearly everywhere."""
    rates = rng.beta(0.8, 1.2, genes).clip(0.002, 0.97)
    cols, rows, vals = [], [], []
    for g0 in range(0, genes, 100):
        block = rng.random((cells, min(100, genes - g0)), dtype=np.float32) < rates[g0:g0 + 100]
        r, c = np.nonzero(block)
        rows.append(r)
        cols.append(c + g0)
        vals.append(1 + rng.poisson(0.7, r.size))
    r, c, v = (np.concatenate(a) for a in (rows, cols, vals))
    X = sp.csr_matrix((v.astype(np.float32), (r, c)), shape=(cells, genes))
    X.sort_indices()
    return X


# ---- korvel ---------------------------------------------------------------------


def korvel_genes(n, num_genes):
    dc = np.empty(num_genes, np.uint32)
    genes = np.empty(num_genes, np.uint32)
    dist = np.empty(num_genes, np.float32)
    k = db.get_genedisps(ALL_COUNTS, dc, genes, dist, n, len(ALL_COUNTS), num_genes)
    return genes[:k], dc[:k]


def korvel_chain(X, X_sel, num_genes, fraction, threads, seed=0):
    n = X.shape[0]
    genes, dc = korvel_genes(n, num_genes)
    k = len(genes)
    indices, indptr = X_sel.indices, X_sel.indptr
    obs = np.empty((k, k), np.uint32)
    db.compute_obs(dc, indices, indptr, obs, threads)
    S = np.empty((k, k), np.float32)
    db.compute_S(obs, dc, n, S, threads)
    scores = np.empty(n, np.float32)
    db.compute_cxds(indices, indptr, S, scores, threads)
    bound = db.get_simulated_doublets_max_nnz(indptr, n, seed)
    sim_indices = np.empty(bound, indices.dtype)
    sim_indptr = np.empty(n + 1, indptr.dtype)
    db.simulate_doublets(X_sel.data, indices, indptr, sim_indices, sim_indptr, n, seed)
    sim_scores = np.empty(n, np.float32)
    db.compute_cxds(sim_indices, sim_indptr, S, sim_scores, threads)
    median = np.median(sim_scores)
    singlets = np.empty(n, np.uint8)
    order = np.empty(n, np.uint32)
    db.call_doublets(scores, median, np.zeros(0, np.uint32), order, singlets, np.zeros(0, np.float32), fraction,
                     threads)
    return genes, scores, singlets


# ---- NumPy / SciPy --------------------------------------------------------------


def peer_genes(all_counts, n, num_genes):
    rate = all_counts / n
    key = np.abs(rate - 0.5)
    key[(all_counts == 0) | (all_counts == n)] = np.inf
    chosen = np.argsort(key, kind="stable")[:num_genes]
    return np.sort(chosen[np.isfinite(key[chosen])])


def peer_S(obs, dc, n):
    k = len(dc)
    iu = np.triu_indices(k, 1)
    c = dc.astype(np.float64) / n
    p = c[:, None] * (1 - c[None, :]) + c[None, :] * (1 - c[:, None])
    S = np.zeros((k, k), np.float32)
    h = obs[iu]
    S[iu] = np.where(h > 0, binom.logsf(h - 1, n, p[iu]), 0.0)
    return S


def peer_simulate(X_dense, rng):
    n = X_dense.shape[0]
    ci, cj = rng.integers(0, n, n), rng.integers(0, n, n)
    a, b = X_dense[ci], X_dense[cj]
    da, dbb = a > 0, b > 0
    empty = ~da.any(1) | ~dbb.any(1)
    coin = rng.random(a.shape, dtype=np.float32) < 0.5
    take = (da & dbb) | ((da ^ dbb) & ((np.maximum(a, b) > 1) | coin))
    take[empty] = False
    return sp.csr_matrix(take)


def peer_call(scores, median, fraction):
    n = len(scores)
    singlets = np.ones(n, np.uint8)
    if fraction == -1:
        singlets[:] = scores < median
    else:
        k = int(np.float32(n) * np.float32(fraction))
        if k:
            singlets[np.argpartition(-scores, k - 1)[:k]] = 0
    return singlets


def peer_chain(X, X_sel, num_genes, fraction, dense_blas, seed=0):
    n = X.shape[0]
    genes = peer_genes(ALL_COUNTS, n, num_genes)
    D = X_sel.astype(bool).astype(np.float32)
    dc = np.asarray(D.sum(0)).ravel()
    if dense_blas:
        Dd = D.toarray()
        obs = (dc[:, None] + dc[None, :] - 2 * (Dd.T @ Dd)).astype(np.uint32)
    else:
        obs = (dc[:, None] + dc[None, :] - 2 * (D.T @ D).toarray()).astype(np.uint32)
    S = peer_S(obs, dc.astype(np.uint32), n)
    Su = np.triu(S, 1)

    def cxds(M):
        if dense_blas:
            Md = M.toarray() if sp.issparse(M) else M
            return -((Md @ Su) * Md).sum(1)
        return -np.asarray(M.multiply(M @ Su).sum(1)).ravel()

    scores = cxds(Dd if dense_blas else D)
    sim = peer_simulate(X_sel.toarray(), np.random.default_rng(seed)).astype(np.float32)
    median = np.median(cxds(sim))
    return genes, scores, peer_call(scores, median, fraction)


ALL_COUNTS = None
PEERS = (("NumPy/SciPy, sparse products", False), ("NumPy/SciPy, dense BLAS products", True))
FRACTIONS = (-1.0, 0.1)


def setup(cells, total, num_genes):
    global ALL_COUNTS
    rng = np.random.default_rng(0)
    X = make_counts(rng, cells, total)
    ALL_COUNTS = np.diff(X.tocsc().indptr).astype(np.uint32)
    genes, _ = korvel_genes(cells, num_genes)
    assert (genes == peer_genes(ALL_COUNTS, cells, num_genes)).all(), "the two gene selections differ"
    X_sel = X[:, genes]
    X_sel.sort_indices()
    X_sel.indices = X_sel.indices.astype(np.int32)
    X_sel.indptr = X_sel.indptr.astype(np.int32)
    return X, X_sel, genes


def peer_times(X, X_sel, num_genes):
    times = {}
    for fraction in FRACTIONS:
        for name, dense in PEERS:
            t0 = time.perf_counter()
            peer_chain(X, X_sel, num_genes, fraction, dense)
            times[f"{fraction}|{name}"] = time.perf_counter() - t0
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--peers-only", action="store_true", help=argparse.SUPPRESS)
    args = parse_args(ap)
    cells, total, num_genes = (10_000, 2_000, 200) if args.quick else (100_000, 2_000, 500)
    X, X_sel, genes = setup(cells, total, num_genes)
    if args.peers_only:
        print(json.dumps(peer_times(X, X_sel, num_genes)))
        return
    print(f"{cells} cells x {total} genes, {len(genes)} selected, "
          f"{X_sel.nnz / cells:.0f} selected genes detected per cell")

    # The peers with one BLAS thread run in a fresh interpreter (the BLAS
    # thread count is fixed when NumPy loads).
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    cmd = [sys.executable, os.path.abspath(__file__), "--peers-only"] + (["--quick"] if args.quick else [])
    serial_peers = json.loads(subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout)
    parallel_peers = peer_times(X, X_sel, num_genes)

    for fraction in FRACTIONS:
        ours = {t: best_of(lambda t=t: korvel_chain(X, X_sel, num_genes, fraction, t)) for t in (1, ALL_THREADS)}
        mode = "simulated-median calling" if fraction == -1 else f"fixed fraction {fraction}"
        print(f"\n== doublet chain, {mode}")
        for t, o in ours.items():
            print(f"  korvel, {t:>3} thread(s): {o * 1e3:9.2f} ms")
        for name, _ in PEERS:
            key = f"{fraction}|{name}"
            one, alln = serial_peers[key], parallel_peers[key]
            print(f"  {name}: {one * 1e3:9.2f} ms with 1 BLAS thread, {alln * 1e3:9.2f} ms with all "
                  f"-> korvel speed-up over it (its time / korvel time): {one / ours[1]:.1f}x at 1 thread against "
                  f"1 BLAS thread, {alln / ours[ALL_THREADS]:.1f}x at {ALL_THREADS} threads against all")

    # How the chain's time splits.
    n = cells
    dc = np.diff(X_sel.tocsc().indptr).astype(np.uint32)
    obs = np.empty((len(dc), len(dc)), np.uint32)
    S = np.empty_like(obs, dtype=np.float32)
    sc = np.empty(n, np.float32)
    bound = db.get_simulated_doublets_max_nnz(X_sel.indptr, n, 0)
    si, sip = np.empty(bound, np.int32), np.empty(n + 1, np.int32)
    db.simulate_doublets(X_sel.data, X_sel.indices, X_sel.indptr, si, sip, n, 0)
    stages = {
        "compute_obs": lambda t: db.compute_obs(dc, X_sel.indices, X_sel.indptr, obs, t),
        "compute_S": lambda t: db.compute_S(obs, dc, n, S, t),
        "compute_cxds (cells)": lambda t: db.compute_cxds(X_sel.indices, X_sel.indptr, S, sc, t),
        "compute_cxds (simulated)": lambda t: db.compute_cxds(si, sip, S, sc, t),
        "simulate_doublets (serial)": lambda t: db.simulate_doublets(X_sel.data, X_sel.indices, X_sel.indptr, si,
                                                                     sip, n, 0),
    }
    print(f"\n== stages (ms) at 1 and {ALL_THREADS} threads")
    for name, fn in stages.items():
        one, alln = best_of(lambda: fn(1)), best_of(lambda: fn(ALL_THREADS))
        print(f"  {name:28s} {one * 1e3:9.2f} {alln * 1e3:9.2f}")


if __name__ == "__main__":
    main()
