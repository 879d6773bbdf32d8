"""k-means on principal-component-like data: centroidfit against
scikit-learn's KMeans (Lloyd) and faiss's Kmeans, all from the same initial
centroids and for the same number of iterations, at 1 and all threads.
Prints times, time ratios and the inertia each reaches.

    python benchmarks/bench_centroidfit.py            # 10^6 cells x 50 dimensions
    python benchmarks/bench_centroidfit.py --quick    # 10^5 cells
    python benchmarks/bench_centroidfit.py --busy-thread   # 300,000 cells, k = 50, beside a busy Python thread
"""
import argparse

import numpy as np
from threadpoolctl import threadpool_limits

from common import ALL_THREADS, best_of, busy_thread_report, optional, parse_args, report
from korvel.x86_64_v3 import centroidfit as cf

CHUNK_SIZE = 1024


def make_data(rng, n, d, groups=200):
    """Cells around `groups` centres of differing spread, like principal components."""
    centers = rng.normal(0, 4, (groups, d)).astype(np.float32)
    scale = rng.uniform(0.5, 2.0, groups).astype(np.float32)
    g = rng.integers(0, groups, n)
    return (centers[g] + rng.normal(0, 1, (n, d)).astype(np.float32) * scale[g, None]).astype(np.float32)


def inertia(X, C):
    """Sum of squared distances to the nearest centroid (float64 accumulation)."""
    cn = (C.astype(np.float64) ** 2).sum(1)
    total = 0.0
    for s in range(0, len(X), 65536):
        x = X[s:s + 65536]
        part = cn[None, :] - 2.0 * (x @ C.T)
        total += float(part.min(1).sum() + (x.astype(np.float64) ** 2).sum())
    return total


def outputs(n, d, k):
    """labels, the two centroid buffers, sizes, min distances, norms."""
    return [np.zeros(n, np.uint32), np.empty((k, d), np.float32), np.empty((k, d), np.float32), np.empty(k, np.uint32),
            np.empty(n, np.float32), np.empty(n, np.float32)]


def korvel_fit(X, C0, iters, threads, out=None):
    """`out`: outputs() to reuse (every one is written afresh)."""
    n, d = X.shape
    out = out or outputs(n, d, len(C0))
    # The random start of SEED: the same centroids as C0 (initial_centroids).
    it = cf.centroidfit(X, *out, False, 5, iters, 0.0, 2.0, CHUNK_SIZE, SEED, threads > 1, threads)
    return out[1 + it % 2], it


def initial_centroids(X, k):
    """The random start's centroids (one iteration leaves them in `centroids`)."""
    n, d = X.shape
    C = np.empty((k, d), np.float32)
    cf.centroidfit(X, np.zeros(n, np.uint32), C, np.empty_like(C), np.empty(k, np.uint32), np.empty(n, np.float32),
                   np.empty(0, np.float32), False, 5, 1, 0.0, 2.0, CHUNK_SIZE, SEED, False, 1)
    return C


def sklearn_fit(X, C0, iters, threads):
    from sklearn.cluster import KMeans

    with threadpool_limits(threads, "openmp"):
        km = KMeans(len(C0), init=C0, n_init=1, max_iter=iters, tol=0.0, algorithm="lloyd").fit(X)
    if km.n_iter_ != iters:
        print(f"  (scikit-learn stopped after {km.n_iter_} iterations: labels unchanged)")
    return km.cluster_centers_.astype(np.float32)


def faiss_fit(faiss, X, C0, iters, threads):
    faiss.omp_set_num_threads(threads)
    km = faiss.Kmeans(X.shape[1], len(C0), niter=iters, seed=SEED, max_points_per_centroid=len(X), verbose=False)
    km.train(X, init_centroids=C0)
    return km.centroids


SEED = 42


def bench_busy_thread(quick, iters):
    n, d, k = 100_000 if quick else 300_000, 50, 50
    X = make_data(np.random.default_rng(0), n, d)
    C0 = initial_centroids(X, k)
    out = outputs(n, d, k)
    busy_thread_report(f"centroidfit, {n:,} cells x {d} dims, k = {k}, {iters} Lloyd iterations",
                       lambda: korvel_fit(X, C0, iters, ALL_THREADS, out), ALL_THREADS)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--cells", type=int, default=None)
    ap.add_argument("--iterations", type=int, default=10)
    ap.add_argument("--k", type=int, nargs="+", default=[1000, 50])
    ap.add_argument("--skip-peer", action="store_true")
    args = parse_args(ap, busy_thread_mode="centroidfit of 300,000 x 50, k 50 (100,000 cells with --quick)")
    if args.busy_thread:
        bench_busy_thread(args.quick, args.iterations)
        return
    n = args.cells or (100_000 if args.quick else 1_000_000)
    d, iters = 50, args.iterations
    X = make_data(np.random.default_rng(0), n, d)
    faiss = None if args.skip_peer else optional("faiss")
    sklearn = None if args.skip_peer else optional("sklearn")
    threads = sorted({1, ALL_THREADS})
    for k in args.k:
        C0 = initial_centroids(X, k)
        ours, peers, fits = {}, {}, {}
        for t in threads:
            result = {}
            ours[t] = best_of(lambda: result.update(fit=korvel_fit(X, C0, iters, t)), repeat=1)
            fits[f"korvel {t}"] = result["fit"][0]
            assert result["fit"][1] == iters
        for t in threads:
            if sklearn:
                result = {}
                peers[f"scikit-learn KMeans, {t} thread(s)"] = best_of(
                    lambda: result.update(C=sklearn_fit(X, C0, iters, t)), repeat=1)
                fits[f"scikit-learn {t}"] = result["C"]
            else:
                peers[f"scikit-learn KMeans, {t} thread(s)"] = None
            if faiss:
                result = {}
                peers[f"faiss Kmeans, {t} thread(s)"] = best_of(lambda: result.update(C=faiss_fit(faiss, X, C0, iters, t)),
                                                               repeat=1)
                fits[f"faiss {t}"] = result["C"]
            else:
                peers[f"faiss Kmeans, {t} thread(s)"] = None
        report(f"k-means, {n:,} cells x {d} dims, k = {k}, {iters} Lloyd iterations from the same centroids", ours,
               peers)
        print("  inertia: " + ", ".join(f"{name} {inertia(X, C):.6g}" for name, C in fits.items()))


if __name__ == "__main__":
    main()
