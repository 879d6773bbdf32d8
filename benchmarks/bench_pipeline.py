"""The whole analysis of examples/analysis.py against scanpy's, stage by stage,
on the same simulated counts: time, ratio and agreement per stage.

    python benchmarks/bench_pipeline.py [--cells 50000] [--quick] [--threads N] [--busy N]

Both sides get the same input at every stage (korvel's output of the stage
before), so each stage's time and agreement are its own:

- quality control: screen's metrics and mask / calculate_qc_metrics;
- normalise and log: normalize_csr / normalize_total + log1p;
- variable genes (1,000, two batches): genedisp with a local trend /
  highly_variable_genes(flavor="seurat_v3"), which needs scikit-misc
  (without it, flavor="seurat" on the log values, a different method);
- principal components (30 of the centred, gene-scaled values): irlba /
  scale + pca;
- Harmony: harmonize / harmonypy (what scanpy's harmony_integrate runs);
- neighbours (k = 15 other cells): k-means + nearscan_self /
  neighbors(n_neighbors=16), pynndescent from 8,192 cells on (exact below);
- communities: overlapgraph + graphpart on korvel's neighbours / leiden on
  scanpy's own graph;
- UMAP (200 epochs above 10,000 cells, else 500): umap_optimize on korvel's
  neighbours / umap on scanpy's own graph (min_dist 0.1 on both sides).

Agreement: principal angles, neighbour recall against an exact search of a
sample (both sides), ARI of the two clusterings with each other and with the
simulated types, and per layout the share of each sampled cell's 15 layout
neighbours among its 15 nearest in the corrected components (kNN
preservation) and the silhouette of the simulated types.

The clusters nearscan searches are chosen so that its recall is within 0.02
of scanpy's (the smallest count that reaches it); the settings of both sides
are printed. On a CPU without x86-64-v4, nearscan and graphpart come from the
test suite's lower-level builds (tests/_built) when those exist (the line
"v4 modules" says which ran), else the bench stops.
"""
import argparse
import contextlib
import importlib
import io
import os
import pathlib
import sys
import time
import warnings

import numpy as np
import scipy.sparse as sp
from scipy.linalg import subspace_angles

from common import ALL_THREADS, optional, parse_args

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import analysis as chain  # noqa: E402  the example's stages, as a user runs them

sc = optional("scanpy")
ad = optional("anndata")
numba = optional("numba")
skmisc = optional("skmisc.loess")
harmonypy = optional("harmonypy")


def v4_modules():
    """nearscan and graphpart: the x86-64-v4 builds, or the suite's lower-level ones."""
    try:
        return (importlib.import_module("korvel.x86_64_v4.nearscan"),
                importlib.import_module("korvel.x86_64_v4.graphpart"), "x86-64-v4 builds")
    except ImportError as exc:
        reason = str(exc)
    for level in ("x86_64_v3", "x86_64_v2"):
        built = ROOT / "tests" / "_built" / level
        if any(built.glob("nearscan.*")) and any(built.glob("graphpart.*")):
            importlib.import_module(f"korvel.{level}").__path__.append(str(built))
            return (importlib.import_module(f"korvel.{level}.nearscan"),
                    importlib.import_module(f"korvel.{level}.graphpart"),
                    f"the test suite's {level.replace('_', '-')} builds of the same sources ({reason})")
    raise SystemExit(f"{reason}; and no lower-level test builds in tests/_built (build with KORVEL_TEST_MODULES=ON)")


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def recall(found, truth):
    return float(np.mean([len(np.intersect1d(f, t)) / len(t) for f, t in zip(found, truth)]))


def exact_neighbors(X, sample, k):
    from sklearn.neighbors import NearestNeighbors
    _, nb = NearestNeighbors(n_neighbors=k + 1, algorithm="brute").fit(X).kneighbors(X[sample])
    return np.array([row[row != s][:k] for row, s in zip(nb, sample)])


def knn_preservation(layout, reference, sample, k=15):
    return recall(exact_neighbors(layout, sample, k), exact_neighbors(reference, sample, k))


def scanpy_neighbors(adata):
    """Rows of scanpy's kNN distance matrix as neighbour lists (the cell itself excluded)."""
    D = adata.obsp["distances"].tocsr()
    return [D.indices[D.indptr[i]:D.indptr[i + 1]] for i in range(D.shape[0])]


def warm_up(T):
    """Compiles scanpy's numba kernels (pynndescent, which its euclidean neighbors use from 8,192 cells on,
    and UMAP) outside the timings."""
    rng = np.random.default_rng(0)
    warm = ad.AnnData(np.zeros((9000, 1), np.float32))
    warm.obsm["X_w"] = (rng.normal(size=(9000, 30)) + 4 * rng.integers(0, 5, (9000, 1))).astype(np.float32)
    sc.pp.neighbors(warm, n_neighbors=16, use_rep="X_w", random_state=0)
    sc.tl.leiden(warm, flavor="igraph", n_iterations=2, directed=False, random_state=0)
    sc.tl.umap(warm, min_dist=0.1, maxiter=5, random_state=0)


def load_average():
    return "load average " + ", ".join(f"{v:.1f}" for v in os.getloadavg())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=50_000)
    ap.add_argument("--quick", action="store_true", help="10,000 cells")
    ap.add_argument("--genes", type=int, default=2000)
    ap.add_argument("--threads", type=int, default=ALL_THREADS)
    args = parse_args(ap)
    if sc is None or ad is None or harmonypy is None:
        raise SystemExit("scanpy, anndata and harmonypy are needed: pip install '.[bench]'")
    cells = 10_000 if args.quick else args.cells
    T = args.threads
    nearscan, graphpart, which = v4_modules()
    sc.settings.n_jobs = T
    sc.settings.verbosity = 0
    if numba is not None:
        numba.set_num_threads(min(T, numba.config.NUMBA_NUM_THREADS))
    from threadpoolctl import threadpool_limits
    threadpool_limits(T)
    warnings.simplefilter("ignore")
    warm_up(T)
    rng = np.random.default_rng(7)
    k = 15
    rows = []

    def row(stage, ours, theirs, agreement):
        rows.append((stage, ours, theirs, agreement))
        ratio = f"{theirs / ours:7.1f}x" if theirs else "      -"
        print(f"{stage:<22} {ours:9.2f} s {theirs or float('nan'):9.2f} s {ratio}  {agreement}", flush=True)

    X, cell_type, batch, _, _ = chain.simulate(cells, args.genes, seed=0, threads=T)
    print(f"{cells:,} cells x {args.genes:,} genes, {X.nnz:,} stored counts, {len(chain.TYPE_NAMES)} types, "
          f"2 batches; {T} threads; v4 modules: {which}; {load_average()}")
    print(f"\n{'stage':<22} {'korvel':>11} {'scanpy':>11} {'ratio':>8}  agreement")

    # quality control
    adata = ad.AnnData(X)             # calculate_qc_metrics only reads X
    adata.var["mt"] = np.arange(X.shape[1]) < chain.NUM_MITO
    t_ours, keep = timed(lambda: chain.quality_control(X, 0.15, 200, T))
    t_sc, _ = timed(lambda: sc.pp.calculate_qc_metrics(adata, qc_vars=["mt"], percent_top=None, log1p=False,
                                                       inplace=True))
    sc_keep = (adata.obs["pct_counts_mt"].to_numpy() <= 15) & (adata.obs["n_genes_by_counts"].to_numpy() >= 200)
    row("quality control", t_ours, t_sc, f"masks agree on {np.mean(keep == sc_keep):.2%} of cells")
    X, cell_type, batch = X[keep], cell_type[keep], batch[keep]
    n = X.shape[0]

    # normalise and log
    adata = ad.AnnData(X.copy())
    t_ours, (data, _) = timed(lambda: chain.log_normalize(X, T))
    t_sc, _ = timed(lambda: (sc.pp.normalize_total(adata, target_sum=1e4), sc.pp.log1p(adata)))
    diff = np.max(np.abs(adata.X.data - data))
    row("normalise and log", t_ours, t_sc, f"largest difference {diff:.1e}")
    if skmisc is not None:
        del adata

    # highly variable genes
    counts = ad.AnnData(X)            # highly_variable_genes only reads X
    counts.obs["batch"] = batch.astype(str)
    t_ours, hvg = timed(lambda: chain.highly_variable_genes(X, batch, 1000, T))
    if skmisc is not None:
        flavor, target = "seurat_v3", counts
    else:
        flavor, target = "seurat", adata
        adata.obs["batch"] = batch.astype(str)
    t_sc, _ = timed(lambda: sc.pp.highly_variable_genes(target, n_top_genes=1000, flavor=flavor, batch_key="batch"))
    sc_hvg = np.flatnonzero(target.var["highly_variable"].to_numpy())
    row("variable genes", t_ours, t_sc, f"{len(np.intersect1d(hvg, sc_hvg)) / len(hvg):.1%} of the genes shared "
        f"(scanpy flavor {flavor})")

    # principal components
    Xn = sp.csr_matrix((data, X.indices, X.indptr), shape=X.shape)[:, hvg]
    Xn.sort_indices()
    t_ours, (PCs, converged) = timed(lambda: chain.principal_components(Xn, 30, T))
    sub = ad.AnnData(Xn.copy())
    t_sc, _ = timed(lambda: (sc.pp.scale(sub), sc.tl.pca(sub, n_comps=30)))
    cosines = np.cos(subspace_angles(PCs.astype(np.float64), sub.obsm["X_pca"].astype(np.float64)))[::-1]
    row("principal components", t_ours, t_sc, f"cos of principal angles: >= {cosines[:20].min():.4f} on the "
        f"first 20, >= {cosines.min():.4f} on all 30{'' if converged else ' (irlba NOT converged)'}")
    del sub, target, counts, Xn, data, X

    # Harmony
    sample = rng.choice(n, min(n, 2000), replace=False)
    emb = ad.AnnData(np.zeros((n, 1), np.float32))
    emb.obs["batch"] = batch.astype(str)
    emb.obsm["X_pca"] = PCs
    t_ours, Z = timed(lambda: chain.harmony(PCs, batch, T))
    # harmonypy itself: scanpy's wrapper transposes the result of harmonypy 2 once too often
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        t_sc, ho = timed(lambda: harmonypy.run_harmony(PCs, emb.obs, "batch", max_iter_harmony=10,
                                                        max_iter_kmeans=4, epsilon_cluster=1e-3,
                                                        epsilon_harmony=1e-2, verbose=False))
    Zh = np.asarray(ho.Z_corr)
    Zh = np.ascontiguousarray(Zh if Zh.shape[0] == n else Zh.T, np.float32)
    row("Harmony", t_ours, t_sc, f"batch mixing {chain.other_batch_share(Z, batch, sample, threads=T):.2f} vs "
        f"{chain.other_batch_share(Zh, batch, sample, threads=T):.2f} (1 = fully mixed)")

    # neighbours, at equal recall
    truth = exact_neighbors(Z, sample, k)
    emb.obsm["X_corrected"] = Z
    t_sc, _ = timed(lambda: sc.pp.neighbors(emb, n_neighbors=k + 1, use_rep="X_corrected", random_state=0))
    sc_lists = scanpy_neighbors(emb)
    sc_recall = recall([sc_lists[s] for s in sample], truth)
    t_kmeans, search = timed(lambda: chain.Search(nearscan, Z, T, 1))
    for searched in (2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 30, 50):
        search.searched = min(searched, search.num_clusters)
        t_search, (neighbors, distances) = timed(lambda: search.self_neighbors(chain.NUM_NEIGHBORS))
        ours_recall = recall(neighbors[sample, :k], truth)
        if ours_recall >= sc_recall - 0.02 or search.searched == search.num_clusters:
            break
    row("neighbours", t_kmeans + t_search, t_sc, f"recall@{k} {ours_recall:.4f} vs {sc_recall:.4f} ("
        f"{search.searched} of {search.num_clusters} k-means clusters searched; k-means {t_kmeans:.2f} s, "
        f"search {t_search:.2f} s)")

    # communities
    def ours_communities():
        G = chain.shared_neighbor_graph(neighbors, T)
        return chain.communities(graphpart, G, neighbors)[0]

    t_ours, community = timed(ours_communities)
    t_sc, _ = timed(lambda: sc.tl.leiden(emb, resolution=1.0, flavor="igraph", n_iterations=2, directed=False,
                                         random_state=0))
    sc_community = emb.obs["leiden"].to_numpy().astype(int)
    row("communities", t_ours, t_sc, f"{community.max() + 1} vs {sc_community.max() + 1} clusters; ARI with each "
        f"other {chain.adjusted_rand(community, sc_community):.3f}, with the types "
        f"{chain.adjusted_rand(community, cell_type):.3f} vs {chain.adjusted_rand(sc_community, cell_type):.3f}")

    # UMAP
    epochs = 200 if n > 10_000 else 500
    t_ours, umap = timed(lambda: chain.umap_layout(Z, neighbors, distances, T, k=k, epochs=epochs))
    t_sc, _ = timed(lambda: sc.tl.umap(emb, min_dist=0.1, maxiter=epochs, random_state=0))
    sc_umap = emb.obsm["X_umap"]
    lsample = sample[:1000]
    row("UMAP", t_ours, t_sc, f"kNN preservation {knn_preservation(umap, Z, lsample):.3f} vs "
        f"{knn_preservation(sc_umap, Z, lsample):.3f}; silhouette of the types "
        f"{chain.layout_silhouette(umap, cell_type):.2f} vs {chain.layout_silhouette(sc_umap, cell_type):.2f}")

    total_ours = sum(r[1] for r in rows)
    total_sc = sum(r[2] for r in rows)
    print(f"{'total':<22} {total_ours:9.2f} s {total_sc:9.2f} s {total_sc / total_ours:7.1f}x   ({load_average()})")
    slowest = min(rows, key=lambda r: r[2] / r[1])
    print(f"\nslowest relative to scanpy: {slowest[0]} ({slowest[2] / slowest[1]:.1f}x)")
    print(f"settings: korvel searches {search.searched} of {search.num_clusters} k-means clusters per cell "
          f"(k = {chain.NUM_NEIGHBORS}, the first {k} used), graphpart resolution 0.5 on the shared-neighbour graph, "
          f"UMAP {epochs} epochs from the first two components; scanpy: neighbors n_neighbors={k + 1} "
          f"({'pynndescent' if n >= 8192 else 'exact'}), leiden resolution 1.0 (igraph, 2 iterations), "
          f"umap {epochs} epochs from a spectral start; both UMAPs min_dist 0.1, 5 negative samples; both Harmonys "
          "K = min(100, n / 30), theta 2, sigma 0.1, alpha 0.2, at most 10 rounds of 4 clustering iterations, "
          "tolerances 1e-2 (rounds) and 1e-3 (clustering)")


if __name__ == "__main__":
    main()
