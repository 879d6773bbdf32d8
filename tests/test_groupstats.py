"""groupstats: group sums, stored-entry counts and totals over CSR/CSC, and the
marker statistics (detection rate, fold change, candidates, Pareto front)."""
import math

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import CAPSULES, INDEX_TYPES, NULL_ARRAY, THREAD_COUNTS, load, no_asan, run_python

gs = load("korvel.x86_64_v2.groupstats")

DATA_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
U32 = 2**32


# ---- fixtures and independent references -----------------------------------


def random_values(rng, n, dtype):
    """Values that exercise each addend rule: negatives, >32-bit, fractions."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        v = np.where(rng.random(n) < 0.5, rng.uniform(-3e9, 6e9, n), rng.uniform(-20, 20, n))
        v[rng.random(n) < 0.03] = rng.choice([np.nan, np.inf, -np.inf, 1e30])
        return v.astype(dtype)
    info = np.iinfo(dtype)
    big = rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
    small = rng.integers(max(info.min, -5), 50, n).astype(dtype)
    return np.where(rng.random(n) < 0.5, big, small)


def make_matrix(rng, cells, genes, data_type, index_type, density=0.3):
    """CSR and CSC forms of one matrix, with explicit zeros among the values."""
    X = sp.random(cells, genes, density=density, format="csr", random_state=rng)
    X.data = random_values(rng, X.nnz, data_type)
    X.data[:: 7] = 0
    csr = sp.csr_matrix((X.data, X.indices.astype(index_type), X.indptr.astype(index_type)), shape=X.shape)
    csr.has_sorted_indices = True
    csc = csr.tocsc()
    csc.indices = csc.indices.astype(index_type)
    csc.indptr = csc.indptr.astype(index_type)
    return csr, csc


def csr_groups(rng, cells, num_groups):
    """CSR group layout with an empty group, repeated cells and shared cells."""
    groups = [rng.choice(cells, rng.integers(1, cells // 2), replace=True) for _ in range(num_groups)]
    groups[1] = np.array([], np.int64)
    groups[0] = np.concatenate([groups[0], groups[0][:2]])
    group_indices = np.concatenate(groups).astype(np.uint32)
    group_ends = np.cumsum([len(g) for g in groups]).astype(np.uint32)
    return groups, group_indices, group_ends


def indicator(groups, cells):
    """Groups x cells matrix counting each listing of a cell in a group."""
    rows = np.concatenate([np.full(len(g), i) for i, g in enumerate(groups)])
    cols = np.concatenate(groups)
    return sp.csr_matrix((np.ones(len(cols), np.int64), (rows, cols)), shape=(len(groups), cells))


def addends(values):
    """The unsigned 32-bit addend of each value, by the rule for its type."""
    if values.dtype.kind == "f":
        v = values.astype(np.float64)
        ok = np.isfinite(v) & (v >= -(2.0**63)) & (v < 2.0**63)
        out = np.zeros(len(v), np.int64)
        out[ok] = [int(math.trunc(x)) % U32 for x in v[ok]]
        return out
    return np.array([int(x) % U32 for x in values], np.int64)


def reference_sums(G, csr):
    """Indicator product G @ X taken modulo 2^32."""
    X = sp.csr_matrix((addends(csr.data), csr.indices, csr.indptr), shape=csr.shape)
    return ((G @ X).toarray() % U32).astype(np.uint32)


def csr_entries(groups, csr):
    """(group, column, value) of every entry the CSR kernels visit, in order."""
    g_idx, cols, vals = [], [], []
    for g, cells in enumerate(groups):
        for r in cells:
            s, e = csr.indptr[r], csr.indptr[r + 1]
            g_idx.append(np.full(e - s, g))
            cols.append(csr.indices[s:e])
            vals.append(csr.data[s:e])
    return np.concatenate(g_idx), np.concatenate(cols).astype(np.int64), np.concatenate(vals)


def counts_and_totals(rows, cols, vals, shape):
    """np.add.at in visiting order: the serial totals, bit for bit."""
    nnz = np.zeros(shape, np.uint32)
    total = np.zeros(shape, np.float64)
    np.add.at(nnz, (rows, cols), np.uint32(1))
    np.add.at(total, (rows, cols), vals.astype(np.float64))
    return nnz, total


def csc_group_map(rng, cells, num_groups, missing):
    gm = rng.integers(0, num_groups, cells).astype(np.int32)
    if missing:
        gm[rng.random(cells) < 0.3] = -1
    return gm


def csc_entries(csc, group_map, columns):
    """(group, output column, value) in CSC visiting order, -1 groups dropped."""
    rows, outc, vals = [], [], []
    for c, d in enumerate(columns):
        s, e = csc.indptr[d], csc.indptr[d + 1]
        g = group_map[csc.indices[s:e]]
        keep = g != -1
        rows.append(g[keep])
        outc.append(np.full(int(keep.sum()), c))
        vals.append(csc.data[s:e][keep])
    return np.concatenate(rows), np.concatenate(outc), np.concatenate(vals)


def bits(a):
    return np.ascontiguousarray(a).view(np.uint8)


# ---- module ------------------------------------------------------------------


def test_module_publishes_sixty_variants_in_order():
    names = [
        "groupby_sum_csr", "groupby_sum_csc", "groupby_getnnz_csr", "groupby_getnnz_csr_for_gene_subset",
        "groupby_getnnz_and_total_csr_for_gene_subset", "groupby_getnnz_csc", "groupby_getnnz_csc_for_gene_subset",
        "groupby_getnnz_and_total_csc_for_gene_subset", "get_detection_rate", "get_detection_rate_and_fold_change",
        "get_detection_rate_and_fold_change_and_pareto_candidates", "pareto_front",
    ]
    public = [k for k in vars(gs) if not k.startswith("_")]
    assert public == names
    counts = [len(getattr(gs, n).__signatures__ or {None: 0}) for n in names]
    assert counts == [12, 12, 2, 2, 12, 2, 2, 12, 1, 1, 1, 1] and sum(counts) == 60
    assert list(gs.groupby_sum_csr.__signatures__)[:3] == ["int|int", "int|long long", "unsigned int|int"]
    assert gs.groupby_getnnz_csr["long long"].__qualname__ == "groupby_getnnz_csr[const long long[::1],const long long[::1]]"


def test_import_binds_corekit():
    proc = run_python(
        "import sys; import korvel.x86_64_v2.groupstats; print('korvel.x86_64_v2.corekit' in sys.modules)"
    )
    assert proc.stdout.strip() == "True"


@pytest.mark.parametrize(
    "table, error, text",
    [
        ({"get_thread_offset[const int[::1]]": "float (native_view)"}, "TypeError", "has wrong signature"),
        ({}, "ImportError", "does not export expected C function __variant_0get_thread_offset"),
    ],
)
def test_import_refuses_bad_corekit_table(table, error, text):
    code = CAPSULES + f"""
import ctypes, sys, types
labels = {table!r}
fake = types.ModuleType("korvel.x86_64_v2.corekit")
fake.__native_table__ = {{k: make_capsule(ctypes.cast(ctypes.pythonapi.Py_Initialize, ctypes.c_void_p).value, v)
                          for k, v in labels.items()}}
import korvel.x86_64_v2
sys.modules["korvel.x86_64_v2.corekit"] = fake
try:
    import korvel.x86_64_v2.groupstats
except {error} as exc:
    print("refused:", exc)
"""
    out = run_python(code).stdout
    assert "refused:" in out and text in out


# ---- group sums ----------------------------------------------------------------


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("data_type", DATA_TYPES)
def test_sum_csr_matches_indicator_product(rng, data_type, index_type):
    cells, genes, num_groups = 60, 17, 7
    csr, _ = make_matrix(rng, cells, genes, data_type, index_type)
    groups, gi, ge = csr_groups(rng, cells, num_groups)
    expected = reference_sums(indicator(groups, cells), csr)
    for threads in THREAD_COUNTS:
        result = np.full((num_groups + 1, genes), 77, np.uint32)
        gs.groupby_sum_csr(csr.data, csr.indices, csr.indptr, gi, ge, result, threads)
        np.testing.assert_array_equal(result[:num_groups], expected)
        assert np.all(result[num_groups] == 77)


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("data_type", DATA_TYPES)
def test_sum_csc_matches_indicator_product_and_csr(rng, data_type, index_type):
    cells, genes, num_groups = 60, 17, 5
    csr, csc = make_matrix(rng, cells, genes, data_type, index_type)
    for missing in (False, True):
        gm = csc_group_map(rng, cells, num_groups, missing)
        groups = [np.flatnonzero(gm == g) for g in range(num_groups)]
        expected = reference_sums(indicator(groups, cells), csr)
        for threads in THREAD_COUNTS:
            result = np.full((num_groups, genes), 77, np.uint32)
            gs.groupby_sum_csc(csc.data, csc.indices, csc.indptr, gm, missing, result, threads)
            np.testing.assert_array_equal(result, expected)
        # The CSR twin over the same grouping gives the same rows.
        gi = np.concatenate(groups).astype(np.uint32)
        ge = np.cumsum([len(g) for g in groups]).astype(np.uint32)
        via_csr = np.empty_like(expected)
        gs.groupby_sum_csr(csr.data, csr.indices, csr.indptr, gi, ge, via_csr, 3)
        np.testing.assert_array_equal(via_csr, expected)


SUM_EDGES = [
    (np.float64, [2.9, -2.9, np.nan, np.inf, -np.inf, 1e30, 5e9], [2, U32 - 2, 0, 0, 0, 0, 5_000_000_000 - U32]),
    (np.float32, [2.9, -2.9, np.nan, np.inf, 1e30, 5e9], [2, U32 - 2, 0, 0, 0, 5_000_000_000 - U32]),
    (np.float64, [-(2.0**63), 2.0**63], [0, 0]),
    (np.int64, [2**32 + 5, -1, -(2**63)], [5, U32 - 1, 0]),
    (np.uint64, [2**64 - 1, 2**33 + 7], [U32 - 1, 7]),
    (np.int32, [-1, -(2**31)], [U32 - 1, 2**31]),
    (np.uint32, [U32 - 1, 3], [U32 - 1, 3]),
]


@pytest.mark.parametrize("data_type, values, expected", SUM_EDGES)
@pytest.mark.parametrize("form", ["csr", "csc"])
def test_sum_addend_edge_values(data_type, values, expected, form):
    n = len(values)
    data = np.array(values, dtype=data_type)
    result = np.full((1, n), 9, np.uint32)
    if form == "csr":
        gs.groupby_sum_csr(data, np.arange(n, dtype=np.int32), np.array([0, n], np.int32),
                           np.array([0], np.uint32), np.array([1], np.uint32), result, 1)
    else:
        gs.groupby_sum_csc(data, np.zeros(n, np.int64), np.arange(n + 1, dtype=np.int64),
                           np.array([0], np.int32), False, result, 2)
    np.testing.assert_array_equal(result[0], np.array(expected, np.uint32))


def test_sum_wraps_modulo_2_32():
    data = np.array([U32 - 1, 2, 7], np.uint32)
    result = np.zeros((1, 1), np.uint32)
    gs.groupby_sum_csr(data, np.zeros(3, np.int32), np.array([0, 3], np.int32), np.array([0], np.uint32),
                       np.array([1], np.uint32), result, 1)
    assert result[0, 0] == 8


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_sum_csr_group_layout_edges(threads):
    # Group 1 has start 3 > end 2 (decreasing group_ends): an empty group.
    data = np.array([1, 2, 3, 4], np.int32)
    indices = np.array([0, 1, 0, 1], np.int32)
    indptr = np.array([0, 2, 4], np.int32)
    gi = np.array([0, 1, 1], np.uint32)
    ge = np.array([3, 2, 3], np.uint32)
    result = np.full((3, 2), 5, np.uint32)
    gs.groupby_sum_csr(data, indices, indptr, gi, ge, result, threads)
    np.testing.assert_array_equal(result, [[7, 10], [0, 0], [3, 4]])
    untouched = np.full((2, 2), 5, np.uint32)
    gs.groupby_sum_csr(data, indices, indptr, gi, np.array([], np.uint32), untouched, threads)
    assert np.all(untouched == 5)


def test_sum_csc_without_genes_and_zeroing():
    result = np.zeros((2, 0), np.uint32)
    gs.groupby_sum_csc(np.array([], np.float32), np.array([], np.int32), np.array([0], np.int32),
                       np.array([0, 1], np.int32), True, result, 4)
    # Every element is rewritten, rows no cell maps to included.
    result = np.full((3, 2), 9, np.uint32)
    gs.groupby_sum_csc(np.array([1, 2], np.int64), np.array([0, 1], np.int64), np.array([0, 1, 2], np.int64),
                       np.array([0, -1], np.int32), True, result, 2)
    np.testing.assert_array_equal(result, [[1, 0], [0, 0], [0, 0]])


# ---- CSR counts and totals ----------------------------------------------------


def strategy_thread_counts(num_groups):
    # serial, group-parallel (<= groups, and 0), cell-parallel (> groups)
    return sorted({1, 2, num_groups, num_groups + 1, 0, 3 * num_groups + 2, *THREAD_COUNTS})


@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_getnnz_csr_all_strategies(rng, index_type):
    cells, genes, num_groups = 80, 23, 4
    csr, _ = make_matrix(rng, cells, genes, np.float32, index_type)
    groups, gi, ge = csr_groups(rng, cells, num_groups)
    rows, cols, _ = csr_entries(groups, csr)
    expected, _ = counts_and_totals(rows, cols, np.zeros(len(rows)), (num_groups, genes))
    # gene_map: drops some genes, merges others into shared output columns.
    gene_map = rng.integers(-1, 6, genes).astype(np.int32)
    keep = gene_map[cols] != -1
    expected_subset, _ = counts_and_totals(rows[keep], gene_map[cols][keep], np.zeros(int(keep.sum())),
                                           (num_groups, 6))
    for threads in strategy_thread_counts(num_groups):
        nnz = np.full((num_groups + 1, genes), 99, np.uint32)
        gs.groupby_getnnz_csr(csr.indices, csr.indptr, gi, ge, nnz, threads)
        np.testing.assert_array_equal(nnz[:num_groups], expected)
        assert np.all(nnz[num_groups] == 99)
        sub = np.full((num_groups + 1, 6), 99, np.uint32)
        gs.groupby_getnnz_csr_for_gene_subset(csr.indices, csr.indptr, gi, ge, gene_map, sub, threads)
        np.testing.assert_array_equal(sub[:num_groups], expected_subset)
        assert np.all(sub[num_groups] == 99)


# small: integer values whose sums stay far below 2^53
TOTAL_DATA = [(t, False) for t in DATA_TYPES] + [(t, True) for t in DATA_TYPES if np.dtype(t).kind != "f"]


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("data_type, small", TOTAL_DATA)
def test_getnnz_and_total_csr(rng, data_type, index_type, small):
    cells, genes, num_groups, out_cols = 70, 19, 3, 8
    csr, _ = make_matrix(rng, cells, genes, data_type, index_type)
    if small:
        csr.data = (csr.data % 1000).astype(data_type)
    groups, gi, ge = csr_groups(rng, cells, num_groups)
    gene_map = rng.integers(-1, out_cols, genes).astype(np.int32)
    rows, cols, vals = csr_entries(groups, csr)
    keep = gene_map[cols] != -1
    exp_nnz, exp_total = counts_and_totals(rows[keep], gene_map[cols][keep], vals[keep], (num_groups, out_cols))
    exact = np.dtype(data_type).kind != "f" and (small or np.dtype(data_type).itemsize == 4)
    for threads in strategy_thread_counts(num_groups):
        nnz = np.full((num_groups + 1, out_cols), 99, np.uint32)
        total = np.full((num_groups + 1, out_cols), -5.0)
        gs.groupby_getnnz_and_total_csr_for_gene_subset(csr.data, csr.indices, csr.indptr, gi, ge, gene_map, nnz,
                                                        total, threads)
        np.testing.assert_array_equal(nnz[:num_groups], exp_nnz)
        assert np.all(nnz[num_groups] == 99) and np.all(total[num_groups] == -5.0)
        if threads == 0 or threads <= num_groups or exact:
            # serial and group-parallel add in storage order; small integer sums are exact anyway
            assert np.array_equal(bits(total[:num_groups]), bits(exp_total))
        else:
            np.testing.assert_allclose(total[:num_groups], exp_total, rtol=1e-12)


def test_concurrent_calls_match_lone_calls(rng):
    # Calls from several Python threads at once share the module's helper
    # threads (a call that finds them busy runs on a team of its own); every
    # call, and every phase of one call, must still give the lone call's bits.
    import threading

    cells, genes, num_groups = 300, 41, 3
    csr, csc = make_matrix(rng, cells, genes, np.float64, np.int32)
    _, gi, ge = csr_groups(rng, cells, num_groups)
    gene_map = rng.integers(-1, 9, genes).astype(np.int32)
    gm = csc_group_map(rng, cells, 4, False)

    def run(threads):
        nnz = np.zeros((num_groups, 9), np.uint32)
        total = np.zeros((num_groups, 9))
        gs.groupby_getnnz_and_total_csr_for_gene_subset(csr.data, csr.indices, csr.indptr, gi, ge, gene_map, nnz,
                                                        total, threads)
        sums = np.zeros((4, genes), np.uint32)
        gs.groupby_sum_csc(csc.data, csc.indices, csc.indptr, gm, False, sums, threads)
        return nnz.tobytes() + total.tobytes() + sums.tobytes()

    thread_counts = (2, 5, 8, 13)
    alone = {t: run(t) for t in thread_counts}
    failures = []

    def worker(k):
        for i in range(200):
            t = thread_counts[(k + i) % len(thread_counts)]
            if run(t) != alone[t]:
                failures.append(t)

    workers = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert failures == []


TOTAL_EDGES = [
    (np.int64, [2**53 + 1], 2.0**53),
    (np.uint64, [2**64 - 1], 2.0**64),
    (np.uint32, [U32 - 1], 4294967295.0),
    (np.float32, [0.1], 0.100000001490116119384765625),
    (np.int32, [5, 0, -7], -2.0),
    (np.float64, [1.0, np.nan], np.nan),
    (np.float64, [np.inf, -np.inf], np.nan),
]


@pytest.mark.parametrize("data_type, values, expected", TOTAL_EDGES)
@pytest.mark.parametrize("threads", [1, 3])
def test_total_edge_values(data_type, values, expected, threads):
    n = len(values)
    data = np.array(values, dtype=data_type)
    nnz = np.zeros((1, 1), np.uint32)
    total = np.zeros((1, 1))
    # CSR: one cell holding all values in gene 0 (threads 3 > 1 group: cell-parallel)
    gs.groupby_getnnz_and_total_csr_for_gene_subset(
        data, np.zeros(n, np.int32), np.array([0, n], np.int32), np.array([0], np.uint32),
        np.array([1], np.uint32), np.array([0], np.int32), nnz, total, threads)
    assert nnz[0, 0] == n
    np.testing.assert_equal(total[0, 0], expected)
    # CSC: n cells of group 0 in column 0
    gs.groupby_getnnz_and_total_csc_for_gene_subset(
        data, np.arange(n, dtype=np.int64), np.array([0, n], np.int64), np.zeros(n, np.int32),
        np.array([0], np.uint32), False, nnz, total, threads)
    assert nnz[0, 0] == n
    np.testing.assert_equal(total[0, 0], expected)


@pytest.mark.parametrize("with_total", [False, True])
def test_csr_counts_cell_parallel_chunks_and_errors(with_total):
    # One group of 10 cells and one of 2, counted with 4 threads, equal serial.
    indices = np.array([0, 1, 1, 2], np.int32)
    indptr = np.array([0, 1, 2, 3, 4], np.int32)
    data = np.ones(4, np.float64)
    gi = np.array([0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 3, 3], np.uint32)
    gene_map = np.array([0, 1, 2], np.int32)

    def call(ge, nnz, threads, gene_map=gene_map):
        if with_total:
            total = np.zeros(nnz.shape)
            gs.groupby_getnnz_and_total_csr_for_gene_subset(data, indices, indptr, gi, ge, gene_map, nnz, total,
                                                            threads)
        else:
            gs.groupby_getnnz_csr_for_gene_subset(indices, indptr, gi, ge, gene_map, nnz, threads)

    ge = np.array([10, 12], np.uint32)
    results = []
    for threads in (1, 2, 4, 5):
        nnz = np.zeros((2, 3), np.uint32)
        call(ge, nnz, threads)
        results.append(nnz)
    for r in results:
        np.testing.assert_array_equal(r, [[3, 5, 2], [0, 0, 2]])

    # An output without columns: the cell-parallel scratch cannot be made;
    # the other strategies accept it when every gene read is dropped.
    drop_all = np.full(3, -1, np.int32)
    for ge_case in (ge, np.array([], np.uint32)):
        empty = np.zeros((2, 0), np.uint32)
        with pytest.raises(ValueError, match=NULL_ARRAY):
            call(ge_case, empty, len(ge_case) + 2, drop_all)
        call(ge_case, empty, 1, drop_all)
        call(ge_case, empty, len(ge_case), drop_all)  # group-parallel (0 when there is no group)
    # No group and columns to spare: nothing is written.
    nnz = np.full((1, 3), 4, np.uint32)
    call(np.array([], np.uint32), nnz, 3)
    assert np.all(nnz == 4)


@pytest.mark.parametrize("threads", [1, 2, 3, 0, 8])
def test_csr_counts_group_start_above_end_is_empty(threads):
    # group_ends [5, 2, 6]: group 1 runs from 5 to 2 and must count nothing,
    # also in the cell-parallel strategy (threads > 3 groups).
    indices = np.array([0, 1, 2, 0, 1, 2], np.int64)
    indptr = np.arange(7, dtype=np.int64)
    gi = np.arange(6, dtype=np.uint32)
    ge = np.array([5, 2, 6], np.uint32)
    nnz = np.full((3, 3), 7, np.uint32)
    gs.groupby_getnnz_csr(indices, indptr, gi, ge, nnz, threads)
    np.testing.assert_array_equal(nnz, [[2, 2, 1], [0, 0, 0], [1, 1, 2]])
    total = np.full((3, 3), 7.0)
    gs.groupby_getnnz_and_total_csr_for_gene_subset(np.ones(6, np.float32), indices, indptr, gi, ge,
                                                    np.arange(3, dtype=np.int32), nnz, total, threads)
    np.testing.assert_array_equal(total, [[2, 2, 1], [0, 0, 0], [1, 1, 2]])


@no_asan
def test_cell_parallel_scratch_too_large_is_memory_error():
    # 3 threads x 2^31 columns: a 32-bit element count would wrap to 2^31 and
    # give a short buffer; it must be a MemoryError instead.
    code = """
import resource, numpy as np
resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
import korvel.x86_64_v2.groupstats as gs
nnz = np.zeros((0, 2**31), np.uint32)
e = np.array([], np.uint32)
for call in (lambda: gs.groupby_getnnz_csr(np.array([], np.int32), np.array([0], np.int32), e, e, nnz, 3),
             lambda: gs.groupby_getnnz_and_total_csr_for_gene_subset(
                 np.array([], np.float64), np.array([], np.int32), np.array([0], np.int32), e, e,
                 np.array([], np.int32), nnz, np.zeros((0, 2**31)), 3)):
    try:
        call()
        print("no error")
    except MemoryError:
        print("MemoryError")
"""
    out = run_python(code, env={"OMP_NUM_THREADS": "4", "OPENBLAS_NUM_THREADS": "1"}).stdout.split()
    assert out == ["MemoryError", "MemoryError"]


# ---- CSC counts and totals ----------------------------------------------------


@pytest.mark.parametrize("index_type", INDEX_TYPES)
def test_getnnz_csc_whole_and_subset(rng, index_type):
    cells, genes, num_groups = 90, 21, 6
    csr, csc = make_matrix(rng, cells, genes, np.float32, index_type)
    for missing in (False, True):
        gm = csc_group_map(rng, cells, num_groups, missing)
        rows, cols, _ = csc_entries(csc, gm, range(genes))
        expected, _ = counts_and_totals(rows, cols, np.zeros(len(rows)), (num_groups, genes))
        gene_map = np.array([3, 0, 3, 20, 7], np.uint32)  # repeated and unsorted
        expected_subset = expected[:, gene_map]
        for threads in THREAD_COUNTS:
            nnz = np.full((num_groups, genes), 5, np.uint32)
            gs.groupby_getnnz_csc(csc.indices, csc.indptr, gm, missing, nnz, threads)
            np.testing.assert_array_equal(nnz, expected)
            sub = np.full((num_groups, 5), 5, np.uint32)
            gs.groupby_getnnz_csc_for_gene_subset(csc.indices, csc.indptr, gm, gene_map, missing, sub, threads)
            np.testing.assert_array_equal(sub, expected_subset)
        if not missing:
            # CSR and CSC counts agree for the same grouping.
            groups = [np.flatnonzero(gm == g) for g in range(num_groups)]
            gi = np.concatenate(groups).astype(np.uint32)
            ge = np.cumsum([len(g) for g in groups]).astype(np.uint32)
            via_csr = np.empty_like(expected)
            gs.groupby_getnnz_csr(csr.indices, csr.indptr, gi, ge, via_csr, 4)
            np.testing.assert_array_equal(via_csr, expected)


def test_getnnz_csc_all_entries_in_one_column():
    indices = np.arange(50, dtype=np.int32)
    indptr = np.array([0, 0, 50, 50, 50], np.int32)
    gm = (np.arange(50) % 3).astype(np.int32)
    for threads in THREAD_COUNTS:
        nnz = np.full((3, 4), 1, np.uint32)
        gs.groupby_getnnz_csc(indices, indptr, gm, 0, nnz, threads)
        np.testing.assert_array_equal(nnz, [[0, 17, 0, 0], [0, 17, 0, 0], [0, 16, 0, 0]])


@pytest.mark.parametrize("index_type", INDEX_TYPES)
@pytest.mark.parametrize("data_type", DATA_TYPES)
def test_getnnz_and_total_csc(rng, data_type, index_type):
    cells, genes, num_groups = 60, 15, 4
    _, csc = make_matrix(rng, cells, genes, data_type, index_type)
    gene_map = np.array([14, 2, 2, 0, 9, 5, 11], np.uint32)
    for missing in (False, True):
        gm = csc_group_map(rng, cells, num_groups, missing)
        rows, cols, vals = csc_entries(csc, gm, gene_map)
        exp_nnz, exp_total = counts_and_totals(rows, cols, vals, (num_groups, len(gene_map)))
        for threads in THREAD_COUNTS:
            nnz = np.full((num_groups, len(gene_map)), 3, np.uint32)
            total = np.full((num_groups, len(gene_map)), 3.5)
            gs.groupby_getnnz_and_total_csc_for_gene_subset(csc.data, csc.indices, csc.indptr, gm, gene_map,
                                                            missing, nnz, total, threads)
            np.testing.assert_array_equal(nnz, exp_nnz)
            assert np.array_equal(bits(total), bits(exp_total))


def test_csc_kernels_without_columns_do_nothing():
    nnz = np.zeros((2, 0), np.uint32)
    total = np.zeros((2, 0))
    e32 = np.array([], np.int32)
    for threads in (0, 1, 4):
        gs.groupby_getnnz_csc_for_gene_subset(e32, np.array([0, 0, 0], np.int32), np.zeros(3, np.int32),
                                              np.array([], np.uint32), True, nnz, threads)
        gs.groupby_getnnz_and_total_csc_for_gene_subset(np.array([], np.float64), e32, np.array([0], np.int32),
                                                        np.zeros(3, np.int32), np.array([], np.uint32), True, nnz,
                                                        total, threads)
        gs.groupby_getnnz_csc(e32, np.array([0], np.int32), np.zeros(3, np.int32), True, nnz, threads)


# ---- argument checks that guard memory ----------------------------------------


def _csr_args():
    return dict(indices=np.array([0], np.int32), indptr=np.array([0, 1], np.int32),
                group_indices=np.array([0], np.uint32), group_ends=np.array([1, 1], np.uint32))


GUARDED = [
    ("groupby_sum_csr", lambda: (np.ones(1, np.int32), np.array([0], np.int32), np.array([0, 1], np.int32),
                                  np.array([0], np.uint32), np.array([1, 1], np.uint32), np.zeros((1, 1), np.uint32), 1),
     "result has 1 rows, but 2 are needed"),
    ("groupby_sum_csr", lambda: (None, np.array([0], np.int32), np.array([0, 1], np.int32),
                                  np.array([0], np.uint32), np.array([1], np.uint32), np.zeros((1, 1), np.uint32), 1),
     "data must be an array, not None"),
    ("groupby_getnnz_csr", lambda: (np.array([0], np.int64), np.array([], np.int64), np.array([0], np.uint32),
                                     np.array([1], np.uint32), np.zeros((1, 1), np.uint32), 1),
     "indptr must have at least one element"),
    ("groupby_getnnz_csr_for_gene_subset",
     lambda: (*_csr_args().values(), None, np.zeros((2, 1), np.uint32), 2), "gene_map must be an array, not None"),
    ("groupby_getnnz_and_total_csr_for_gene_subset",
     lambda: (np.ones(1), *_csr_args().values(), np.zeros(1, np.int32), np.zeros((2, 2), np.uint32),
              np.zeros((2, 1)), 1), "total has 1 columns, but 2 are needed"),
    ("groupby_sum_csc", lambda: (np.ones(1, np.float32), np.array([0], np.int32), np.array([0, 1], np.int32),
                                  np.zeros(1, np.int32), False, np.zeros((1, 2), np.uint32), 2),
     "result has 2 columns, but the matrix has 1"),
    ("groupby_getnnz_csc", lambda: (np.array([0], np.int32), np.array([0, 1, 1], np.int32), np.zeros(1, np.int32),
                                     False, np.zeros((1, 1), np.uint32), 2),
     "nnz has 1 columns, but the matrix has 2"),
    ("groupby_getnnz_csc_for_gene_subset",
     lambda: (np.array([0], np.int32), np.array([0, 1], np.int32), np.zeros(1, np.int32), np.zeros(1, np.uint32),
              False, np.zeros((1, 2), np.uint32), 2), "gene_map has 1 elements, but 2 are needed"),
    ("groupby_getnnz_and_total_csc_for_gene_subset",
     lambda: (np.ones(1), np.array([0], np.int32), np.array([0, 1], np.int32), np.zeros(1, np.int32),
              np.zeros(1, np.uint32), False, np.zeros((2, 1), np.uint32), np.zeros((1, 1)), 2),
     "total has 1 rows, but 2 are needed"),
    ("get_detection_rate_and_fold_change",
     lambda: (np.ones((2, 3), np.uint32), np.ones(2, np.uint32), np.ones(2, np.uint32), 5,
              np.zeros((2, 3), np.float32), np.zeros((2, 3), np.float32), 1),
     "total_detection_count has 2 elements, but 3 are needed"),
    ("get_detection_rate",
     lambda: (np.ones((2, 3), np.uint32), np.ones(0, np.uint32), np.ones(1, np.uint32), 5,
              np.zeros((2, 3), np.float32), 1), "num_cells_per_cell_type has 1 elements, but 2 are needed"),
    ("pareto_front", lambda: (np.zeros((2, 3), np.float32), np.zeros((2, 3), np.float32), np.zeros((1, 3), bool), 1),
     "is_pareto has 1 rows, but 2 are needed"),
]


@pytest.mark.parametrize("name, args, text", GUARDED)
def test_arguments_that_would_touch_memory_out_of_bounds(name, args, text):
    args = args()
    with pytest.raises(ValueError, match=text):
        getattr(gs, name)(*args)


def test_dispatch_and_binding_errors():
    i32 = np.zeros(1, np.int32)
    nnz = np.zeros((1, 1), np.uint32)
    with pytest.raises(TypeError, match="No matching signature found"):
        gs.groupby_getnnz_csr(np.zeros(1, np.int16), i32, np.zeros(1, np.uint32), np.zeros(1, np.uint32), nnz, 1)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'const int' but got 'long long'"):
        gs.groupby_getnnz_csr(i32, np.zeros(1, np.int64), np.zeros(1, np.uint32), np.zeros(1, np.uint32), nnz, 1)
    with pytest.raises(TypeError, match="Expected at least 7 arguments, got 1"):
        gs.groupby_sum_csr(np.zeros(1, np.float32))
    with pytest.raises(TypeError, match=r"pareto_front\(\) takes exactly 4 positional arguments \(3 given\)"):
        gs.pareto_front(np.zeros((1, 1), np.float32), np.zeros((1, 1), np.float32), np.zeros((1, 1), bool))
    ro = np.zeros((1, 1), np.uint32)
    ro.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):  # outputs are bound writable
        gs.groupby_sum_csr(np.zeros(1, np.int32), i32, np.array([0, 1], np.int32), np.zeros(1, np.uint32),
                           np.ones(1, np.uint32), ro, 1)


# ---- detection rate, fold change, candidates ----------------------------------


def reference_markers(count, total_count, n_cells, total_cells, min_rate, min_fold):
    f32 = np.float32
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        rate = count.astype(f32) / n_cells.astype(f32)[:, None]
        background_cells = (np.uint32(total_cells) - n_cells).astype(np.uint32).astype(f32)[:, None]
        background_count = (total_count[None, :] - count).astype(np.uint32).astype(f32)
        fold = (background_cells * rate) / background_count
        mark = ((rate >= f32(min_rate)) & (fold >= f32(min_fold))).astype(np.uint8)
    return rate, fold, mark


def marker_inputs(rng):
    """Consistent counts plus the Part's corner cases in fixed places."""
    C, G = 5, 40
    n = rng.integers(1, 500, C).astype(np.uint32)
    count = (rng.random((C, G)) * n[:, None]).astype(np.uint32)
    total_count = count.sum(0).astype(np.uint32) + rng.integers(0, 30, G).astype(np.uint32)
    n[4] = 0
    count[4, :3] = [0, 3, 0]  # rate NaN, +inf, NaN
    count[:, 5] = 0
    total_count[5] = 0  # gene detected nowhere: fold NaN
    total_count[6] = count[0, 6] = 7  # only cell type 0 detects gene 6: fold +inf
    count[1:, 6] = 0
    total_count[7] = 1
    count[2, 7] = 4  # total below count: the background count wraps
    count[3, 8] = 2**24 + 1  # converts to 2^24
    total_count[8] = count[:, 8].sum()
    total_cells = int(n.sum()) + 10
    return count, total_count, n, total_cells


@pytest.mark.parametrize("thresholds", [(0.05, 1.5), (0.0, 0.0), (np.nan, 1.0), (0.1, np.nan), (0.2, np.inf)])
def test_markers_match_float32_reference(rng, thresholds):
    count, total_count, n, total_cells = marker_inputs(rng)
    rate_ref, fold_ref, mark_ref = reference_markers(count, total_count, n, total_cells, *thresholds)
    C, G = count.shape
    for threads in THREAD_COUNTS:
        rate = np.full((C + 1, G + 1), 7, np.float32)
        fold = np.full((C + 1, G + 1), 7, np.float32)
        mark = np.full((C + 1, G + 1), 7, np.uint8)
        gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total_count, n, total_cells,
                                                                    *thresholds, rate, fold, mark, threads)
        assert np.array_equal(rate[:C, :G], rate_ref, equal_nan=True)
        assert np.array_equal(fold[:C, :G], fold_ref, equal_nan=True)
        np.testing.assert_array_equal(mark[:C, :G], mark_ref)
        for out in (rate, fold, mark):  # only the C x G block is written
            assert np.all(out[C] == 7) and np.all(out[:, G] == 7)
        rate2 = np.empty((C, G), np.float32)
        fold2 = np.empty((C, G), np.float32)
        gs.get_detection_rate_and_fold_change(count, total_count, n, total_cells, rate2, fold2, threads)
        assert np.array_equal(bits(rate2), bits(rate[:C, :G])) and np.array_equal(bits(fold2), bits(fold[:C, :G]))
        rate3 = np.empty((C, G), np.float32)
        gs.get_detection_rate(count, np.zeros(0, np.uint32), n, 0, rate3, threads)
        assert np.array_equal(bits(rate3), bits(rate2))
    if thresholds[0] != thresholds[0] or thresholds[1] != thresholds[1]:
        assert not mark_ref.any()


def test_marker_worked_example_and_corner_values(rng):
    count, total_count, n, total_cells = marker_inputs(rng)
    rate = np.empty(count.shape, np.float32)
    fold = np.empty(count.shape, np.float32)
    mark = np.empty(count.shape, np.int8)
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total_count, n, total_cells, 0.0, 1.0, rate,
                                                                fold, mark, 0)
    assert np.isnan(rate[4, 0]) and rate[4, 1] == np.inf and np.isnan(fold[4, 0]) and mark[4, 0] == 0
    assert np.isnan(fold[0, 5]) and rate[0, 5] == 0 and mark[0, 5] == 0
    assert fold[0, 6] == np.inf and mark[0, 6] == 1
    assert 0 < fold[2, 7] < 1e-3
    assert rate[3, 8] == np.float32(2**24) / np.float32(n[3])
    # 20 cells of 100, a gene detected in 5 of them and in 20 cells overall.
    r = np.empty((1, 1), np.float32)
    f = np.empty((1, 1), np.float32)
    gs.get_detection_rate_and_fold_change(np.array([[5]], np.uint32), np.array([20], np.uint32),
                                          np.array([20], np.uint32), 100, r, f, 1)
    assert r[0, 0] == np.float32(0.25) and f[0, 0] == np.float32(4 / 3)
    # A cell type holding all cells: fold 0, or NaN when nothing is detected elsewhere.
    gs.get_detection_rate_and_fold_change(np.array([[5]], np.uint32), np.array([9], np.uint32),
                                          np.array([20], np.uint32), 20, r, f, 2)
    assert f[0, 0] == 0


def test_marker_kernels_without_cell_types_and_bad_threshold():
    empty = np.zeros((0, 3), np.float32)
    gs.get_detection_rate_and_fold_change_and_pareto_candidates(
        np.zeros((0, 3), np.uint32), np.zeros(3, np.uint32), np.zeros(0, np.uint32), 0, 0.1, 1.0, empty, empty,
        np.zeros((0, 3), bool), 0)
    with pytest.raises(TypeError):
        gs.get_detection_rate_and_fold_change_and_pareto_candidates(
            np.zeros((1, 1), np.uint32), np.zeros(1, np.uint32), np.ones(1, np.uint32), 1, "0.1", 1.0,
            np.zeros((1, 1), np.float32), np.zeros((1, 1), np.float32), np.zeros((1, 1), bool), 1)


# ---- Pareto front ------------------------------------------------------------


def model_serial(dr, fc, mark):
    mark = mark.copy()
    C, G = dr.shape
    for c in range(C):
        for i in range(G):
            if not mark[c, i]:
                continue
            for j in range(G):
                if j == i or not mark[c, j]:
                    continue
                if not (dr[c, i] > dr[c, j]) and not (fc[c, i] > fc[c, j]):
                    mark[c, i] = 0
                    break
    return mark


def model_parallel(dr, fc, mark):
    mark = mark.copy()
    C, G = dr.shape
    for c in range(C):
        for i in range(G):
            if not mark[c, i]:
                continue
            for j in range(G):
                if j == i:
                    continue
                if (dr[c, j] >= dr[c, i] and fc[c, j] >= fc[c, i]
                        and (dr[c, j] != dr[c, i] or fc[c, j] != fc[c, i] or j > i)):
                    mark[c, i] = 0
                    break
    return mark


def pareto(dr, fc, mark, threads):
    mark = mark.copy()
    gs.pareto_front(dr, fc, mark, threads)
    return mark


@pytest.mark.parametrize("mark_type", [np.uint8, np.int8, bool])
def test_pareto_both_paths_against_models(rng, mark_type):
    C, G = 6, 30
    # coarse values make ties common; some NaNs and signed zeros
    dr = rng.integers(0, 5, (C, G)).astype(np.float32) / 4
    fc = rng.integers(0, 5, (C, G)).astype(np.float32)
    dr[rng.random((C, G)) < 0.05] = np.nan
    fc[rng.random((C, G)) < 0.05] = np.nan
    fc[fc == 0] = -0.0
    mark = (rng.random((C, G)) < 0.6).astype(np.uint8)
    mark[mark == 1] = rng.choice([1, 2, 255], int(mark.sum())).astype(np.uint8)
    mark = mark.astype(np.uint8).view(np.int8) if mark_type is np.int8 else mark.astype(mark_type)
    np.testing.assert_array_equal(pareto(dr, fc, mark, 1), model_serial(dr, fc, mark))
    expected = model_parallel(dr, fc, mark)
    for threads in (0, 2, 3, 7, 64):
        np.testing.assert_array_equal(pareto(dr, fc, mark, threads), expected)


PARETO_CASES = [
    # (rates, folds, marks, serial result, parallel result)
    ([0.5, 0.5], [2.0, 3.0], [1, 1], [0, 1], [0, 1]),
    ([0.4, 0.6], [3.0, 2.0], [1, 1], [1, 1], [1, 1]),
    ([0.3, 0.3, 0.3], [1.0, 1.0, 1.0], [1, 1, 1], [0, 0, 1], [0, 0, 1]),
    ([0.3, 0.9], [1.0, 5.0], [1, 0], [1, 0], [0, 0]),  # outdone by an unmarked gene
    ([0.3, 0.9, 0.1], [1.0, 5.0, 0.0], [1, 0, 0], [1, 0, 0], [0, 0, 0]),
    ([np.nan, 0.5], [np.nan, 1.0], [1, 1], [0, 1], [1, 1]),  # NaN gene first: cleared serially
    ([0.5, np.nan], [1.0, np.nan], [1, 1], [0, 1], [1, 1]),  # NaN gene clears the earlier one serially
    ([0.5, 0.2], [2.0, 1.0], [2, 1], [2, 0], [2, 0]),  # a surviving 2 stays 2
    ([0.0, -0.0], [1.0, 1.0], [1, 1], [0, 1], [0, 1]),  # -0 and +0 are equal
]


@pytest.mark.parametrize("dr, fc, mark, serial, parallel", PARETO_CASES)
def test_pareto_cases(dr, fc, mark, serial, parallel):
    dr = np.array([dr], np.float32)
    fc = np.array([fc], np.float32)
    mark = np.array([mark], np.uint8)
    np.testing.assert_array_equal(pareto(dr, fc, mark, 1)[0], serial)
    for threads in (0, 2, 5):
        np.testing.assert_array_equal(pareto(dr, fc, mark, threads)[0], parallel)


def test_pareto_after_candidates_is_thread_independent(rng):
    C, G = 8, 200
    n = rng.integers(50, 300, C).astype(np.uint32)
    count = (rng.random((C, G)) ** 3 * n[:, None]).astype(np.uint32)
    total = count.sum(0).astype(np.uint32)
    fronts = []
    for threads in (1, 0, 2, 3, 16):
        rate = np.empty((C, G), np.float32)
        fold = np.empty((C, G), np.float32)
        mark = np.empty((C, G), bool)
        gs.get_detection_rate_and_fold_change_and_pareto_candidates(count, total, n, int(n.sum()), 0.05, 1.0, rate,
                                                                    fold, mark, threads)
        candidates = mark.copy()
        gs.pareto_front(rate, fold, mark, threads)
        assert not (mark & ~candidates).any()
        fronts.append(mark)
    assert fronts[0].any()
    for f in fronts[1:]:
        np.testing.assert_array_equal(f, fronts[0])


def test_pareto_refuses_read_only_inputs_and_handles_empty():
    ro = np.zeros((1, 2), np.float32)
    ro.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        gs.pareto_front(ro, np.zeros((1, 2), np.float32), np.ones((1, 2), bool), 1)
    with pytest.raises(ValueError, match="read-only"):
        gs.pareto_front(np.zeros((1, 2), np.float32), ro, np.ones((1, 2), bool), 2)
    for shape in ((0, 3), (3, 0)):
        mark = np.ones(shape, bool)
        gs.pareto_front(np.zeros(shape, np.float32), np.zeros(shape, np.float32), mark, 0)
        assert mark.all()
