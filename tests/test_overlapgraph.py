"""overlapgraph: the shared-nearest-neighbour graph, checked against the SciPy
product (A + I)(A + I)^T and the small worked graphs."""

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import import_after_table_change, NULL_ARRAY, THREAD_COUNTS, load, readonly

og = load("korvel.x86_64_v2.overlapgraph")
RANGE_TAIL = (" This may happen if you subset this VovezeRive dataset between neighbors() and shared_neighbors(); if "
              "so, make sure to run neighbors() after, not before, subsetting.")


def graph(neighbors, map_=None, rows=None, min_shared=1, threads=1, key="neighbors"):
    n = len(neighbors) if rows is None else rows
    indptr = np.full(n + 1, -3, np.int64)
    indices, data = og.overlapgraph(np.asarray(neighbors, np.uint32), map_, indptr, min_shared, key, threads)
    return indptr, indices, data


def reference(neighbors, min_shared=1, map_=None, rows=None):
    """S = (A + I)(A + I)^T off the diagonal, weight float32(s) / float32(2k + 2 - s)."""
    neighbors = np.asarray(neighbors, np.int64)
    n, k = neighbors.shape
    A = sp.csr_matrix((np.ones(n * k), (np.repeat(np.arange(n), k), neighbors.ravel())), shape=(n, n))
    B = (A + sp.identity(n, format="csr")).tocsr()
    S = (B @ B.T).tocoo()
    keep = (S.row != S.col) & (S.data >= max(min_shared, 1))
    r, c, s = S.row[keep], S.col[keep], S.data[keep].astype(np.uint32)
    w = s.astype(np.float32) / (np.uint32(2 * k + 2) - s).astype(np.float32)
    if map_ is not None:
        r, c = map_[r], map_[c]
        n = rows
    G = sp.csr_matrix((w, (r, c)), shape=(n, n))
    G.sort_indices()
    return G.indptr.astype(np.int64), G.indices.astype(np.uint32), G.data.astype(np.float32)


def knn_rows(rng, n, k):
    """k distinct neighbours per row, never the row itself, drawn near the row."""
    rows = np.empty((n, k), np.uint32)
    for u in range(n):
        pool = (u + rng.integers(1, max(2 * k, 8), 4 * k)) % n
        pool = pool[pool != u]
        rows[u] = np.unique(pool)[:k] if len(np.unique(pool)) >= k else rng.choice(np.delete(np.arange(n), u), k,
                                                                                     replace=False)
    return rows


def assert_graph(got, ref):
    for g, r, name in zip(got, ref, ("indptr", "indices", "data")):
        np.testing.assert_array_equal(g, r, err_msg=name)


# ---- worked graphs ----------------------------------------------------------------


THIRD = np.float32(1) / np.float32(3)


@pytest.mark.parametrize("rows, map_, n_out, min_shared, indptr, indices, data", [
    ([[1], [0], [1]], None, 3, 1, [0, 2, 4, 6], [1, 2, 0, 2, 0, 1], [1, THIRD, 1, THIRD, THIRD, THIRD]),
    ([[1], [0], [1]], None, 3, 0, [0, 2, 4, 6], [1, 2, 0, 2, 0, 1], [1, THIRD, 1, THIRD, THIRD, THIRD]),
    ([[1], [0], [1]], None, 3, 2, [0, 1, 2, 2], [1, 0], [1, 1]),
    ([[1], [0], [1]], [0, 2, 5], 6, 1, [0, 2, 2, 4, 4, 4, 6], [2, 5, 0, 5, 0, 2], [1, THIRD, 1, THIRD, THIRD, THIRD]),
    ([[1], [0], [1]], [], 3, 1, [0, 2, 4, 6], [1, 2, 0, 2, 0, 1], [1, THIRD, 1, THIRD, THIRD, THIRD]),
    # A row that lists its own cell gets an entry for it.
    ([[0], [0]], None, 2, 1, [0, 2, 3], [0, 1, 0], [1, 1, 1]),
    # A neighbour listed twice counts twice: s = 4 > k + 1, weight 4 / 2.
    ([[1, 1], [0, 0]], None, 2, 1, [0, 1, 2], [1, 0], [4 / np.float32(2), 4 / np.float32(2)]),
    # Above k + 1 nothing is shared enough: an empty graph, no error.
    ([[1], [0], [1]], None, 3, 3, [0, 0, 0, 0], [], []),
])
def test_worked_graphs(rows, map_, n_out, min_shared, indptr, indices, data):
    m = None if map_ is None else np.asarray(map_, np.int64)
    got = graph(rows, m, n_out, min_shared)
    assert_graph(got, (np.array(indptr, np.int64), np.array(indices, np.uint32), np.array(data, np.float32)))
    assert got[1].dtype == np.uint32 and got[2].dtype == np.float32


# ---- against the SciPy product ------------------------------------------------------


@pytest.mark.parametrize("k, min_shared", [(1, 1), (5, 1), (15, 1), (15, 4), (6, 7)])
def test_matches_scipy_product(rng, k, min_shared):
    rows = knn_rows(rng, 600, k)
    assert_graph(graph(rows, min_shared=min_shared), reference(rows, min_shared))


def test_duplicate_entries_count_per_listing(rng):
    rows = rng.integers(0, 49, (50, 6))
    rows += rows >= np.arange(50)[:, None]  # never the row's own cell
    assert_graph(graph(rows), reference(rows))


def test_map_numbers_rows_and_columns_over_all_cells(rng):
    rows = knn_rows(rng, 300, 8)
    map_ = np.sort(rng.choice(1000, 300, replace=False)).astype(np.int64)
    assert_graph(graph(rows, map_, 1000), reference(rows, 1, map_, 1000))
    # An unsorted map: rows still ascend by the screened number of each neighbour.
    shuffled = rng.permutation(map_)
    indptr, indices, data = graph(rows, shuffled, 1000)
    ref_indptr, _, _ = reference(rows, 1, shuffled, 1000)
    np.testing.assert_array_equal(indptr, ref_indptr)
    inverse = {int(m): v for v, m in enumerate(shuffled)}
    for r in shuffled[:20]:
        assert np.all(np.diff([inverse[int(c)] for c in indices[indptr[r]:indptr[r + 1]]]) > 0)


def test_every_thread_count_gives_the_same_graph(rng):
    rows = knn_rows(rng, 400, 10)
    ref = graph(rows)
    for threads in THREAD_COUNTS + (401, 2**32 - 1):
        assert_graph(graph(rows, threads=threads), ref)


def test_read_only_inputs(rng):
    rows = knn_rows(rng, 100, 4)
    assert_graph(graph(readonly(rows)), reference(rows))


# ---- errors -------------------------------------------------------------------------------


@pytest.mark.parametrize("key, shown", [(None, "None"), ("neighbors", "'neighbors'"), ("k'ey", '"k\'ey"')])
def test_out_of_range_message(key, shown):
    n = 1234567
    rows = np.zeros((n, 1), np.uint32)
    rows[n - 1, 0] = n - 1
    rows[n // 2, 0] = n
    indptr = np.full(n + 1, -3, np.int64)
    with pytest.raises(ValueError) as info:
        og.overlapgraph(rows, None, indptr, 1, key, 2)
    assert str(info.value) == (f"some nearest-neighbor indices in obsm[{shown}] are >= the total number of cells, "
                               "1,234,567." + RANGE_TAIL)
    assert info.traceback[-1].frame.code.name == "korvel.x86_64_v2.overlapgraph.overlapgraph"
    assert np.all(indptr == -3)


def test_out_of_range_with_map_counts_the_map():
    indptr = np.full(11, -3, np.int64)
    with pytest.raises(ValueError, match=r"total number of cells, 2\. "):
        og.overlapgraph(np.array([[1], [2]], np.uint32), np.array([0, 9]), indptr, 1, None, 1)
    assert np.all(indptr == -3)


@pytest.mark.parametrize("neighbors, map_, indptr, exc, message", [
    (np.zeros((0, 3), np.uint32), None, 1, ValueError, NULL_ARRAY),
    (np.zeros((4, 0), np.uint32), None, 5, ValueError, NULL_ARRAY),
    (None, None, 1, ValueError, NULL_ARRAY),
    (None, np.array([0, 1]), 3, TypeError, "'NoneType' is not iterable"),
    (np.array([[1], [0]], np.uint32), None, 4, ValueError, "indptr has 4 elements, but the 2 rows of neighbors need 3"),
    (np.array([[1], [0]], np.uint32), None, 2, ValueError, "indptr has 2 elements"),
    (np.array([[1], [0]], np.uint32), None, None, ValueError, "indptr must be an array, not None"),
    (np.array([[1], [0]], np.uint32), np.array([0, 3]), 3, ValueError, r"SCREENed_to_full_map holds 3, outside \[0, 2\)"),
    (np.array([[1], [0]], np.uint32), np.array([-1, 1]), 3, ValueError, "SCREENed_to_full_map holds -1"),
    (np.array([[1], [0]], np.uint32), np.array([1, 1]), 3, ValueError, "SCREENed_to_full_map holds 1 twice"),
    (np.array([[1], [0]], np.uint32), np.array([0, 1, 2]), 4, ValueError, "neighbors has 2 rows, but"),
])
def test_bad_inputs_leave_indptr_untouched(neighbors, map_, indptr, exc, message):
    ip = None if indptr is None else np.full(indptr, -3, np.int64)
    with pytest.raises(exc, match=message):
        og.overlapgraph(neighbors, map_, ip, 1, None, 2)
    if ip is not None:
        assert np.all(ip == -3)


class Text(str):
    pass


@pytest.mark.parametrize("args, exc, message", [
    # Binding order: neighbors, map, indptr, min_shared_neighbors, num_threads, then neighbors_key.
    ((np.zeros((2, 1), np.int32), None, np.zeros(3, np.int64), 1, b"k", 1), ValueError, "Buffer dtype mismatch"),
    ((np.zeros((2, 1), np.uint32), np.zeros(2, np.int32), np.zeros(3, np.int64), 1, b"k", 1), ValueError,
     "expected 'const long long' but got 'int'"),
    ((np.zeros((2, 1), np.uint32), None, readonly(np.zeros(3, np.int64)), 1, b"k", 1), ValueError, "read-only"),
    ((np.zeros((2, 1), np.uint32), None, np.zeros(3, np.int64), -1, b"k", -1), OverflowError,
     "can't convert negative value to unsigned int"),
    ((np.zeros((2, 1), np.uint32), None, np.zeros(3, np.int64), 1, b"k", -1), OverflowError,
     "can't convert negative value"),
    ((np.zeros((2, 1), np.uint32), None, np.zeros(3, np.int64), 1, b"k", 1), TypeError,
     r"Argument 'neighbors_key' has incorrect type \(expected str, got bytes\)"),
    ((np.zeros((2, 1), np.uint32), None, np.zeros(3, np.int64), 1, Text("k"), 1), TypeError,
     r"Argument 'neighbors_key' has incorrect type \(expected str, got Text\)"),
    ((np.zeros((2, 1), np.uint32), None, np.zeros(3, np.int64), 1, None), TypeError,
     r"overlapgraph\(\) takes exactly 6 positional arguments \(5 given\)"),
])
def test_binding_order_and_messages(args, exc, message):
    with pytest.raises(exc, match=message):
        og.overlapgraph(*args)


def test_keywords():
    indptr = np.zeros(3, np.int64)
    indices, data = og.overlapgraph(neighbors_key=None, num_threads=1, min_shared_neighbors=1, indptr=indptr,
                                    SCREENed_to_full_map=None, neighbors=np.array([[1], [0]], np.uint32))
    np.testing.assert_array_equal(indptr, [0, 1, 2])


# ---- loading -------------------------------------------------------------------------------


def test_module_objects():
    assert sorted(n for n in dir(og) if not n.startswith("__")) == ["overlapgraph"]
    assert og.__test__ == {}


@pytest.mark.parametrize("change, expected", [
    ("del table['get_thread_offset[const int[::1]]']; del table['__variant_0get_thread_offset']",
     "ImportError: korvel.x86_64_v2.corekit does not export expected C function __variant_0get_thread_offset"),
    ("del table['get_thread_offset[const long long[::1]]']", "loaded"),
    ("table['get_thread_offset[const int[::1]]'] = make_capsule(0x1000, 'void (void)')",
     "TypeError: C function korvel.x86_64_v2.corekit.get_thread_offset[const int[::1]] has wrong signature "
     "(expected row_range (native_view, uint32_t const , uint32_t const ), got void (void))"),
])
def test_load_needs_get_thread_offset(change, expected):
    assert import_after_table_change("korvel.x86_64_v2.overlapgraph", change) == expected
