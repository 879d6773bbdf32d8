"""nearscan: neighbour search restricted to the nearest k-means clusters, within
one set and across two, checked against brute-force searches in float64."""

import numpy as np
import pytest
from sklearn.neighbors import NearestNeighbors

from conftest import import_after_table_change, NULL_ARRAY, THREAD_COUNTS, assert_interrupt_reaches, load_v4, readonly

ns = load_v4("nearscan")
LEVEL = ns.__name__.split(".")[1]
FLT_MAX = np.finfo(np.float32).max
NO_INDEX = np.uint32(0xFFFFFFFF)


def sq_norms(A):
    """Squared row norms in float32, summed left to right."""
    A = np.asarray(A, np.float32)
    s = A[:, 0] * A[:, 0]
    for j in range(1, A.shape[1]):
        s = s + A[:, j] * A[:, j]
    return s


def lloyd(X, C, rng, iters=8):
    """A few plain k-means iterations; returns labels and float32 centroids."""
    cent = X[rng.choice(len(X), C, replace=False)].astype(np.float64)
    for _ in range(iters):
        labels = ((X[:, None, :] - cent[None]) ** 2).sum(-1).argmin(1)
        for c in range(C):
            if np.any(labels == c):
                cent[c] = X[labels == c].mean(0)
    return labels, cent.astype(np.float32)


def clustered(rng, n=1200, d=12, C=10, spread=3.0):
    """Cells grouped by cluster, as the search takes them."""
    centers = rng.normal(scale=spread, size=(C, d))
    X = (centers[rng.integers(0, C, n)] + rng.normal(size=(n, d))).astype(np.float32)
    labels, cent = lloyd(X, C, rng)
    order = np.argsort(labels, kind="stable")
    Xs = np.ascontiguousarray(X[order])
    return dict(X=Xs, sorted_order=(order * 3 + 5).astype(np.uint32), centroids=cent,
                num_cells_per_cluster=np.bincount(labels, minlength=C).astype(np.uint32), cell_norms=sq_norms(Xs))


def outputs(rows, k, ncs):
    return dict(neighbors=np.full((rows, k), 7, np.uint32), distances=np.full((rows, k), -1, np.float32),
                centroid_distances=np.full((rows, ncs), -1, np.float32),
                nearest_clusters=np.full((rows, ncs), 7, np.uint32))


def run_self(data, k, ncs, chunk_c=64, chunk_s=32, is_mac=False, threads=1):
    out = outputs(len(data["X"]), k, ncs)
    ns.nearscan_self(**data, **out, num_neighbors=k, num_clusters_searched=ncs, chunk_size_centroidfit=chunk_c,
                     chunk_size_search=chunk_s, is_mac=is_mac, num_threads=threads)
    return out


def run_cross(Y, data, k, ncs, chunk_c=64, chunk_s=32, is_mac=False, threads=1):
    out = outputs(len(Y), k, ncs)
    out["query_norms"] = np.full(len(Y), -1, np.float32)
    args = {key: data[key] for key in ("X", "centroids", "num_cells_per_cluster", "cell_norms")}
    ns.nearscan_cross(Y=Y, **args, **out, num_neighbors=k, num_clusters_searched=ncs, chunk_size_centroidfit=chunk_c,
                      chunk_size_search=chunk_s, is_mac=is_mac, num_threads=threads)
    return out


def assert_knn(got_pos, got_dist, ref_dist_matrix, k):
    """Rows agree with a float64 brute force: distances close, and the same set
    of neighbours wherever the k-th and next distances are not a near tie."""
    order = np.argsort(ref_dist_matrix, axis=1, kind="stable")
    ref = np.take_along_axis(ref_dist_matrix, order, 1)
    scale = max(1.0, float(np.abs(ref[:, :k]).max()))
    np.testing.assert_allclose(got_dist, ref[:, :k], atol=2e-5 * scale)
    clear = (ref[:, k] - ref[:, k - 1] > 1e-4 * scale) if ref.shape[1] > k else np.ones(len(ref), bool)
    assert clear.mean() > 0.95
    np.testing.assert_array_equal(np.sort(got_pos[clear], 1), np.sort(order[clear, :k], 1))


def brute(Q, X):
    return ((Q.astype(np.float64)[:, None, :] - X.astype(np.float64)[None]) ** 2).sum(-1)


@pytest.fixture(scope="module")
def data():
    return clustered(np.random.default_rng(7))


# ---- exact search when every cluster is searched ----------------------------------


@pytest.mark.parametrize("k", [1, 15])
def test_self_all_clusters_matches_brute_force(data, k):
    C = len(data["centroids"])
    out = run_self(data, k, C)
    X, ids = data["X"], data["sorted_order"]
    nn = NearestNeighbors(n_neighbors=k + 2, algorithm="brute").fit(X.astype(np.float64))
    dist, pos = nn.kneighbors(X.astype(np.float64))
    # Drop the query itself from the reference rows.
    keep = pos != np.arange(len(X))[:, None]
    ref_pos = np.array([p[m][:k + 1] for p, m in zip(pos, keep)])
    ref_d = np.array([d[m][:k + 1] for d, m in zip(dist, keep)]) ** 2
    np.testing.assert_allclose(out["distances"], ref_d[:, :k], atol=2e-4)
    clear = ref_d[:, k] - ref_d[:, k - 1] > 1e-3
    np.testing.assert_array_equal(np.sort(out["neighbors"][clear], 1), np.sort(ids[ref_pos[clear, :k]], 1))
    assert np.all(out["neighbors"] != ids[:, None])  # never the query itself
    assert np.all(np.diff(out["distances"], axis=1) >= 0)


def test_cross_all_clusters_returns_positions(data, rng):
    C = len(data["centroids"])
    Y = (data["X"][rng.integers(0, len(data["X"]), 300)] + rng.normal(scale=0.5, size=(300, 12))).astype(np.float32)
    out = run_cross(Y, data, 10, C)
    assert_knn(out["neighbors"], out["distances"], brute(Y, data["X"]), 10)
    np.testing.assert_array_equal(out["query_norms"], sq_norms(Y))


def test_cross_with_itself_lists_each_row_first(data):
    # Nothing is excluded across two sets: a row finds itself near distance 0.
    C = len(data["centroids"])
    out = run_cross(data["X"], data, 3, C)
    np.testing.assert_array_equal(out["neighbors"][:, 0], np.arange(len(data["X"])))
    assert np.abs(out["distances"][:, 0]).max() < 1e-3


# ---- the pruned search --------------------------------------------------------------


def nearest_centroids_reference(Q, cent):
    return (cent.astype(np.float64) ** 2).sum(1)[None] - 2 * Q.astype(np.float64) @ cent.T.astype(np.float64)


@pytest.mark.parametrize("ncs", [1, 3])
@pytest.mark.parametrize("shuffle_centroids", [False, True])
def test_self_searches_exactly_the_chosen_clusters(data, ncs, shuffle_centroids, rng):
    # With centroids that do not match the grouping, many rows do not search
    # their own cluster, and the self exclusion never applies to them.
    data = dict(data)
    if shuffle_centroids:
        data["centroids"] = np.ascontiguousarray(data["centroids"][rng.permutation(len(data["centroids"]))])
    k = 8
    out = run_self(data, k, ncs)
    X = data["X"]
    ref_c = nearest_centroids_reference(X, data["centroids"])
    c_order = np.argsort(ref_c, 1)[:, :ncs]
    np.testing.assert_allclose(out["centroid_distances"], np.take_along_axis(ref_c, c_order, 1), atol=1e-3)
    gap_ok = np.sort(ref_c, 1)[:, ncs] - np.sort(ref_c, 1)[:, ncs - 1] > 1e-3 if ncs < ref_c.shape[1] else True
    np.testing.assert_array_equal(np.sort(out["nearest_clusters"][gap_ok], 1), np.sort(c_order[gap_ok], 1))

    offsets = np.concatenate([[0], np.cumsum(data["num_cells_per_cluster"])]).astype(np.int64)
    D = brute(X, X)
    np.fill_diagonal(D, np.inf)
    allowed = np.zeros_like(D, bool)
    for p, clusters in enumerate(out["nearest_clusters"]):
        for c in clusters:
            allowed[p, offsets[c]:offsets[c + 1]] = True
    D[~allowed] = np.inf
    position_of = np.zeros(data["sorted_order"].max() + 1, np.int64)
    position_of[data["sorted_order"]] = np.arange(len(X))
    pos = position_of[out["neighbors"]]
    assert_knn(pos, out["distances"], D, k)


# ---- thread counts, formulations and chunking ----------------------------------------
#
# At fixed chunk and block sizes every product is the same BLAS call whatever
# the team or formulation, so the results are the same bits. Other sizes call
# the BLAS on other shapes, and most BLAS kernels round an entry of a product
# by the shape of the tile it falls in: there the promise is the neighbours and
# distances up to float32 rounding.

TEAMS = [(t, False) for t in THREAD_COUNTS] + [(0, True), (1, True), (5, True)]
CHUNKINGS = [(64, 32), (7, 5), (1, 1), (300000, 4000)]


def assert_same_bits(got, ref, what):
    for key in ref:
        np.testing.assert_array_equal(got[key].view(np.uint32), ref[key].view(np.uint32), err_msg=f"{key} {what}")


@pytest.mark.parametrize("chunks", CHUNKINGS, ids=lambda c: f"chunks{c[0]}-{c[1]}")
def test_self_identical_for_every_team_at_fixed_chunks(data, chunks):
    cc, cs = chunks
    ref = run_self(data, 10, 3, chunk_c=cc, chunk_s=cs)
    for threads, is_mac in TEAMS:
        assert_same_bits(run_self(data, 10, 3, chunk_c=cc, chunk_s=cs, is_mac=is_mac, threads=threads), ref,
                         f"threads={threads} is_mac={is_mac}")


@pytest.mark.parametrize("chunks", [(64, 32), (50, 17)], ids=lambda c: f"chunks{c[0]}-{c[1]}")
def test_cross_identical_for_every_team_at_fixed_chunks(data, rng, chunks):
    cc, cs = chunks
    Y = rng.normal(scale=3, size=(500, 12)).astype(np.float32)
    ref = run_cross(Y, data, 6, 2, chunk_c=cc, chunk_s=cs)
    for threads, is_mac in TEAMS:
        assert_same_bits(run_cross(Y, data, 6, 2, chunk_c=cc, chunk_s=cs, is_mac=is_mac, threads=threads), ref,
                         f"threads={threads} is_mac={is_mac}")


def rounding_bound(Q, X):
    """A bound on the float32 rounding of |y|^2 - 2 x.y + |x|^2 over these rows:
    each of the three terms is a sum of d products, each within d units of
    rounding of the sum of their magnitudes, and the two additions add one more."""
    q = float((Q.astype(np.float64) ** 2).sum(1).max())
    x = float((X.astype(np.float64) ** 2).sum(1).max())
    return 2 * (Q.shape[1] + 1) * float(np.finfo(np.float32).eps) * (q + x + 2 * np.sqrt(q * x))


def assert_same_up_to_rounding(got, ref, Q, X, centroids, offsets, self_search):
    """`got` and `ref` (two chunkings) list the same clusters and neighbours
    wherever float64 distances are further apart than float32 rounding, and
    their distances are within that rounding of float64 ones."""
    tol = rounding_bound(Q, X)
    ref_c = nearest_centroids_reference(Q, centroids)
    ranked = np.sort(ref_c, 1)
    ncs = ref["nearest_clusters"].shape[1]
    for out in (got, ref):
        np.testing.assert_allclose(out["centroid_distances"], ranked[:, :ncs], rtol=0,
                                   atol=rounding_bound(Q, centroids))
    clear_c = ranked[:, ncs] - ranked[:, ncs - 1] > 2 * rounding_bound(Q, centroids)
    assert clear_c.mean() > 0.9
    np.testing.assert_array_equal(np.sort(got["nearest_clusters"][clear_c], 1),
                                  np.sort(ref["nearest_clusters"][clear_c], 1))

    D = brute(Q, X)
    if self_search:
        np.fill_diagonal(D, np.inf)
    allowed = np.zeros_like(D, bool)
    for p, clusters in enumerate(ref["nearest_clusters"]):
        for c in clusters:
            allowed[p, offsets[c]:offsets[c + 1]] = True
    D[~allowed] = np.inf
    Ds = np.sort(D, 1)
    k = ref["distances"].shape[1]
    rows = clear_c & (Ds[:, k] - Ds[:, k - 1] > 2 * tol)
    assert rows.mean() > 0.9
    for out in (got, ref):
        np.testing.assert_allclose(out["distances"][rows], Ds[rows, :k], rtol=0, atol=tol)
    np.testing.assert_array_equal(np.sort(got["neighbors"][rows], 1), np.sort(ref["neighbors"][rows], 1))


def test_self_chunk_sizes_change_only_rounding(data):
    offsets = np.concatenate([[0], np.cumsum(data["num_cells_per_cluster"])]).astype(np.int64)
    ref = run_self(data, 10, 3)
    for cc, cs in CHUNKINGS[1:]:
        got = run_self(data, 10, 3, chunk_c=cc, chunk_s=cs, is_mac=True, threads=3)
        assert_same_up_to_rounding(got, ref, data["X"], data["X"], data["centroids"], offsets, self_search=True)


def test_cross_chunk_sizes_change_only_rounding(data, rng):
    offsets = np.concatenate([[0], np.cumsum(data["num_cells_per_cluster"])]).astype(np.int64)
    Y = rng.normal(scale=3, size=(500, 12)).astype(np.float32)
    ref = run_cross(Y, data, 6, 2)
    for cc, cs in [(50, 17), (1, 1)]:
        got = run_cross(Y, data, 6, 2, chunk_c=cc, chunk_s=cs, is_mac=True, threads=3)
        assert_same_up_to_rounding(got, ref, Y, data["X"], data["centroids"], offsets, self_search=False)
        np.testing.assert_array_equal(got["query_norms"], ref["query_norms"])


# ---- small fixtures: ties, unfilled slots, NaN ----------------------------------------


def one_cluster(points, ids=None):
    X = np.asarray(points, np.float32)
    return dict(X=X, sorted_order=np.asarray(ids if ids is not None else np.arange(len(X)), np.uint32),
                centroids=X.mean(0, keepdims=True), num_cells_per_cluster=np.array([len(X)], np.uint32),
                cell_norms=sq_norms(X))


def test_equal_candidates_follow_offering_order_and_heap_rules():
    # Row 0 is offered distances 5, 5 and 1 in this order and keeps the second and third.
    data = one_cluster([[0, 0], [1, 2], [2, 1], [1, 0]], ids=[10, 11, 12, 13])
    out = run_self(data, 2, 1)
    np.testing.assert_array_equal(out["neighbors"][0], [13, 12])
    np.testing.assert_array_equal(out["distances"][0], [1, 5])


@pytest.mark.parametrize("is_mac", [False, True])
def test_slots_without_candidates_hold_float_max_and_no_index(is_mac):
    # Two far clusters of three cells, one cluster searched, four neighbours wanted.
    pts = [[0, 0], [0, 1], [1, 0], [100, 100], [100, 101], [101, 100]]
    data = dict(X=np.array(pts, np.float32), sorted_order=np.arange(6, dtype=np.uint32),
                centroids=np.array([[0.3, 0.3], [100.3, 100.3]], np.float32),
                num_cells_per_cluster=np.array([3, 3], np.uint32), cell_norms=sq_norms(pts))
    out = run_self(data, 4, 1, is_mac=is_mac, threads=2)
    np.testing.assert_array_equal(out["distances"][:, 2:], FLT_MAX)
    np.testing.assert_array_equal(out["neighbors"][:, 2:], NO_INDEX)
    np.testing.assert_array_equal(np.sort(out["neighbors"][:3, :2], 1), [[1, 2], [0, 2], [0, 1]])
    np.testing.assert_array_equal(out["nearest_clusters"][:, 0], [0, 0, 0, 1, 1, 1])


def test_identical_rows_list_each_other_near_zero():
    data = one_cluster([[3, 4], [3, 4], [0, 0], [9, 9]], ids=[4, 5, 6, 7])
    out = run_self(data, 1, 1)
    np.testing.assert_array_equal(out["neighbors"][:2, 0], [5, 4])
    assert abs(out["distances"][0, 0]) < 1e-5


def test_nan_distance_enters_the_heap():
    # Offered 1, 4, then NaN: NaN is not >= the root 4, so it replaces it.
    data = one_cluster([[0, 0], [1, 0], [2, 0], [np.nan, 0]])
    out = run_self(data, 2, 1)
    assert np.isnan(out["distances"][0]).sum() == 1 and 1 in out["distances"][0]
    np.testing.assert_array_equal(np.sort(out["neighbors"][0]), [1, 3])


# ---- empty inputs -----------------------------------------------------------------------


def empty_clusters(d=3, C=2):
    return dict(X=np.zeros((0, d), np.float32), centroids=np.ones((C, d), np.float32),
                num_cells_per_cluster=np.zeros(C, np.uint32), cell_norms=np.zeros(0, np.float32))


def test_no_rows_and_empty_clusters():
    data = dict(empty_clusters(), sorted_order=np.zeros(0, np.uint32))
    with pytest.raises(ValueError, match=NULL_ARRAY):
        run_self(data, 2, 1)
    run_self(data, 2, 1, is_mac=True, threads=0)


def test_cross_into_empty_clusters(rng):
    Y = rng.normal(size=(5, 3)).astype(np.float32)
    args = dict(Y=Y, **empty_clusters(), **outputs(5, 2, 1), query_norms=np.zeros(5, np.float32), num_neighbors=2,
                num_clusters_searched=1, chunk_size_centroidfit=4, chunk_size_search=4, num_threads=1)
    with pytest.raises(ValueError, match=NULL_ARRAY):
        ns.nearscan_cross(**args, is_mac=False)
    # The nearest-cluster phase ran before the error; the search never wrote.
    np.testing.assert_array_equal(args["query_norms"], sq_norms(Y))
    np.testing.assert_array_equal(args["nearest_clusters"][:, 0], 0)
    assert np.all(args["neighbors"] == 7)
    ns.nearscan_cross(**args, is_mac=True)
    np.testing.assert_array_equal(args["distances"], FLT_MAX)
    np.testing.assert_array_equal(args["neighbors"], NO_INDEX)


def test_cross_without_query_rows_writes_nothing(data):
    out = run_cross(np.zeros((0, 12), np.float32), data, 3, 2)
    assert out["neighbors"].size == 0


# ---- argument checks ----------------------------------------------------------------------


def self_args(data, k=3, ncs=2):
    return dict(**data, **outputs(len(data["X"]), k, ncs), num_neighbors=k, num_clusters_searched=ncs,
                chunk_size_centroidfit=8, chunk_size_search=8, is_mac=False, num_threads=1)


@pytest.mark.parametrize("change, exc, message", [
    (dict(num_neighbors=0), ValueError, "num_neighbors must be at least 1"),
    (dict(num_clusters_searched=0), ValueError, "num_clusters_searched must be between 1"),
    (dict(num_clusters_searched=11), ValueError, "num_clusters_searched must be between 1"),
    (dict(chunk_size_centroidfit=0), ValueError, "chunk_size_centroidfit must be at least 1"),
    (dict(chunk_size_search=0), ValueError, "chunk_size_search must be at least 1"),
    (dict(centroids=np.zeros((0, 12), np.float32)), ValueError, NULL_ARRAY),
    (dict(centroids=np.zeros((10, 11), np.float32)), ValueError, "centroids has 11 columns, but X has 12"),
    ("counts+1", ValueError, "num_cells_per_cluster sums to at least 12.., but X has 1200 rows"),
    ("counts-1", ValueError, "num_cells_per_cluster sums to 1199, but X has 1200 rows"),
    (dict(num_cells_per_cluster=np.zeros(9, np.uint32)), ValueError, "num_cells_per_cluster has 9 elements"),
    (dict(sorted_order=np.zeros(5, np.uint32)), ValueError, "sorted_order has 5 elements"),
    (dict(cell_norms=np.zeros(5, np.float32)), ValueError, "cell_norms has 5 elements"),
    (dict(neighbors=np.zeros((1200, 4), np.uint32)), ValueError, r"neighbors has shape \(1200, 4\)"),
    (dict(distances=np.zeros((10, 3), np.float32)), ValueError, r"distances has shape \(10, 3\)"),
    (dict(nearest_clusters=np.zeros((1200, 3), np.uint32)), ValueError, "nearest_clusters has shape"),
    (dict(centroid_distances=None), ValueError, "centroid_distances must be an array, not None"),
    (dict(X=None), ValueError, "X must be an array, not None"),
    (dict(X=np.zeros((1200, 0), np.float32)), ValueError, "X must have at least one column"),
    (dict(chunk_size_search=2**20), ValueError, "chunk_size_search times the largest cluster"),
    (dict(X="big"), TypeError, None),
    (dict(num_threads=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(num_neighbors=2**32), OverflowError, None),
    (dict(X=np.zeros((1200, 12))), ValueError, "Buffer dtype mismatch, expected 'const float' but got 'double'"),
    (dict(sorted_order=np.zeros((1200, 1), np.uint32)), ValueError, "Buffer has wrong number of dimensions"),
    ("readonly", ValueError, "read-only"),
])
def test_bad_arguments_raise_before_any_write(data, change, exc, message):
    args = self_args(data)
    if change == "counts+1":
        args["num_cells_per_cluster"] = data["num_cells_per_cluster"] + np.uint32(1)
    elif change == "counts-1":
        counts = data["num_cells_per_cluster"].copy()
        counts[-1] -= 1
        args["num_cells_per_cluster"] = counts
    elif change == "readonly":
        args["distances"] = readonly(args["distances"])
    elif isinstance(change, dict):
        args.update(change)
    if change == dict(chunk_size_search=2**20):
        n = 2**16  # one cluster of 2**16 rows, searched by blocks of 2**16 rows: 2**32 distances
        args.update(X=np.zeros((n, 1), np.float32), sorted_order=np.zeros(n, np.uint32),
                    centroids=np.zeros((1, 1), np.float32), num_cells_per_cluster=np.array([n], np.uint32),
                    cell_norms=np.zeros(n, np.float32), num_clusters_searched=1, **outputs(n, 3, 1))
    before = {key: args[key].copy() for key in outputs(1, 1, 1) if isinstance(args[key], np.ndarray)}
    with pytest.raises(exc, match=message):
        ns.nearscan_self(**args)
    for key, value in before.items():
        np.testing.assert_array_equal(args[key], value)


@pytest.mark.parametrize("change, message", [
    (dict(Y=np.zeros((4, 11), np.float32)), "Y has 11 columns, but X has 12"),
    (dict(query_norms=np.zeros(3, np.float32)), "query_norms has 3 elements"),
    (dict(neighbors=np.zeros((3, 3), np.uint32)), r"neighbors has shape \(3, 3\)"),
    (dict(Y=None), "Y must be an array, not None"),
])
def test_cross_bad_arguments(data, change, message):
    args = dict(Y=np.zeros((4, 12), np.float32), **{k: data[k] for k in ("X", "centroids", "num_cells_per_cluster",
                                                                        "cell_norms")},
                **outputs(4, 3, 2), query_norms=np.zeros(4, np.float32), num_neighbors=3, num_clusters_searched=2,
                chunk_size_centroidfit=8, chunk_size_search=8, is_mac=False, num_threads=1)
    args.update(change)
    with pytest.raises(ValueError, match=message):
        ns.nearscan_cross(**args)


def test_argument_count_and_traceback(data):
    with pytest.raises(TypeError, match=r"nearscan_self\(\) takes exactly 15 positional arguments \(14 given\)"):
        ns.nearscan_self(*range(14))
    with pytest.raises(TypeError, match=r"nearscan_cross\(\) takes exactly 16 positional arguments \(1 given\)"):
        ns.nearscan_cross(1)
    args = self_args(data)
    args["num_neighbors"] = 0
    with pytest.raises(ValueError) as info:
        ns.nearscan_self(**args)
    assert info.traceback[-1].frame.code.name == f"{ns.__name__}.nearscan_self"


def test_inputs_may_be_read_only(data):
    ro = {key: readonly(value) for key, value in data.items()}
    np.testing.assert_array_equal(run_self(ro, 4, 2)["neighbors"], run_self(data, 4, 2)["neighbors"])


# ---- loading and interrupts ------------------------------------------------------------------


def test_module_objects():
    assert sorted(n for n in dir(ns) if not n.startswith("__")) == ["nearscan_cross", "nearscan_self"]
    assert ns.__test__ == {}


@pytest.mark.parametrize("change, expected", [
    ("del table['max_heap_replace_top']",
     "ImportError: korvel.{level}.corekit does not export expected C function max_heap_replace_top"),
    # The max- and min-heap routines carry the same label: the key alone picks them.
    ("table['max_heap_sort'] = table['min_heap_sort']", "loaded"),
    ("table['partial_distances'] = table['max_heap_sort']",
     "TypeError: C function korvel.{level}.corekit.partial_distances has wrong signature"),
])
def test_load_binds_the_level_corekit(change, expected):
    assert import_after_table_change(ns.__name__, change).startswith(expected.format(level=LEVEL))


@pytest.mark.parametrize("is_mac, threads", [(False, 1), (True, 4)])
def test_interrupt_stops_the_search(is_mac, threads):
    setup = f"""
        import {ns.__name__} as ns
        rng = np.random.default_rng(0)
        n, d = 40000, 8
        X = rng.normal(size=(n, d)).astype(np.float32)
        counts = np.full(4, n // 4, np.uint32)
        cent = np.stack([X[i * n // 4:(i + 1) * n // 4].mean(0) for i in range(4)])
        args = (X, np.arange(n, dtype=np.uint32), cent, counts, np.empty((n, 5), np.uint32),
                np.empty((n, 5), np.float32), (X * X).sum(1), np.empty((n, 4), np.float32),
                np.empty((n, 4), np.uint32), 5, 4, 64, 2, {is_mac}, {threads})
    """
    assert_interrupt_reaches(setup, "ns.nearscan_self(*args)", f"{ns.__name__}.nearscan_self")
