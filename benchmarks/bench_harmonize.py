"""Harmony integration against harmonypy on the same PCs and batches: time per
outer and per clustering iteration, the clustering iterations each ran, batch
mixing (mean inverse Simpson index of the batches among
each cell's 30 nearest neighbours, 1 = unmixed, the number of batches = fully
mixed) and cell-type ARI (k-means of the corrected PCs against the true types).
Also row normalisation against NumPy's two usual routes (norm and einsum)
and label transfer against a NumPy bincount vote. With --busy-thread: harmony
of 40,000 cells beside a busy Python thread instead."""
import argparse
import inspect
import contextlib
import io
import time

import numpy as np
from sklearn.cluster import KMeans
from sklearn.metrics import adjusted_rand_score
from sklearn.neighbors import NearestNeighbors

from common import ALL_THREADS, best_of, busy_thread_report, optional, parse_args, report
from korvel.x86_64_v3 import harmonize as hm

harmonypy = optional("harmonypy")


def simulate(rng, cells, dims, batches, types):
    """Cell types as Gaussian clusters; each batch shifts every type its own way
    and holds the types in its own proportions."""
    centers = rng.normal(size=(types, dims)) * 3
    batch = rng.integers(0, batches, cells)
    share = rng.dirichlet(np.ones(types) * 2, batches)
    cell_type = np.array([rng.choice(types, p=share[b]) for b in batch])
    shift = rng.normal(size=(batches, dims)) * 1.5
    pcs = centers[cell_type] + shift[batch] + rng.normal(size=(cells, dims))
    return pcs.astype(np.float32), batch.astype(np.uint32), cell_type


def mixing(emb, batch, batches, rng, queries=5000, k=30):
    q = rng.choice(len(emb), min(queries, len(emb)), replace=False)
    nn = NearestNeighbors(n_neighbors=k).fit(emb)
    idx = nn.kneighbors(emb[q], return_distance=False)
    p = np.stack([np.bincount(batch[row], minlength=batches) for row in idx]) / k
    return float(np.mean(1 / (p**2).sum(1)))


def type_ari(emb, cell_type, types):
    labels = KMeans(types, n_init=3, random_state=0).fit_predict(emb)
    return adjusted_rand_score(cell_type, labels)


SETTINGS = dict(max_clustering_iterations=20, block_proportion=0.05, clustering_tolerance=1e-3, theta=2.0, tau=0.0,
                alpha=0.2, sigma=0.1)


def inner_counts(lines):
    """Clustering iterations of each outer iteration, from the progress lines."""
    counts, n = [], 0
    for line in lines:
        if line.startswith("Clustering iteration"):
            n += 1
        elif line.startswith("Completed"):
            counts.append(n)
            n = 0
    return counts


def korvel_call(pcs, batch, batches, Z, Y, R, threads, iterations, seed=0, verbose=True):
    """harmony on Z, Y and R in place."""
    s = SETTINGS
    hm.harmony(pcs, Z, Y, R, batch, batches, iterations, s["max_clustering_iterations"], s["block_proportion"],
               -np.inf, True, s["clustering_tolerance"], s["theta"], s["tau"], s["alpha"], s["sigma"], 256, seed,
               verbose, threads)


def korvel_run(pcs, batch, batches, Z0, Y0, threads, iterations, seed=0):
    Z, Y = Z0.copy(), Y0.copy()
    R = np.empty((len(Z), len(Y)), np.float32)
    out = io.StringIO()
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(out):
        korvel_call(pcs, batch, batches, Z, Y, R, threads, iterations, seed)
    return Z, time.perf_counter() - t0, inner_counts(out.getvalue().splitlines())


def starting_point(pcs, clusters, seed=0):
    """Z0 (the rows of pcs scaled to unit length) and Y0 (k-means centroids of Z0)."""
    Z0 = pcs / np.linalg.norm(pcs, axis=1, keepdims=True)
    Y0 = KMeans(clusters, n_init=1, max_iter=25, random_state=seed).fit(Z0).cluster_centers_.astype(np.float32)
    return Z0.astype(np.float32), np.ascontiguousarray(Y0)


def korvel_harmony(pcs, batch, batches, clusters, threads, iterations, seed=0):
    Z0, Y0 = starting_point(pcs, clusters, seed)
    # Best of three of each run: on a machine shared with other work one run
    # may stall, and the difference of two runs magnifies that.
    one = min(korvel_run(pcs, batch, batches, Z0, Y0, threads, 1, seed)[1] for _ in range(3))
    Z, total, counts = min((korvel_run(pcs, batch, batches, Z0, Y0, threads, iterations, seed) for _ in range(3)),
                           key=lambda run: run[1])
    return Z, total, one, counts


def peer_harmony(pcs, batch, clusters, iterations):
    import pandas as pd

    meta = pd.DataFrame({"batch": batch.astype(str)})
    s = SETTINGS

    # Releases before 2 (NumPy code) take no alpha: their ridge is fixed.
    extra = {"alpha": s["alpha"]} if "alpha" in inspect.signature(harmonypy.run_harmony).parameters else {}

    def run(n):
        t0 = time.perf_counter()
        ho = harmonypy.run_harmony(pcs.astype(np.float64), meta, ["batch"], theta=s["theta"], sigma=s["sigma"],
                                   nclust=clusters, tau=s["tau"], block_size=s["block_proportion"],
                                   max_iter_harmony=n, max_iter_kmeans=s["max_clustering_iterations"],
                                   epsilon_cluster=s["clustering_tolerance"], epsilon_harmony=-np.inf,
                                   verbose=False, **extra)
        return ho, time.perf_counter() - t0

    _, one = run(1)
    ho, total = run(iterations)
    Z = np.asarray(ho.Z_corr)
    if Z.shape[0] != len(pcs):
        Z = Z.T
    rounds = getattr(ho, "kmeans_rounds", None)  # not kept by releases before 2
    return Z, total, one, None if rounds is None else [int(r) for r in rounds]


def per_iteration(total, one, counts):
    """Time per outer and per clustering iteration over outer iterations 2 and
    later: a run of one outer iteration (set-up included) is subtracted, the
    same way for both programs."""
    outer = (total - one) / (len(counts) - 1)
    return outer, (total - one) / sum(counts[1:])


def bench_harmony(args, rng):
    pcs, batch, cell_type = simulate(rng, args.cells, 50, 4, 12)
    clusters = 100
    print(f"\n== harmony: {args.cells:,} cells x 50 PCs x 4 batches, 100 clusters, {args.iterations} outer iterations "
          f"of at most {SETTINGS['max_clustering_iterations']} clustering iterations (tolerance "
          f"{SETTINGS['clustering_tolerance']:g}); times per iteration are over outer iterations 2 to "
          f"{args.iterations} (a one-iteration run subtracted), the correction included")
    print(f"  before correction: mixing {mixing(pcs, batch, 4, rng):.2f} of 4, type ARI {type_ari(pcs, cell_type, 12):.3f}")
    ours = {}
    for threads in (1, ALL_THREADS):
        Z, total, one, counts = korvel_harmony(pcs, batch, 4, clusters, threads, args.iterations)
        ours[threads] = per_iteration(total, one, counts)
        print(f"  korvel, {threads:>3} thread(s): {ours[threads][0] * 1e3:8.1f} ms per outer iteration, "
              f"{ours[threads][1] * 1e3:7.2f} ms per clustering iteration; clustering iterations per outer "
              f"iteration {counts}; mixing {mixing(Z, batch, 4, rng):.2f}, type ARI {type_ari(Z, cell_type, 12):.3f}")
    if harmonypy is None or args.skip_peer:
        print("  harmonypy: skipped")
        return
    Z, total, one, counts = peer_harmony(pcs, batch, clusters, args.iterations)
    if counts is None:  # clustering iterations unknown: per outer iteration only
        outer, inner = (total - one) / (args.iterations - 1), None
        detail = "clustering iterations not reported"
    else:
        outer, inner = per_iteration(total, one, counts)
        detail = f"{inner * 1e3:7.2f} ms per clustering iteration; clustering iterations per outer iteration {counts}"
    print(f"  harmonypy {harmonypy.__version__} (all threads): {outer * 1e3:8.1f} ms per outer iteration, {detail}; "
          f"mixing {mixing(Z, batch, 4, rng):.2f}, type ARI {type_ari(Z, cell_type, 12):.3f}")
    for name, i in (("outer", 0), ("clustering", 1)):
        if (outer, inner)[i] is None:
            continue
        ratios = ", ".join(f"{(outer, inner)[i] / t[i]:5.1f}x at {n} thread(s)" for n, t in ours.items())
        print(f"  speed-up of korvel per {name} iteration (harmonypy's time / korvel's): {ratios}")


def bench_busy_thread(args, rng):
    cells, batches, clusters = args.cells, 4, 100
    pcs, batch, _ = simulate(rng, cells, 50, batches, 12)
    Z0, Y0 = starting_point(pcs, clusters)
    Z, Y, R = np.empty_like(Z0), np.empty_like(Y0), np.empty((len(Z0), len(Y0)), np.float32)

    def start():
        np.copyto(Z, Z0)
        np.copyto(Y, Y0)

    # Not verbose: a progress line takes the interpreter lock to print.
    busy_thread_report(f"harmony, {cells:,} cells x 50 PCs x {batches} batches, {clusters} clusters, "
                       f"{args.iterations} outer iterations",
                       lambda: korvel_call(pcs, batch, batches, Z, Y, R, ALL_THREADS, args.iterations, verbose=False),
                       ALL_THREADS, prepare=start)


NUMPY = f"NumPy {np.__version__}, single-threaded"


def bench_normalize_rows(args, rng):
    x = rng.normal(size=(args.cells * 10, 50)).astype(np.float32)
    out = np.empty_like(x)
    ours = {t: best_of(lambda t=t: hm.normalize_rows(x, out, t, False)) for t in (1, ALL_THREADS)}
    by_norm = best_of(lambda: np.divide(x, np.linalg.norm(x, axis=1, keepdims=True), out=out))
    by_einsum = best_of(lambda: np.divide(x, np.sqrt(np.einsum("ij,ij->i", x, x))[:, None], out=out))
    report(f"normalize_rows, {x.shape[0]:,} x {x.shape[1]} float32", ours, {
        f"x / norm(x, axis=1) ({NUMPY})": by_norm,
        f"x / sqrt(einsum('ij,ij->i', x, x))[:, None] ({NUMPY})": by_einsum})


def bench_label_transfer(args, rng):
    k, num_types = 30, 30
    types = rng.integers(0, num_types, args.cells).astype(np.uint32)
    neighbors = rng.integers(0, args.cells, (args.cells * 5, k)).astype(np.uint32)
    n = len(neighbors)
    out = [np.empty(n, np.uint32), np.empty(n, np.float32), np.empty(n, np.uint32), np.empty(n, np.float32)]
    ours = {t: best_of(lambda t=t: hm.label_transfer(neighbors, types, num_types, *out, t))
            for t in (1, ALL_THREADS)}

    def bincount_vote():
        # One bincount over (cell, type) codes; argmax takes the lowest of tied types.
        codes = (np.arange(n, dtype=np.int64)[:, None] * num_types + types[neighbors]).ravel()
        counts = np.bincount(codes, minlength=n * num_types).reshape(n, num_types)
        rows = np.arange(n)
        best = counts.argmax(1)
        confidence = counts[rows, best] / np.float32(k)
        counts[rows, best] = -1
        second = counts.argmax(1)
        return best, confidence, second, counts[rows, second] / np.float32(k)

    best, _, second, _ = bincount_vote()
    assert np.array_equal(best, out[0]) and np.array_equal(second, out[2]), "the vote differs from label_transfer's"
    report(f"label_transfer, {n:,} cells x {k} neighbours, {num_types} types", ours,
           {f"np.bincount vote over (cell, type) codes ({NUMPY})": best_of(bincount_vote)})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true",
                    help="20,000 cells instead of 100,000 (or 40,000 with --busy-thread)")
    ap.add_argument("--cells", type=int, default=None)
    ap.add_argument("--iterations", type=int, default=4, help="outer iterations, at least 2")
    ap.add_argument("--skip-peer", action="store_true")
    args = parse_args(ap, busy_thread_mode="harmony of 40,000 x 50, 100 clusters, 4 batches "
                                           "(20,000 cells with --quick)")
    rng = np.random.default_rng(0)
    if args.busy_thread:
        args.cells = 20_000 if args.quick else 40_000
        bench_busy_thread(args, rng)
        return
    if args.cells is None:
        args.cells = 20_000 if args.quick else 100_000
    bench_harmony(args, rng)
    bench_normalize_rows(args, rng)
    bench_label_transfer(args, rng)


if __name__ == "__main__":
    main()
