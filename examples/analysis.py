"""The whole analysis, from counts to a labelled picture, on simulated data.

    python examples/analysis.py [--cells 20000] [--threads N] [--out analysis.png]

Ten cell types in two batches whose genes are scaled differently (a batch
effect) go through quality control, normalisation and log, highly variable
genes, principal components, Harmony, k-means, a neighbour search, a
shared-neighbour graph, communities, label transfer from one batch to the
other, UMAP and PaCMAP layouts, and a picture of both layouts coloured by
community with the communities' names placed beside them. Every stage prints
its time and one figure checked against the simulation or an independent
computation. docs/analysis.md explains what each step hands the next.

The neighbour search (nearscan) and the communities (graphpart) are built for
x86-64-v4 CPUs (AVX-512) only. On other CPUs the example says so, searches
neighbours exactly with scikit-learn and takes k-means clusters as the
communities.
"""
import argparse
import importlib
import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import scipy.sparse as sp

from korvel.x86_64_v2 import embed, genedisp, lowrank, normalize, overlapgraph, screen
from korvel.x86_64_v3 import centroidfit, harmonize

TYPE_NAMES = ["B cell", "T cell", "NK cell", "monocyte", "macrophage", "dendritic", "neutrophil",
              "erythroid", "fibroblast", "endothelial"]
NUM_MITO = 13          # genes 0..12 play the mitochondrial genes
NUM_NEIGHBORS = 20     # one search serves the graph (20), UMAP (15) and PaCMAP (10 of 20)


def usable_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def import_v4():
    """nearscan and graphpart where the CPU runs x86-64-v4, else None and the reason."""
    modules, missing = {}, []
    for name in ("nearscan", "graphpart"):
        try:
            modules[name] = importlib.import_module(f"korvel.x86_64_v4.{name}")
        except ImportError as exc:
            modules[name] = None
            missing.append(str(exc))
    return modules["nearscan"], modules["graphpart"], missing


# ---------------------------------------------------------------- simulation

def simulate(cells, genes=2000, types=len(TYPE_NAMES), seed=0, threads=1):
    """Poisson counts of `types` cell types in two batches.

    Each type raises 40 marker genes; batch 1 scales every gene by its own
    factor and has shallower cells; 2% of the cells are damaged (most of
    their counts mitochondrial). Returns the CSR counts (float32), the true
    types, the batches, the damaged cells and the marker genes.
    """
    rng = np.random.default_rng(seed)
    base = rng.gamma(0.6, 1.0, genes)
    base[:NUM_MITO] = 0.03 * base.sum() / NUM_MITO        # about 3% mitochondrial counts
    fold = np.ones((types, genes))
    markers = np.zeros(genes, bool)
    for t in range(types):
        chosen = rng.choice(np.arange(NUM_MITO, genes), 40, replace=False)
        fold[t, chosen] = rng.lognormal(1.2, 0.4, 40)
        markers[chosen] = True
    batch_factor = np.stack([np.ones(genes), rng.lognormal(0.0, 0.3, genes)])
    batch_factor[1, :NUM_MITO] = 1
    profile = base * fold[:, None, :] * batch_factor[None, :, :]   # types x batches x genes
    profile /= profile.sum(-1, keepdims=True)

    batch = (rng.random(cells) < 0.5).astype(np.uint32)
    weights = rng.dirichlet(np.full(types, 4.0), 2)                 # each batch its own mix
    cell_type = np.empty(cells, np.uint32)
    for b in (0, 1):
        rows = np.flatnonzero(batch == b)
        cell_type[rows] = rng.choice(types, len(rows), p=weights[b])
    depth = rng.lognormal(np.log(2500), 0.35, cells) * np.where(batch == 1, 0.8, 1.0)
    damaged = rng.random(cells) < 0.02

    def block(args):
        start, stop, block_seed = args
        r = np.random.default_rng(block_seed)
        mu = depth[start:stop, None] * profile[cell_type[start:stop], batch[start:stop]]
        hurt = damaged[start:stop]
        mu[hurt, NUM_MITO:] *= 0.3
        mu[hurt, :NUM_MITO] *= 15
        return sp.csr_matrix(r.poisson(mu).astype(np.float32))

    step = 2000
    seeds = np.random.SeedSequence(seed).spawn((cells + step - 1) // step)
    jobs = [(s, min(s + step, cells), seeds[i]) for i, s in enumerate(range(0, cells, step))]
    with ThreadPoolExecutor(max(1, threads)) as pool:     # NumPy's samplers release the GIL
        X = sp.vstack(list(pool.map(block, jobs)), format="csr")
    return X, cell_type, batch, damaged, markers


# ---------------------------------------------------------------- the stages

def quality_control(X, max_mito_fraction, min_genes, threads):
    """Cells with at most `max_mito_fraction` mitochondrial counts and at least `min_genes` genes."""
    n = X.shape[0]
    mt_genes = np.zeros(X.shape[1], np.uint8)
    mt_genes[:NUM_MITO] = 1
    num_counts = np.empty(n, np.uint32)
    num_genes = np.empty(n, np.uint32)
    mito_fraction = np.empty(n, np.float32)
    screen.screen_metrics_csr(X.data, X.indices, X.indptr, mt_genes, num_counts, num_genes, mito_fraction, threads)
    mito_ok = np.empty(n, np.uint8)
    screen.mito_mask_csr(X.data, X.indices, X.indptr, mt_genes, max_mito_fraction, mito_ok, threads)
    return mito_ok.view(bool) & (num_genes >= min_genes)


def log_normalize(X, threads):
    """log1p(x * 10,000 / cell total) of every stored count: the data array of the normalised matrix."""
    data = np.empty(X.nnz, np.float32)
    row_sums = np.empty(X.shape[0], np.uint64)
    normalize.normalize_csr(X.data, X.indices, X.indptr, None, data, row_sums, X.shape[0], 0, threads)
    return data, row_sums


def loess_trend(x, y, span=0.3, grid=200):
    """A local quadratic fit of y on x (tricube weights over the nearest `span`
    of the points), evaluated on a grid and interpolated."""
    q = max(int(np.ceil(span * len(x))), 3)
    at = np.linspace(x.min(), x.max(), grid)
    fitted = np.empty(grid)
    for i, x0 in enumerate(at):
        dist = np.abs(x - x0)
        near = np.argpartition(dist, q - 1)[:q]
        w = (1 - (dist[near] / max(dist[near].max(), 1e-12)) ** 3) ** 3
        coef = np.polyfit(x[near] - x0, y[near], 2, w=np.sqrt(w) + 1e-12)
        fitted[i] = coef[-1]
    return np.interp(x, at, fitted)


def highly_variable_genes(X, batch, num_top, threads):
    """Genes ranked by their variance against the mean-variance trend of
    counts clipped at the trend, per batch; genes highly variable in more
    batches first, then by median rank."""
    genes = X.shape[1]
    ranks = []
    for b in np.unique(batch):
        cells = np.flatnonzero(batch == b).astype(np.int64)
        n = len(cells)
        mean = np.empty(genes, np.float32)
        var = np.empty(genes, np.float32)
        nonzero = np.empty(genes, np.uint32)
        genedisp.gene_mean_and_variance_csr(X.data, X.indices, X.indptr, cells, n, genes, mean, var, nonzero,
                                            threads)
        mean, var = mean.astype(np.float64), var.astype(np.float64)
        varies = var > 0
        trend = np.zeros(genes)
        trend[varies] = 10 ** loess_trend(np.log10(mean[varies]), np.log10(var[varies]))
        sd = np.sqrt(trend)
        clip = (mean + sd * np.sqrt(n)).astype(np.float32)
        clipped = np.empty(genes, np.float32)
        clipped_sq = np.empty(genes, np.float32)
        genedisp.clipped_sum_csr(X.data, X.indices, X.indptr, n, genes, cells, clip, clipped, clipped_sq, threads)
        with np.errstate(divide="ignore", invalid="ignore"):
            norm_var = (n * mean ** 2 + clipped_sq - 2 * clipped * mean) / ((n - 1) * trend)
        norm_var[~varies] = 0
        rank = np.empty(genes)
        rank[np.argsort(-norm_var, kind="stable")] = np.arange(genes)
        ranks.append(rank)
    ranks = np.array(ranks)
    top_in = (ranks < num_top).sum(0)
    # the median of the ranks that made a batch's top; genes in no top come last
    median = np.array([np.median(r[r < num_top]) if (r < num_top).any() else np.inf for r in ranks.T])
    return np.sort(np.lexsort((median, -top_in))[:num_top])


def principal_components(Xn, k, threads, seed=0, subspace_size=None):
    """The first k principal components of the centred, gene-scaled matrix
    `Xn` (cells x genes, CSR with float32 values); also whether they converged."""
    C = Xn.tocsc()
    cells, genes = Xn.shape
    PCs = np.empty((cells, k), np.float32)
    m = subspace_size or 3 * k
    converged = lowrank.irlba(Xn.data, Xn.indices, Xn.indptr, C.data, C.indices, C.indptr,
                              cells, genes, k, m, 1e-5, 200, seed, True, True, threads, 1024, PCs)
    return PCs, converged


def pca_residual(Xn, PCs):
    """Largest relative residual |Z Zt p - s^2 p| / (s^2 |p|) of the columns
    p of PCs (s^2 = p.p) as singular pairs of the standardised matrix Z,
    computed in float64 with SciPy."""
    X = Xn.astype(np.float64)
    n = X.shape[0]
    mean = np.asarray(X.mean(0)).ravel()
    var = (np.asarray(X.multiply(X).mean(0)).ravel() - mean ** 2) * n / (n - 1)
    sd = np.sqrt(np.maximum(var, 0))
    sd[~(sd >= 1e-8)] = 1e-8
    P = PCs.astype(np.float64)
    W = (X.T @ P - np.outer(mean, P.sum(0))) / sd[:, None]          # Zt P
    ZW = X @ (W / sd[:, None]) - (mean / sd) @ W                    # Z Zt P
    s2 = (P * P).sum(0)
    return float(np.max(np.linalg.norm(ZW - P * s2, axis=0) / (s2 * np.linalg.norm(P, axis=0))))


def kmeans(X, num_clusters, threads, seed=0, iterations=25):
    """k-means of the rows of X: labels, final centroids, cluster sizes, squared row norms."""
    n, d = X.shape
    labels = np.zeros(n, np.uint32)
    centroids = np.empty((num_clusters, d), np.float32)
    centroids_new = np.empty_like(centroids)
    sizes = np.empty(num_clusters, np.uint32)
    min_distances = np.empty(n, np.float32)
    norms = np.empty(n, np.float32)
    runs = centroidfit.centroidfit(X, labels, centroids, centroids_new, sizes, min_distances, norms,
                                   True, 5, iterations, 1e-4, 2.0, 1024, seed, True, threads)
    final = centroids if runs % 2 == 0 else centroids_new
    return labels, final, sizes, norms


def kmeans_communities(X, num_clusters, threads, tries=5):
    """Stand-in communities: the k-means labelling of least total squared
    distance among a few seeds."""
    best, best_cost = None, np.inf
    for seed in range(tries):
        labels, centroids, _, norms = kmeans(X, num_clusters, threads, seed)
        cost = float(((X - centroids[labels]) ** 2).sum())
        if cost < best_cost:
            best, best_cost = labels, cost
    return best


def harmony(PCs, batch, threads, seed=0):
    """Harmony-corrected components, started from k-means centroids of the scaled rows."""
    n = PCs.shape[0]
    Z = np.empty_like(PCs)
    harmonize.normalize_rows(PCs, Z, threads, True)
    K = int(min(100, max(2, round(n / 30))))
    _, Y, _, _ = kmeans(Z, K, threads, seed)
    Y = np.ascontiguousarray(Y)
    harmonize.normalize_rows(Y, Y, threads, True)
    R = np.empty((n, K), np.float32)
    # At most 10 rounds of 4 clustering iterations; stop when the objective
    # falls by less than 1% (clustering: 0.1%).
    harmonize.harmony(PCs, Z, Y, R, batch, int(batch.max()) + 1, 10, 4, 0.05, 1e-2, True, 1e-3,
                      2.0, 0.0, 0.2, 0.1, 1024, seed, False, max(1, threads))
    return Z


class Search:
    """k nearest neighbours among the cells of each cell's nearest k-means clusters."""

    def __init__(self, nearscan, X, threads, searched, seed=0):
        self.nearscan, self.threads = nearscan, threads
        n = X.shape[0]
        self.num_clusters = int(max(1, round(np.sqrt(n))))
        self.searched = min(searched, self.num_clusters)
        labels, self.centroids, self.sizes, norms = kmeans(X, self.num_clusters, threads, seed)
        self.order = np.argsort(labels, kind="stable").astype(np.uint32)   # cells grouped by cluster
        self.grouped = np.ascontiguousarray(X[self.order])
        self.norms = np.ascontiguousarray(norms[self.order])
        self.labels = labels

    def self_neighbors(self, k):
        """Every cell's k nearest other cells, in cell order: (uint32 ids, float32 squared distances)."""
        n = len(self.order)
        nb = np.empty((n, k), np.uint32)
        dist = np.empty((n, k), np.float32)
        self.nearscan.nearscan_self(self.grouped, self.order, self.centroids, self.sizes, nb, dist, self.norms,
                                    np.empty((n, self.searched), np.float32),
                                    np.empty((n, self.searched), np.uint32),
                                    k, self.searched, 256, 256, True, self.threads)
        neighbors = np.empty_like(nb)
        distances = np.empty_like(dist)
        neighbors[self.order] = nb          # row r was cell order[r]
        distances[self.order] = dist
        return neighbors, distances

    def cross_neighbors(self, Y, k):
        """The k nearest indexed cells of each row of Y, as the indexed cells' own numbers."""
        m = Y.shape[0]
        nb = np.empty((m, k), np.uint32)
        dist = np.empty((m, k), np.float32)
        self.nearscan.nearscan_cross(np.ascontiguousarray(Y, np.float32), self.grouped, self.centroids, self.sizes,
                                     self.norms, nb, dist, np.empty((m, self.searched), np.float32),
                                     np.empty((m, self.searched), np.uint32), np.empty(m, np.float32),
                                     k, self.searched, 256, 256, True, self.threads)
        return self.order[nb], dist


class ExactSearch:
    """The same answers by an exact search with scikit-learn."""

    def __init__(self, X, threads):
        from sklearn.neighbors import NearestNeighbors
        self.index = NearestNeighbors(algorithm="brute", n_jobs=threads).fit(X)

    def self_neighbors(self, k):
        dist, nb = self.index.kneighbors(n_neighbors=k)          # excludes each cell itself
        return nb.astype(np.uint32), (dist ** 2).astype(np.float32)

    def cross_neighbors(self, Y, k):
        dist, nb = self.index.kneighbors(Y, n_neighbors=k)
        return nb.astype(np.uint32), (dist ** 2).astype(np.float32)


def shared_neighbor_graph(neighbors, threads, min_shared=3):
    """The shared-nearest-neighbour graph (Jaccard weights) as a CSR matrix with int64 indices."""
    n = neighbors.shape[0]
    indptr = np.empty(n + 1, np.int64)
    indices, data = overlapgraph.overlapgraph(neighbors, None, indptr, min_shared, "neighbors", threads)
    return sp.csr_matrix((data, indices.astype(np.int64), indptr), shape=(n, n))


def communities(graphpart, G, neighbors, resolution=0.5, min_cluster_size=10, seed=0):
    labels = np.empty(G.shape[0], np.uint32)
    count, too_large, self_listed = graphpart.graphpart(G.data, G.indices, G.indptr, neighbors, labels,
                                                        resolution, min_cluster_size, seed, False)
    if too_large or self_listed:
        raise ValueError("the neighbour table lists a cell that does not exist or the cell itself")
    return labels, count


def transfer_labels(index, X, batch, cell_type, threads, k=15, reference=0):
    """Types of the other batch's cells voted by their k nearest reference
    cells; `index` builds the search over the reference cells."""
    ref = np.flatnonzero(batch == reference)
    query = np.flatnonzero(batch != reference)
    search = index(np.ascontiguousarray(X[ref]))
    nb, _ = search.cross_neighbors(X[query], k)
    types = len(TYPE_NAMES)
    best = np.empty(len(query), np.uint32)
    confidence = np.empty(len(query), np.float32)
    harmonize.label_transfer(nb, cell_type[ref].astype(np.uint32), types, best, confidence, None, None, threads)
    return query, best, confidence


def umap_layout(init, neighbors, distances, threads, k=15, epochs=None, seed=0):
    """The UMAP layout of the fuzzy union of every cell's k nearest neighbours."""
    n = neighbors.shape[0]
    epochs = epochs or (200 if n > 10_000 else 500)
    d = np.sqrt(np.maximum(distances[:, :k], 0))           # the search gives squared distances
    w = np.empty(n * k, np.float32)
    embed.umap_fuzzy_weights(np.ascontiguousarray(d), w, threads)
    G = sp.csr_matrix((w, neighbors[:, :k].ravel(), np.arange(0, n * k + 1, k)), shape=(n, n))
    G = (G + G.T - G.multiply(G.T)).tocoo()
    keep = G.data >= G.data.max() / epochs                  # edges sampled less than once are dropped
    layout = np.ascontiguousarray(init[:, :2], np.float32).copy()
    embed.umap_optimize(layout, G.row[keep].astype(np.int32), G.col[keep].astype(np.int32),
                        G.data[keep].astype(np.float32), epochs, 1.577, 0.895, 1.0, 1.0, 5, seed, threads)
    return layout


def pacmap_layout(PCs, neighbors, distances, threads, seed=0):
    """The PaCMAP layout: 10 neighbour pairs chosen among the 20 nearest, 5 mid-near and 20 further pairs."""
    n, k_x = neighbors.shape
    k, m_mn, m_fp = 10, 5, 20

    def f(*shape):
        return np.empty(shape, np.float32)

    def u(*shape):
        return np.empty(shape, np.uint32)

    layout = f(n, 2)
    pairs = [u(n, k), u(n, m_mn), u(n, m_fp)]
    lists = [u(2 * n * k), u(n + 1), u(2 * n * m_mn), u(n + 1), u(2 * n * m_fp), u(n + 1)]
    embed.pacmap(PCs, layout, f(n, 2), f(n, 2), f(n, 2), f(n), *pairs, *lists, neighbors, distances,
                 k, k_x, m_mn, m_fp, 100, 100, 250, 1.0, seed, True, "neighbors", max(1, threads))
    return layout


def draw(path, layouts, community, names):
    """Each layout coloured by community, the communities' names placed beside their centres."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from korvel.x86_64_v3 import labels

    fig, axes = plt.subplots(1, len(layouts), figsize=(7 * len(layouts), 6.5), dpi=100)
    axes = np.atleast_1d(axes)
    cmap = plt.get_cmap("tab20")
    count = int(community.max()) + 1
    for ax, (title, xy) in zip(axes, layouts.items()):
        ax.scatter(xy[:, 0], xy[:, 1], s=1.5, c=cmap(community % 20), linewidths=0, rasterized=True)
        centres = np.array([np.median(xy[community == c], axis=0) for c in range(count)])
        sample = np.random.default_rng(0).choice(len(xy), min(len(xy), 5000), replace=False)
        labels.label(ax, centres[:, 0], centres[:, 1], names, xy[sample, 0], xy[sample, 1], max_iter=1000,
                     fontsize=9)
        ax.set_title(title)
        ax.set_xticks([])
        ax.set_yticks([])
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


# ---------------------------------------------------------------- the run

def adjusted_rand(a, b):
    from sklearn.metrics import adjusted_rand_score
    return float(adjusted_rand_score(a, b))


def other_batch_share(X, batch, sample, k=30, threads=1):
    """Mean share of the sampled cells' k nearest neighbours from the other
    batch, over the share that batch has of all cells (1: fully mixed)."""
    from sklearn.neighbors import NearestNeighbors
    _, nb = NearestNeighbors(n_neighbors=k + 1, n_jobs=threads).fit(X).kneighbors(X[sample])
    other = batch[nb[:, 1:]] != batch[sample, None]
    expected = np.where(batch[sample] == 0, np.mean(batch == 1), np.mean(batch == 0))
    return float(np.mean(other.mean(1) / expected))


def layout_silhouette(xy, truth, seed=0):
    from sklearn.metrics import silhouette_score
    return float(silhouette_score(xy, truth, sample_size=min(len(xy), 4000), random_state=seed))


def timed(fn, *args, **kwargs):
    t0 = time.perf_counter()
    out = fn(*args, **kwargs)
    return time.perf_counter() - t0, out


def report(stage, seconds, figure):
    print(f"{stage:<22} {seconds:6.2f} s  {figure}", flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cells", type=int, default=20_000, help="simulated cells (default 20,000)")
    ap.add_argument("--genes", type=int, default=2000)
    ap.add_argument("--threads", type=int, default=usable_cpus())
    ap.add_argument("--out", default="analysis.png", help="the picture (default analysis.png)")
    ap.add_argument("--searched", type=int, default=15, help="k-means clusters searched per cell")
    args = ap.parse_args(argv)
    threads = args.threads
    r = {}                                   # the checked figures, for the test suite
    t_start = time.perf_counter()

    nearscan, graphpart, missing = import_v4()
    if missing:
        print("Steps that need an x86-64-v4 CPU (AVX-512) run otherwise here:")
        for reason in missing:
            print("  " + reason)
        if nearscan is None:
            print("  neighbours: an exact search with scikit-learn instead of nearscan's cluster-pruned one")
        if graphpart is None:
            print(f"  communities: k-means with {len(TYPE_NAMES)} clusters (the simulated number of types) "
                  "instead of graphpart's communities")
        print()

    seconds, (X, cell_type, batch, damaged, markers) = timed(simulate, args.cells, args.genes, seed=0, threads=threads)
    report("simulation", seconds, f"{X.shape[0]:,} cells x {X.shape[1]:,} genes, {X.nnz:,} counts stored, "
           f"{len(TYPE_NAMES)} types, 2 batches")

    seconds, keep = timed(quality_control, X, 0.15, 200, threads)
    removed = ~keep
    r["qc_caught"], r["qc_damaged"] = int((removed & damaged).sum()), int(damaged.sum())
    report("quality control", seconds, f"removed {removed.sum():,} cells: {r['qc_caught']} of the "
           f"{r['qc_damaged']} damaged ones and {(removed & ~damaged).sum()} others")
    X, cell_type, batch = X[keep], cell_type[keep], batch[keep]
    n = X.shape[0]

    seconds, (data, row_sums) = timed(log_normalize, X, threads)
    expect = np.log1p(X.data.astype(np.float64) * 1e4 / np.repeat(row_sums, np.diff(X.indptr)))
    r["normalize_error"] = float(np.max(np.abs(data - expect)))
    report("normalise and log", seconds, "largest difference from NumPy's log1p(x * 1e4 / total): "
           f"{r['normalize_error']:.1e}")

    seconds, hvg = timed(highly_variable_genes, X, batch, 1000, threads)
    r["marker_recall"] = float(markers[hvg].sum() / markers.sum())
    report("variable genes", seconds, f"{len(hvg)} genes chosen, holding {markers[hvg].sum()} of the "
           f"{markers.sum()} marker genes of the simulation")

    Xn = sp.csr_matrix((data, X.indices, X.indptr), shape=X.shape)[:, hvg]
    Xn.sort_indices()
    seconds, (PCs, converged) = timed(principal_components, Xn, 30, threads)
    r["pca_residual"] = pca_residual(Xn, PCs)
    report("principal components", seconds, f"30 components, {'converged' if converged else 'NOT converged'}; "
           f"largest residual as singular pairs (SciPy, float64): {r['pca_residual']:.1e}")

    sample = np.random.default_rng(1).choice(n, min(n, 1000), replace=False)
    seconds, Zc = timed(harmony, PCs, batch, threads)
    r["mixing_before"] = other_batch_share(PCs, batch, sample, threads=threads)
    r["mixing_after"] = other_batch_share(Zc, batch, sample, threads=threads)
    report("Harmony", seconds, "batch mixing of 30 nearest neighbours (1 = fully mixed): "
           f"{r['mixing_before']:.2f} before, {r['mixing_after']:.2f} after")

    if nearscan is not None:
        seconds, search = timed(Search, nearscan, Zc, threads, args.searched)
        majority = np.zeros((search.num_clusters, len(TYPE_NAMES)), np.int64)
        np.add.at(majority, (search.labels, cell_type), 1)
        report("k-means", seconds, f"{search.num_clusters} clusters for the search; "
               f"{majority.max(1).sum() / n:.1%} of the cells share their cluster's commonest type")
        how = f"{search.searched} of {search.num_clusters} clusters searched"
    else:
        search = ExactSearch(Zc, threads)
        how = "exact search (scikit-learn)"
    seconds, (neighbors, distances) = timed(search.self_neighbors, NUM_NEIGHBORS)
    from sklearn.neighbors import NearestNeighbors
    _, exact = NearestNeighbors(n_neighbors=NUM_NEIGHBORS + 1).fit(Zc).kneighbors(Zc[sample])
    found = [len(np.intersect1d(neighbors[s], e[e != s][:NUM_NEIGHBORS])) for s, e in zip(sample, exact)]
    r["recall"] = float(np.sum(found) / (len(sample) * NUM_NEIGHBORS))
    report("neighbours", seconds, f"{NUM_NEIGHBORS} per cell, {how}; recall against an exact search of "
           f"{len(sample)} cells: {r['recall']:.4f}")

    seconds, G = timed(shared_neighbor_graph, neighbors, threads)
    coo = G.tocoo()
    within = float(coo.data[cell_type[coo.row] == cell_type[coo.col]].sum() / coo.data.sum())
    report("shared-neighbour graph", seconds, f"{G.nnz:,} edges; {within:.1%} of the weight joins cells of one type")

    if graphpart is not None:
        seconds, (community, count) = timed(communities, graphpart, G, neighbors)
        what = "communities"
    else:
        seconds, community = timed(kmeans_communities, Zc, len(TYPE_NAMES), threads)
        count, what = len(TYPE_NAMES), "k-means clusters"
    r["ari"], r["clusters"] = adjusted_rand(community, cell_type), int(count)
    report("communities", seconds, f"{count} {what}; adjusted Rand index against the simulated types: {r['ari']:.3f}")

    if nearscan is not None:
        def index(reference):
            return Search(nearscan, reference, threads, args.searched)
    else:
        def index(reference):
            return ExactSearch(reference, threads)
    seconds, (query, transferred, _) = timed(transfer_labels, index, Zc, batch, cell_type, threads)
    r["transfer_accuracy"] = float(np.mean(transferred == cell_type[query]))
    report("label transfer", seconds, f"batch 0's types to the {len(query):,} cells of batch 1: "
           f"{r['transfer_accuracy']:.1%} right")

    seconds, umap = timed(umap_layout, Zc, neighbors, distances, threads)
    r["umap_silhouette"] = layout_silhouette(umap, cell_type)
    report("UMAP", seconds, f"silhouette of the simulated types in the layout: {r['umap_silhouette']:.2f}")

    seconds, pacmap = timed(pacmap_layout, Zc, neighbors, distances, threads)
    r["pacmap_silhouette"] = layout_silhouette(pacmap, cell_type)
    report("PaCMAP", seconds, f"silhouette of the simulated types in the layout: {r['pacmap_silhouette']:.2f}")

    # A community is named after the commonest type of its cells: batch 0's
    # own types, batch 1's transferred ones.
    known = cell_type.copy()
    known[query] = transferred
    names = [f"{c}: {TYPE_NAMES[np.bincount(known[community == c], minlength=len(TYPE_NAMES)).argmax()]}"
             for c in range(count)]
    seconds, _ = timed(draw, args.out, {"UMAP": umap, "PaCMAP": pacmap}, community, names)
    report("picture", seconds, f"wrote {args.out}: both layouts, {count} {what} named")
    print(f"{'total':<22} {time.perf_counter() - t_start:6.2f} s  on {threads} thread(s), checks included")
    r.update(out=args.out, names=names, umap=umap, pacmap=pacmap, community=community, cell_type=cell_type)
    return r


if __name__ == "__main__":
    main()
