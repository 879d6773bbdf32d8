"""embed against the peers users would otherwise call, on the same neighbours:

- pacmap / localmap against the `pacmap` package's PaCMAP and LocalMAP, given
  our neighbour pairs (so neither side searches neighbours), at equal thread
  counts (its numba loops and BLAS limited to korvel's);
- umap_fuzzy_weights against umap-learn's fuzzy_simplicial_set on the same
  neighbour table;
- umap_optimize against umap-learn's layout optimisation (its classic SGD
  optimiser) on the same graph, with the same a, b, epochs and start.

Every layout is scored by kNN recall: the share of each cell's 10 nearest
neighbours in the input that are among its 10 nearest in the layout.
"""
import argparse
import inspect
import os
import tempfile
import time

import numpy as np
from sklearn.neighbors import NearestNeighbors

import common
from common import optional, parse_args, report
from korvel.x86_64_v2 import embed as em


ALL_THREADS = common.ALL_THREADS


def make_pcs(rng, n, d, clusters=25):
    """Principal-component-like data: a Gaussian mixture whose variance falls off along the columns."""
    scale = (1.0 / np.sqrt(np.arange(1, d + 1))).astype(np.float32)
    centers = rng.normal(size=(clusters, d)).astype(np.float32) * 6 * scale
    labels = rng.integers(0, clusters, n)
    X = centers[labels] + rng.normal(size=(n, d)).astype(np.float32) * scale
    return np.ascontiguousarray(X, np.float32)


def knn(X, k, tag):
    """Squared distances and indices of the k nearest other points (cached between runs)."""
    path = os.path.join(tempfile.gettempdir(), f"korvel_bench_embed_knn_{tag}_{X.shape[0]}_{X.shape[1]}_{k}.npz")
    if os.path.exists(path):
        f = np.load(path)
        return f["neighbors"], f["distances"]
    dist, ind = NearestNeighbors(n_neighbors=k + 1, algorithm="brute", n_jobs=-1).fit(X).kneighbors(X)
    neighbors = np.ascontiguousarray(ind[:, 1:], np.uint32)
    distances = np.ascontiguousarray(dist[:, 1:] ** 2, np.float32)
    np.savez(path, neighbors=neighbors, distances=distances)
    return neighbors, distances


def recall(neighbors, layout, k=10, sample=3000, seed=0):
    """kNN recall of the layout on a sample of cells."""
    cells = np.random.default_rng(seed).choice(len(layout), min(sample, len(layout)), replace=False)
    _, ind = NearestNeighbors(n_neighbors=k + 1).fit(layout).kneighbors(layout[cells])
    hits = [len(set(ind[r, 1:]) & set(neighbors[c, :k])) for r, c in enumerate(cells)]
    return float(np.mean(hits)) / k


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


# ---- PaCMAP / LocalMAP ------------------------------------------------------------------

K, M_MN, M_FP, PHASES = 10, 5, 20, (100, 100, 250)


def korvel_pacmap(PCs, neighbors, distances, threads, local):
    n = len(PCs)
    f = lambda *s: np.empty(s, np.float32)
    u = lambda *s: np.empty(s, np.uint32)
    emb = f(n, 2)
    args = [PCs, emb, f(n, 2), f(n, 2), f(n, 2), f(n), u(n, K), u(n, M_MN), u(n, M_FP), u(2 * n * K), u(n + 1),
            u(2 * n * M_MN), u(n + 1), u(2 * n * M_FP), u(n + 1), neighbors, distances, K, neighbors.shape[1], M_MN,
            M_FP, *PHASES, 1.0]
    if local:
        args.append(10.0)
    args += [0, False, "X_knn", threads]
    (em.localmap if local else em.pacmap)(*args)
    return emb, args[6]


def peer_threads(n):
    """Runs the pacmap package on n threads: numba's parallel loops and the
    BLAS of its PCA start."""
    import numba
    from threadpoolctl import threadpool_limits

    numba.set_num_threads(min(n, numba.config.NUMBA_NUM_THREADS))
    return threadpool_limits(n)


def bench_pacmap(n, d):
    rng = np.random.default_rng(0)
    PCs = make_pcs(rng, n, d)
    neighbors, distances = knn(PCs, 60, "pacmap")
    pacmap = optional("pacmap")
    for local in (False, True):
        name = "localmap" if local else "pacmap"
        ours, scores = {}, {}
        for threads in (1, ALL_THREADS):
            t, (emb, pairs) = timed(lambda: korvel_pacmap(PCs, neighbors, distances, threads, local))
            ours[threads], scores[f"korvel {threads} thread(s)"] = t, recall(neighbors, emb)
        peers = {}
        if pacmap is not None:
            import numba

            cls = pacmap.LocalMAP if local else pacmap.PaCMAP
            pair_neighbors = np.stack([np.repeat(np.arange(n), K), pairs.ravel()], 1).astype(np.int32)
            make = lambda pn: cls(n_components=2, n_neighbors=K, MN_ratio=M_MN / K, FP_ratio=M_FP / K,
                                  num_iters=PHASES, pair_neighbors=pn, apply_pca=False, random_state=0)
            small = min(n, 2000)  # compiled (or loaded from numba's cache) before timing
            make(pair_neighbors[:small * K] % small).fit_transform(PCs[:small], init="pca")
            times = {}
            for threads in ours:
                with peer_threads(threads):
                    times[threads], emb = timed(lambda: make(pair_neighbors).fit_transform(PCs, init="pca"))
                scores[f"pacmap {cls.__name__} {threads} thread(s)"] = recall(neighbors, emb)
            label = (f"pacmap {pacmap.__version__} {cls.__name__} (same neighbour pairs, numba {numba.__version__} "
                     "on {threads} thread(s), BLAS on {threads})")
            peers[label] = times
        else:
            peers["pacmap package"] = None
        report(f"{name}: {n:,} cells x {d} PCs, {K} neighbour pairs, phases {PHASES}", ours, peers)
        print("  kNN recall@10:", ", ".join(f"{k} {v:.3f}" for k, v in scores.items()))


# ---- UMAP ---------------------------------------------------------------------------------

def bench_umap(n, d, k=15, epochs=200):
    rng = np.random.default_rng(1)
    X = make_pcs(rng, n, d)
    neighbors, distances = knn(X, k, "umap")
    umap_ = optional("umap.umap_")

    # Fuzzy weights (per-row bandwidths) on the same table.
    ours = {}
    for threads in (1, ALL_THREADS):
        data = np.empty(n * k, np.float32)
        ours[threads], _ = timed(lambda: em.umap_fuzzy_weights(distances, data, threads))
    peers = {}
    graph = None
    if umap_ is not None:
        idx = neighbors.astype(np.int64)
        # umap-learn expects each cell first in its own row, at distance 0.
        knn_indices = np.hstack([np.arange(n)[:, None], idx])
        knn_dists = np.hstack([np.zeros((n, 1), np.float32), np.sqrt(distances)])
        umap_.fuzzy_simplicial_set(X[:1000], k + 1, 0, "euclidean", knn_indices=knn_indices[:1000] % 1000,
                                   knn_dists=knn_dists[:1000])  # compile first
        t, out = timed(lambda: umap_.fuzzy_simplicial_set(X, k + 1, 0, "euclidean", knn_indices=knn_indices,
                                                          knn_dists=knn_dists))
        peers["umap-learn fuzzy_simplicial_set (incl. symmetrisation)"] = t
        graph = out[0].tocoo()
    else:
        peers["umap-learn"] = None
    report(f"umap_fuzzy_weights: {n:,} cells x {k} neighbours", ours, peers)

    # Layout on one graph: umap-learn's symmetrised graph, or ours made symmetric.
    if graph is None:
        data = np.empty(n * k, np.float32)
        em.umap_fuzzy_weights(distances, data, ALL_THREADS)
        head = np.repeat(np.arange(n, dtype=np.int32), k)
        tail, weights = neighbors.ravel().astype(np.int32), data
    else:
        head, tail, weights = graph.row.astype(np.int32), graph.col.astype(np.int32), graph.data.astype(np.float32)
    a, b = 1.577, 0.895
    start = X[:, :2].copy()
    ours, scores = {}, {}
    for threads in (1, ALL_THREADS):
        emb = start.copy()
        ours[threads], _ = timed(lambda: em.umap_optimize(emb, head, tail, weights, epochs, a, b, 1.0, 1.0, 5, 0,
                                                          threads))
        scores[f"korvel {threads} thread(s)"] = recall(neighbors, emb)
    peers = {}
    if umap_ is not None:
        from umap.layouts import optimize_layout_euclidean
        # umap-learn 0.6 offers several optimisers, "compatibility" being the plain SGD that 0.5 always runs
        sgd = ({"optimizer": "compatibility"}
               if "optimizer" in inspect.signature(optimize_layout_euclidean).parameters else {})
        scaled = 10 * (start - start.min(0)) / (start.max(0) - start.min(0))
        eps = umap_.make_epochs_per_sample(weights.astype(np.float64), epochs)
        for parallel in (False, True):
            small = np.arange(1000, dtype=np.int32)
            optimize_layout_euclidean(scaled[:1000].copy(), scaled[:1000].copy(), small, small[::-1].copy(), 2,
                                      1000, np.ones(1000), a, b, np.array([1, 2, 3], np.int64),
                                      parallel=parallel, **sgd)  # compile first
            emb = scaled.copy()
            t, emb = timed(lambda: optimize_layout_euclidean(emb, emb, head, tail, epochs, n, eps, a, b,
                                                             np.array([1, 2, 3], np.int64), 1.0, 1.0, 5,
                                                             parallel=parallel, move_other=True, **sgd))
            label = f"umap-learn optimize_layout_euclidean ({'parallel, all threads' if parallel else 'serial'})"
            peers[label] = t
            scores[label.split(" (")[0] + (" parallel" if parallel else " serial")] = recall(neighbors, emb)
    else:
        peers["umap-learn"] = None
    report(f"umap_optimize: {n:,} vertices, {len(head):,} edges, {epochs} epochs", ours, peers)
    print("  kNN recall@10:", ", ".join(f"{k} {v:.3f}" for k, v in scores.items()))


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--quick", action="store_true", help="10,000 cells instead of 100,000")
    p.add_argument("--only", choices=("pacmap", "umap"))
    p.add_argument("--threads", type=int, default=common.ALL_THREADS, help="the 'all threads' team size")
    a = parse_args(p)
    ALL_THREADS = a.threads
    n = 10_000 if a.quick else 100_000
    if a.only in (None, "pacmap"):
        bench_pacmap(n, 50)
    if a.only in (None, "umap"):
        bench_umap(n, 50)
