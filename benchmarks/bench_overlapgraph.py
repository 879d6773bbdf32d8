"""overlapgraph against the SciPy product route: S = (A + I)(A + I)^T without
its diagonal, entries with s >= min_shared_neighbors, weights s / (2k + 2 - s),
on the k-nearest-neighbour lists of simulated cells."""
import argparse

import numpy as np
import scipy.sparse as sp

from common import ALL_THREADS, best_of, parse_args, report
from korvel.x86_64_v2 import overlapgraph as og


def knn_lists(rng, n, k):
    """Neighbour lists with the locality of a real kNN graph: each cell's
    neighbours are drawn from a window of cells around it."""
    offsets = rng.integers(1, 4 * k, (n, k))
    rows = (np.arange(n)[:, None] + offsets * rng.choice([-1, 1], (n, k))) % n
    # Make the k entries of a row distinct by shifting repeats past the window.
    rows.sort(1)
    dup = np.zeros_like(rows, bool)
    dup[:, 1:] = rows[:, 1:] == rows[:, :-1]
    rows[dup] = (rows[dup] + 8 * k + np.nonzero(dup)[1]) % n
    return rows.astype(np.uint32)


def scipy_route(neighbors, min_shared):
    n, k = neighbors.shape
    A = sp.csr_matrix((np.ones(n * k, np.float32), neighbors.ravel().astype(np.int64), np.arange(0, n * k + 1, k)),
                      shape=(n, n))
    B = A + sp.identity(n, np.float32, format="csr")
    S = (B @ B.T).tocsr()
    S.setdiag(0)
    S.eliminate_zeros()
    S.data[S.data < min_shared] = 0
    S.eliminate_zeros()
    S.data = S.data / (2 * k + 2 - S.data)
    S.sort_indices()
    return S


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="100,000 cells")
    ap.add_argument("--cells", type=int, default=1_000_000)
    ap.add_argument("--neighbors", type=int, nargs="+", default=[15, 30])
    ap.add_argument("--min-shared", type=int, default=1)
    args = parse_args(ap)
    n = 100_000 if args.quick else args.cells
    rng = np.random.default_rng(0)
    for k in args.neighbors:
        neighbors = knn_lists(rng, n, k)
        indptr = np.empty(n + 1, np.int64)
        result = {}

        def ours(threads):
            result["graph"] = og.overlapgraph(neighbors, None, indptr, args.min_shared, "neighbors", threads)

        times = {t: best_of(lambda: ours(t), repeat=2) for t in (1, ALL_THREADS)}
        S = {}
        peer = best_of(lambda: S.update(S=scipy_route(neighbors, args.min_shared)), repeat=1)
        indices, data = result["graph"]
        assert np.array_equal(indptr, S["S"].indptr) and np.array_equal(indices, S["S"].indices)
        assert np.allclose(data, S["S"].data, rtol=1e-6)
        report(f"overlapgraph, {n:,} cells, k = {k} ({indptr[-1]:,} entries)", times,
               {"SciPy (A + I)(A + I)^T route, 1 thread": peer})


if __name__ == "__main__":
    main()
