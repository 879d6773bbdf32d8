"""nearscan_self against faiss IndexIVFFlat (the same cluster-pruned search,
nprobe = num_clusters_searched, on the same centroids) and pynndescent, on
simulated principal components: time and recall@k against an exact float64
search of a sample of cells.

The clustering (faiss k-means) is shared and not timed; faiss adds the cells
to its lists before its timed search, as nearscan's caller groups them by
cluster before the call. nearscan runs SciPy's BLAS on one thread during its
calls itself; nothing is pinned here.

With --busy-thread: nearscan_self of 100,000 cells, k = 15, beside a busy
Python thread instead (clustered by centroidfit where faiss is missing).
"""
import argparse

import numpy as np

from common import ALL_THREADS, best_of, busy_thread_report, load_v4, optional, parse_args, report

ns = load_v4("nearscan")

faiss = optional("faiss")
pynndescent = optional("pynndescent")
numba = optional("numba")


def simulated_pcs(rng, n, d, types=300):
    """Cell types of different sizes and spreads, fading over the components."""
    weights = rng.dirichlet(np.full(types, 0.7))
    centers = rng.normal(scale=3.0, size=(types, d)) * np.linspace(1.5, 0.3, d)
    labels = rng.choice(types, n, p=weights)
    scale = rng.uniform(0.4, 1.2, types)[labels, None] * np.linspace(1.0, 0.4, d)
    return (centers[labels] + rng.normal(size=(n, d)) * scale).astype(np.float32)


def exact_neighbors(X, queries, k):
    """Positions of the k nearest other cells of each sampled cell, float64."""
    Q = X[queries].astype(np.float64)
    best_d = np.full((len(Q), 0), np.inf)
    best_i = np.zeros((len(Q), 0), np.int64)
    for start in range(0, len(X), 200_000):
        B = X[start:start + 200_000].astype(np.float64)
        D = (Q ** 2).sum(1)[:, None] - 2 * Q @ B.T + (B ** 2).sum(1)[None]
        D[queries[:, None] == np.arange(start, start + len(B))[None]] = np.inf
        best_d = np.concatenate([best_d, D], 1)
        best_i = np.concatenate([best_i, np.broadcast_to(np.arange(start, start + len(B)), D.shape)], 1)
        keep = np.argpartition(best_d, k, axis=1)[:, :k]
        best_d = np.take_along_axis(best_d, keep, 1)
        best_i = np.take_along_axis(best_i, keep, 1)
    return best_i


def recall(found, truth):
    return np.mean([len(np.intersect1d(f, t)) / len(t) for f, t in zip(found, truth)])


def cluster(X, C):
    """k-means labels and centroids of X in C clusters: faiss's, whose index
    the peer searches, else centroidfit's."""
    if faiss is not None:
        km = faiss.Kmeans(X.shape[1], C, niter=10, seed=1, max_points_per_centroid=256)
        km.train(X)
        return km.index.search(X, 1)[1][:, 0], km.centroids.astype(np.float32)
    from korvel.x86_64_v3 import centroidfit as cf

    n, d = X.shape
    labels = np.zeros(n, np.uint32)
    centroids = [np.empty((C, d), np.float32), np.empty((C, d), np.float32)]
    it = cf.centroidfit(X, labels, *centroids, np.empty(C, np.uint32), np.empty(n, np.float32),
                        np.empty(0, np.float32), True, 5, 10, 0.0, 2.0, 1024, 1, True, ALL_THREADS)
    return labels, centroids[it % 2]


def grouped(X, labels, C):
    """The cells grouped by cluster, as nearscan takes them: (the grouping
    order, the grouped rows, the cell id at each position, the cluster sizes,
    the rows' squared norms)."""
    order = np.argsort(labels, kind="stable")
    Xs = np.ascontiguousarray(X[order])
    return (order, Xs, order.astype(np.uint32), np.bincount(labels, minlength=C).astype(np.uint32),
            np.einsum("ij,ij->i", Xs, Xs))


def searcher(Xs, sorted_order, counts, norms, centroids, k, ncs):
    """(the neighbour table, a function of the thread count that runs
    nearscan_self into it): the outputs are allocated once."""
    n = len(Xs)
    nb = np.empty((n, k), np.uint32)
    dist = np.empty((n, k), np.float32)
    cd = np.empty((n, ncs), np.float32)
    nc = np.empty((n, ncs), np.uint32)

    def run(threads):
        ns.nearscan_self(Xs, sorted_order, centroids, counts, nb, dist, norms, cd, nc, k, ncs, 256, 256, False,
                         threads)

    return nb, run


def bench_busy_thread(quick, ncs):
    n, d, k = 20_000 if quick else 100_000, 50, 15
    C = int(round(np.sqrt(n)))
    X = simulated_pcs(np.random.default_rng(0), n, d)
    labels, centroids = cluster(X, C)
    _, *cells = grouped(X, labels, C)
    _, run = searcher(*cells, centroids, k, ncs)
    busy_thread_report(f"nearscan_self, {n:,} cells x {d} dims, {C} clusters ({'faiss' if faiss else 'centroidfit'} "
                       f"k-means), {ncs} searched, k = {k}", lambda: run(ALL_THREADS), ALL_THREADS)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="100,000 cells")
    ap.add_argument("--cells", type=int, default=1_000_000)
    ap.add_argument("--dims", type=int, default=50)
    ap.add_argument("--searched", type=int, default=5, help="clusters searched per cell (faiss nprobe)")
    ap.add_argument("--neighbors", type=int, nargs="+", default=[15, 30])
    ap.add_argument("--no-pynndescent", action="store_true")
    args = parse_args(ap, busy_thread_mode="nearscan_self of 100,000 x 50, k 15 (20,000 cells with --quick)")
    if args.busy_thread:
        bench_busy_thread(args.quick, args.searched)
        return
    n = 100_000 if args.quick else args.cells
    d, ncs = args.dims, args.searched
    C = int(round(np.sqrt(n)))
    rng = np.random.default_rng(0)
    X = simulated_pcs(rng, n, d)
    print(f"{n:,} cells x {d} dimensions, {C} clusters, {ncs} searched; {ALL_THREADS} processors")
    if faiss is None:
        raise SystemExit("faiss-cpu is needed for the clustering and as the peer")

    labels, centroids = cluster(X, C)
    order, *cells = grouped(X, labels, C)
    sample = rng.choice(n, 1000, replace=False)

    quantizer = faiss.IndexFlatL2(d)
    quantizer.add(centroids)
    ivf = faiss.IndexIVFFlat(quantizer, d, C)
    ivf.is_trained = True
    ivf.add(X)
    ivf.nprobe = ncs

    for k in args.neighbors:
        truth = exact_neighbors(X, sample, k)
        nb, ours = searcher(*cells, centroids, k, ncs)
        times = {t: best_of(lambda: ours(t), repeat=2) for t in (1, ALL_THREADS)}
        position_of = np.empty(n, np.int64)
        position_of[order] = np.arange(n)
        found = nb[position_of[sample]]
        print(f"\n-- k = {k}: recall@{k} korvel {recall(found, truth):.4f}")

        peers = {}
        faiss_found = None
        for t in (1, ALL_THREADS):
            faiss.omp_set_num_threads(t)
            res = {}
            peers[f"faiss IndexIVFFlat search, nprobe={ncs}, {t} thread(s)"] = best_of(
                lambda: res.update(I=ivf.search(X, k + 1)[1]), repeat=1)
            faiss_found = res["I"]
        faiss_rows = faiss_found[sample]
        faiss_rows = np.array([r[r != q][:k] for r, q in zip(faiss_rows, sample)])
        print(f"   recall@{k} faiss {recall(faiss_rows, truth):.4f}")

        if pynndescent is not None and not args.no_pynndescent:
            pynndescent.NNDescent(X[:3000], n_neighbors=k + 1, random_state=0)  # compile first
            for t in (ALL_THREADS,):
                if numba is not None:
                    numba.set_num_threads(t)
                res = {}

                def nnd():
                    index = pynndescent.NNDescent(X, n_neighbors=k + 1, n_jobs=t, random_state=0,
                                                  low_memory=True, compressed=True)
                    res["I"] = index.neighbor_graph[0]

                peers[f"pynndescent NNDescent graph, {t} thread(s)"] = best_of(nnd, repeat=1)
                rows = np.array([r[r != q][:k] for r, q in zip(res["I"][sample], sample)])
                print(f"   recall@{k} pynndescent {recall(rows, truth):.4f}")
        report(f"nearscan_self, k = {k}", times, peers)


if __name__ == "__main__":
    main()
