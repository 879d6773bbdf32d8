"""Community detection on shared-nearest-neighbour graphs of Gaussian blobs:
graphpart (one resolution) and graphpart_multiresolution (a sweep of 8
resolutions) against leidenalg's RBConfigurationVertexPartition on an igraph
built from the same CSR. Prints times, ratios and the resolution-scaled
modularity of both partitions, computed the same way for both.

    python benchmarks/bench_graphpart.py            # 10^5 and 10^6 cells
    python benchmarks/bench_graphpart.py --quick    # 2 * 10^4 cells
    python benchmarks/bench_graphpart.py --sizes 100000
"""
import argparse
import time

import numpy as np
import scipy.sparse as sp
from sklearn.datasets import make_blobs
from sklearn.metrics import adjusted_rand_score
from sklearn.neighbors import NearestNeighbors

from common import ALL_THREADS, optional, parse_args
from korvel.x86_64_v4 import graphpart as gp

ig = optional("igraph")
la = optional("leidenalg")
SWEEP = np.array([0.1, 0.2, 0.4, 0.6, 0.8, 1.0, 1.5, 2.0], np.float32)


def snn_graph(n, k=15, seed=0, dims=20):
    """kNN of blob points; edges between neighbours (either direction),
    weighted by the share of common neighbours. 15-30 entries per row."""
    X, y = make_blobs(n_samples=n, centers=max(8, n // 10000), n_features=dims,
                      cluster_std=7.0 * np.sqrt(dims / 20), random_state=seed)
    nbrs = NearestNeighbors(n_neighbors=k + 1, n_jobs=ALL_THREADS).fit(X).kneighbors(X, return_distance=False)
    nbrs = nbrs[:, 1:]
    K = sp.csr_matrix((np.ones(n * k, np.float32), nbrs.ravel(), np.arange(0, n * k + 1, k)), shape=(n, n))
    E = ((K + K.T) > 0).astype(np.float32).tocsr()
    shared = E.multiply(K @ K.T).tocsr()
    G = (E * (1 / 64) + shared * (1 / k)).tocsr()  # every edge keeps a positive weight
    G.setdiag(0)
    G.eliminate_zeros()
    G.sort_indices()
    return G.astype(np.float32), nbrs.astype(np.uint32), y


def quality(A, labels, resolution):
    """Resolution-scaled modularity through the community indicator matrix S:
    (trace(S^T A S) - resolution * |S^T k|^2 / 2m) / 2m."""
    lab = np.asarray(labels, np.int64)
    S = sp.csr_matrix((np.ones(lab.size), (np.arange(lab.size), lab)))
    k = np.asarray(A.sum(axis=1), np.float64).ravel()
    two_m = k.sum()
    inside = (S.T @ A.astype(np.float64) @ S).diagonal().sum()
    return (inside - resolution * np.square(S.T @ k).sum() / two_m) / two_m


def timed(fn):
    t0 = time.perf_counter()
    r = fn()
    return time.perf_counter() - t0, r


def to_igraph(A):
    coo = sp.triu(A, 1).tocoo()
    return ig.Graph(n=A.shape[0], edges=np.column_stack([coo.row, coo.col]), edge_attrs={"weight": coo.data})


def bench(n, args):
    t_build, (A, nbrs, truth) = timed(lambda: snn_graph(n, dims=args.dims))
    print(f"\n== {n:,} cells, {A.nnz / n:.1f} entries per row (graph built in {t_build:.1f} s)")
    out = np.empty(n, np.uint32)
    t_one, r = timed(lambda: gp.graphpart(A.data, A.indices, A.indptr, nbrs, out, 1.0, 1, 0, False))
    q_ours, ari_ours = quality(A, out, 1.0), adjusted_rand_score(truth, out)
    print(f"  graphpart, 1 resolution:          {t_one:8.2f} s  modularity {q_ours:.4f}  ARI {ari_ours:.3f}  "
          f"({r[0]} clusters)")
    fc = np.empty((len(SWEEP), n), np.uint32)
    nf = np.empty(len(SWEEP), np.uint32)
    sweep = {}
    for threads in sorted({1, ALL_THREADS}):
        sweep[threads], _ = timed(lambda: gp.graphpart_multiresolution(A.data, A.indices, A.indptr, nbrs, fc, nf,
                                                                      SWEEP, 1, 0, threads))
        print(f"  graphpart_multiresolution, 8 resolutions, {threads} thread(s): {sweep[threads]:8.2f} s")
    if len(sweep) > 1:
        print(f"  sweep scaling: {sweep[1] / sweep[ALL_THREADS]:.1f}x from 1 to {ALL_THREADS} threads")
    if ig is None or la is None:
        print("  leidenalg / igraph: not installed, skipped")
        return
    G = to_igraph(A)
    t_peer, part = timed(lambda: la.find_partition(G, la.RBConfigurationVertexPartition, weights="weight",
                                                   resolution_parameter=1.0, seed=1))
    labels = np.array(part.membership)
    q_peer = quality(A, labels, 1.0)
    print(f"  leidenalg, 1 resolution:          {t_peer:8.2f} s  modularity {q_peer:.4f}  "
          f"ARI {adjusted_rand_score(truth, labels):.3f}  ({len(set(part.membership))} clusters)")
    print(f"  -> graphpart is {t_peer / t_one:.1f}x leidenalg at 1 resolution (single-threaded both); "
          f"modularity {100 * (q_ours - q_peer) / abs(q_peer):+.2f}%")
    if n > args.peer_sweep_max:
        print(f"  leidenalg, 8 resolutions: skipped above {args.peer_sweep_max:,} cells (--peer-sweep-max)")
        return
    t_sweep = 0.0
    worst = 0.0
    for i, res in enumerate(SWEEP):
        t, part = timed(lambda: la.find_partition(G, la.RBConfigurationVertexPartition, weights="weight",
                                                  resolution_parameter=float(res), seed=1))
        t_sweep += t
        q_p, q_o = quality(A, part.membership, float(res)), quality(A, fc[i], float(res))
        worst = min(worst, (q_o - q_p) / abs(q_p))
    ratios = ", ".join(f"{t_sweep / t:.1f}x at {th} thread(s)" for th, t in sweep.items())
    print(f"  leidenalg, 8 resolutions in turn: {t_sweep:8.2f} s -> graphpart_multiresolution is {ratios}; "
          f"worst modularity difference {100 * worst:+.2f}%")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--sizes", type=int, nargs="*")
    ap.add_argument("--dims", type=int, default=20, help="dimensions of the blob points (fewer: faster kNN)")
    ap.add_argument("--peer-sweep-max", type=int, default=200000,
                    help="largest size at which leidenalg also runs the 8-resolution sweep")
    args = parse_args(ap)
    sizes = args.sizes or ([20000] if args.quick else [100000, 1000000])
    for n in sizes:
        bench(n, args)


if __name__ == "__main__":
    main()
