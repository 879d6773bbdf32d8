"""graphpart: community detection at one or several resolutions, checked
against a plain-Python model of the run on small graphs, against planted
partitions on larger ones, and for its dispatch, faults, messages and the
socket-pair guard of the multiresolution team."""
import os
import signal
import socket
import subprocess
import sys
import threading

import numpy as np
import pytest
import scipy.sparse as sp

import graphpart_model as model
from conftest import ATTACH_TEST_MODULES, NULL_ARRAY, assert_interrupt_reaches, load_v4, readonly

gp = load_v4("graphpart")
QUAL = gp.__name__ + "."
INDEX_TYPES = [np.int32, np.int64]


# ---- graphs ------------------------------------------------------------------------


def csr(dense, itype=np.int32):
    m = sp.csr_matrix(np.asarray(dense, dtype=np.float32))
    m.sort_indices()
    return m.data.copy(), m.indices.astype(itype), m.indptr.astype(itype)


def cliques(sizes, bridge=0.25, weight=1.0):
    """Cliques in a ring, each joined to the next by one weak edge."""
    n = sum(sizes)
    a = np.zeros((n, n), np.float32)
    starts = np.cumsum([0] + list(sizes))
    for s, e in zip(starts[:-1], starts[1:]):
        a[s:e, s:e] = weight
    for i in range(len(sizes) - 1):
        a[starts[i + 1] - 1, starts[i + 1]] = a[starts[i + 1], starts[i + 1] - 1] = bridge
    np.fill_diagonal(a, 0)
    return a


def random_graph(rng, n, degree, dyadic=True):
    """A symmetric graph without self entries; dyadic weights add up exactly."""
    rows = np.repeat(np.arange(n), degree)
    cols = rng.integers(0, n, n * degree)
    w = rng.integers(1, 8, n * degree) / 4.0 if dyadic else rng.random(n * degree) + 0.01
    m = sp.coo_matrix((w, (rows, cols)), shape=(n, n)).tocsr()
    m = m + m.T
    m.setdiag(0)
    m.eliminate_zeros()
    return m.toarray().astype(np.float32)


def planted(rng, n, groups, k_in=12, k_out=2):
    """A sparse planted partition: mostly edges within groups of equal size."""
    labels = np.arange(n) % groups
    rows = np.repeat(np.arange(n), k_in + k_out)
    same = (rng.integers(0, n // groups, (n, k_in)) * groups + labels[:, None]).ravel()
    other = rng.integers(0, n, (n, k_out)).ravel()
    cols = np.concatenate([same.reshape(n, k_in), other.reshape(n, k_out)], axis=1).ravel()
    m = sp.coo_matrix((np.ones(rows.size, np.float32), (rows, cols)), shape=(n, n)).tocsr()
    m = m + m.T
    m.setdiag(0)
    m.eliminate_zeros()
    m.sort_indices()
    return m.astype(np.float32), labels


def one_sided(n, k, seed):
    """A symmetric pattern whose weights are drawn independently for each row,
    so the two rows of an edge disagree."""
    rng = np.random.default_rng(seed)
    rows = np.repeat(np.arange(n), k)
    m = sp.coo_matrix((np.ones(n * k), (rows, rng.integers(0, n, n * k))), shape=(n, n)).tocsr()
    m = m + m.T
    m.setdiag(0)
    m.eliminate_zeros()
    m.sort_indices()
    m = m.astype(np.float32)
    m.data[:] = rng.random(m.nnz).astype(np.float32)
    return m


def rb_quality(m, labels, resolution):
    """Resolution-scaled modularity, from SciPy and NumPy alone."""
    k = np.asarray(m.sum(axis=1)).ravel().astype(np.float64)
    two_m = k.sum()
    lab = np.asarray(labels, np.int64)
    rows = np.repeat(np.arange(m.shape[0]), np.diff(m.indptr))
    inside = m.data[lab[rows] == lab[m.indices]].astype(np.float64).sum()
    return (inside - resolution * (np.bincount(lab, weights=k) ** 2).sum() / two_m) / two_m


def call(dense_or_arrays, *, itype=np.int32, neighbors=None, resolution=1.0, min_cluster_size=1, seed=0,
         verbose=False):
    data, indices, indptr = (csr(dense_or_arrays, itype) if not isinstance(dense_or_arrays, tuple)
                             else dense_or_arrays)
    n = len(indptr) - 1
    out = np.full(n, 0xDEAD, np.uint32)
    if neighbors is None:
        neighbors = np.zeros((n, 0), np.uint32)
    r = gp.graphpart(data, indices, indptr, neighbors, out, resolution, min_cluster_size, seed, verbose)
    return r, out


def raises(exc, match, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == match, str(info.value)
    return info


# ---- the model and the worked examples ----------------------------------------------


def test_model_worked_move_example():
    # total weighted degree 10, resolution 1: a node of degree 2 alone in its
    # community, 1.5 to A (weight 3) and 0.5 to B (weight 1), moves to A.
    base, choice = model.move_gain(2.0, 0.0, 2.0, [("A", 1.5, 3.0), ("B", 0.5, 1.0)], 0.1)
    assert base == 0 and choice == "A"
    assert model.move_gain(2.0, 0.0, 2.0, [("A", 0.6, 3.0)], 0.1)[1] is None  # exactly as good as staying
    assert model.move_gain(2.0, 0.0, 2.0, [("A", 1.0, 1.0), ("B", 1.0, 1.0)], 0.1)[1] == "A"  # tie: first met


def test_model_worked_aggregation_row():
    rows = [[(1, 1.0), (2, 2.0)], [], [(0, 2.0), (3, 0.5), (1, 1.0)], []]
    node_of = [0, 1, 0, 2]
    assert model.aggregate_row([0, 2], rows, node_of, 0, False) == [(0, 2.0), (1, 2.0), (2, 0.5)]
    # From level 1 on a member's self entry of weight w adds exactly w.
    assert model.aggregate_row([0], [[(0, 3.0), (1, 1.0)]], [0, 1], 0, True) == [(0, 3.0), (1, 1.0)]


@pytest.mark.parametrize("case", range(12))
def test_matches_the_model_exactly(case):
    rng = np.random.default_rng(100 + case)
    n = int(rng.integers(8, 90))
    dense = random_graph(rng, n, int(rng.integers(1, 5)))
    resolution = [0.3, 1.0, 2.5][case % 3]
    min_size = [1, 3][case % 2]
    seed = int(rng.integers(0, 2**64, dtype=np.uint64))
    data, indices, indptr = csr(dense)
    nb = np.argsort(-dense, axis=1, kind="stable")[:, :4].astype(np.uint32)
    try:
        expected = model.run(data, indices, indptr, nb, resolution, min_size, seed)
    except model.Failed as e:
        for itype in INDEX_TYPES:
            raises(ValueError, str(e), call, dense, itype=itype, neighbors=nb, resolution=resolution,
                   min_cluster_size=min_size, seed=seed)
        return
    num, labels, fault = expected
    for itype in INDEX_TYPES:
        r, out = call(dense, itype=itype, neighbors=nb, resolution=resolution, min_cluster_size=min_size, seed=seed)
        assert r == (num, fault == "too_large", fault == "self")
        assert out.tolist() == labels


@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_two_cliques_joined_by_a_weak_edge(itype):
    r, out = call(cliques([6, 6]), itype=itype)
    assert r == (2, False, False)
    assert out.tolist() == [0] * 6 + [1] * 6


def test_same_seed_same_labels_and_index_types_agree(rng):
    dense = random_graph(rng, 400, 3)
    _, a = call(dense, seed=7)
    _, b = call(dense, seed=7)
    _, c = call(dense, itype=np.int64, seed=7)
    assert a.tolist() == b.tolist() == c.tolist()


@pytest.mark.parametrize("resolution", [0.5, 1.0, 2.0])
def test_planted_partition_is_found(resolution):
    m, truth = planted(np.random.default_rng(3), 3000, 6)
    (num, *_), out = call((m.data, m.indices, m.indptr), resolution=resolution, seed=1)
    assert num == len(np.unique(out)) and out.max() == num - 1
    q_ours = rb_quality(m, out, resolution)
    assert q_ours >= rb_quality(m, truth, resolution) - 1e-9
    if resolution == 1.0:
        assert num == 6
        # The same partition up to the numbering.
        assert len(set(zip(out.tolist(), truth.tolist()))) == 6


@pytest.mark.parametrize("seed", range(3))
def test_a_join_that_adds_nothing_to_the_weight_still_counts(seed):
    # Cell 0 (degree 1e-30) joins cell 1 (degree 1e10) in the refinement; the
    # sum of their degrees equals cell 1's. Cell 1 must stay put, or cell 0's
    # refined community is left without a node of the next level.
    dense = np.zeros((3, 3), np.float32)
    dense[0, 1] = dense[1, 0] = 1e-30
    dense[1, 2] = dense[2, 1] = 1e10
    data, indices, indptr = csr(dense)
    num, labels, _ = model.run(data, indices, indptr, np.zeros((3, 0), np.uint32), 0.5, 1, seed)
    for itype in INDEX_TYPES:
        r, out = call(dense, itype=itype, resolution=0.5, seed=seed)
        assert r == (num, False, False) and out.tolist() == labels


def test_weights_far_apart_in_magnitude_stay_sound(rng):
    # With weights spanning 60 orders of magnitude, sums lose the smaller
    # terms; a join must still be seen as a join.
    for trial in range(20):
        dense = random_graph(rng, 60, 3, dyadic=False)
        dense[dense > 0] = (10.0 ** rng.uniform(-30, 30, (dense > 0).sum())).astype(np.float32)
        dense = np.triu(dense, 1)
        dense = dense + dense.T
        for itype in INDEX_TYPES:
            try:
                (num, *_), out = call(dense, itype=itype, seed=trial)
            except ValueError as e:
                assert "every cell ended up" in str(e)
                continue
            assert out.max() < num


@pytest.mark.parametrize("kind", ["negative", "self entries", "one-sided", "zero", "nan"])
def test_broken_expectations_stay_within_the_arrays(rng, kind):
    dense = random_graph(rng, 120, 4)
    if kind == "negative":
        dense[rng.random(dense.shape) < 0.3] *= -1
    elif kind == "self entries":
        np.fill_diagonal(dense, 2.0)
    elif kind == "one-sided":
        dense = np.triu(dense)
    elif kind == "nan":
        dense[dense == dense.max()] = np.nan
    data, indices, indptr = csr(dense)
    if kind == "zero":  # stored zero weights
        data[::3] = 0
    for seed in range(5):
        try:
            (num, *_), out = call((data, indices, indptr), seed=seed)
        except ValueError:
            continue
        assert out.max() < num


# (k, seed, resolution) of 286-cell one-sided graphs whose moves go in circles
# for many levels.
CIRCLING = [(5, 4, 2.0), (5, 0, 4.0), (5, 5, 4.0), (5, 7, 4.0)]


def test_graphs_whose_moves_go_in_circles_end_soon():
    """On these graphs nodes move in circles for as long as a run lets them:
    the run's work is bounded by the size of its graph, so each ends within
    milliseconds (the timeout only guards against a run that does not end)."""
    code = ATTACH_TEST_MODULES + """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import {module} as gp
from test_graphpart import CIRCLING, one_sided
for k, seed, res in CIRCLING:
    m = one_sided(286, k, seed)
    out = np.zeros(286, np.uint32)
    num, *flags = gp.graphpart(m.data, m.indices, m.indptr, None, out, res, 1, 0, False)
    assert flags == [False, False] and out.max() == num - 1
    fc, nf = np.zeros((2, 286), np.uint32), np.zeros(2, np.uint32)
    gp.graphpart_multiresolution(m.data, m.indices, m.indptr, None, fc, nf, np.array([res, res], np.float32), 1, 0, 2)
    assert nf.tolist() == [num, num] and fc[0].tolist() == fc[1].tolist() == out.tolist()
""".format(tests=os.path.dirname(__file__), module=gp.__name__)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr


# ---- run failures and messages ------------------------------------------------------------


@pytest.mark.parametrize("dense, resolution, suffix", [
    (np.zeros((1, 1)), 1.0, ""),                           # one cell
    (np.zeros((5, 5)), 1.0, ""),                           # no stored entries
    (np.zeros((5, 5)), 1.0000001, "; consider decreasing resolution"),
    (np.ones((4, 4)) - np.eye(4), 1e6, "; consider decreasing resolution"),
])
def test_every_cell_by_itself(dense, resolution, suffix):
    info = raises(ValueError, "every cell ended up in a cluster by itself" + suffix, call, dense,
                  resolution=resolution)
    assert QUAL + "graphpart" in [tb.name for tb in info.traceback]


def test_stored_zero_weights_never_move():
    data, indices, indptr = csr(np.ones((4, 4)) - np.eye(4))
    data[:] = 0
    raises(ValueError, "every cell ended up in a cluster by itself", call, (data, indices, indptr))


def test_empty_graphs():
    e = np.zeros(0, np.float32), np.zeros(0, np.int32)
    raises(ValueError, NULL_ARRAY, gp.graphpart, *e, np.zeros(1, np.int32), None, np.zeros(0, np.uint32), 1, 1, 0, 0)
    raises(RuntimeError, "vector too long", gp.graphpart, *e, np.zeros(0, np.int32), None, np.zeros(0, np.uint32), 1,
           1, 0, 0)


def test_verbose_lines_of_a_run_with_two_aggregations(capsys):
    # Chains of cliques aggregate twice: cliques into nodes, then runs of them.
    rng = np.random.default_rng(5)
    dense = cliques([int(s) for s in rng.integers(3, 7, 40)], bridge=1.0)
    data, indices, indptr = csr(dense)
    for seed in range(50):
        trace = []
        model.run(data, indices, indptr, np.zeros((len(dense), 0), np.uint32), 1.0, 1, seed, trace)
        if sum(t[0] == "aggregation" for t in trace) == 2:
            break
    else:
        pytest.fail("no seed gives two aggregations")
    call(dense, seed=seed, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    expected = [f"Graphpart iteration {t[1]}, {t[0]}" + (f": {t[2]:,} nodes" if t[0] == "move phase" else "")
                for t in trace]
    assert lines == expected and len(lines) == 7
    assert [line.split(",")[0] for line in lines] == ["Graphpart iteration 0"] * 3 + ["Graphpart iteration 1"] * 3 + [
        "Graphpart iteration 2"]


def test_verbose_thousands_separator_and_none(capsys):
    m, _ = planted(np.random.default_rng(1), 12345, 5)
    gp.graphpart(m.data, m.indices, m.indptr, None, np.zeros(12345, np.uint32), 1, 1, 0, 1)
    assert capsys.readouterr().out.splitlines()[0] == "Graphpart iteration 0, move phase: 12,345 nodes"
    gp.graphpart(m.data, m.indices, m.indptr, None, np.zeros(12345, np.uint32), 1, 1, 0, None)
    assert capsys.readouterr().out == ""


def test_interrupt_reaches_a_large_run():
    assert_interrupt_reaches(
        setup="""
            import sys; sys.path.insert(0, {tests!r})
            import {module} as gp
            from test_graphpart import planted
            m, _ = planted(np.random.default_rng(0), 300000, 50)
            out = np.zeros(300000, np.uint32)
        """.format(tests=os.path.dirname(__file__), module=gp.__name__),
        call="gp.graphpart(m.data, m.indices, m.indptr, None, out, 1.0, 1, 0, False)",
        entry=QUAL + "graphpart", tries=5, interval=0.05, repeats=3)


# ---- small-cluster dissolution --------------------------------------------------------------

# Cliques A = 0..4, B = 5..9 and the small C = 10, 11.
DISSOLVE = cliques([5, 5, 2], bridge=0.1)
N = 12


def ids_and_labels():
    """Community ids (min_cluster_size 0) and the labels of min_cluster_size 1."""
    r0, ids = call(DISSOLVE, min_cluster_size=0)
    r1, labels = call(DISSOLVE, min_cluster_size=1)
    return r0, ids, r1, labels


def test_min_cluster_size_zero_and_one():
    r0, ids, r1, labels = ids_and_labels()
    assert r0 == (N, False, False)  # every id counts, even ids no cell carries
    assert len(np.unique(ids)) == 3
    assert r1 == (3, False, False)
    assert labels.tolist() == np.unique(ids, return_inverse=True)[1].tolist()


def neighbor_table(rows):
    nb = np.tile(np.arange(1, 4, dtype=np.uint32), (N, 1))  # kept clusters never read theirs
    for cell, row in rows.items():
        nb[cell] = row
    return nb


@pytest.mark.parametrize("rows, expected", [
    # 10's first neighbour 11 is small, then 3 (lower, in A); 11 takes 10's label.
    ({10: [11, 3, 6], 11: [10, 6, 6]}, ("labels", "A", "A")),
    ({10: [7, 3, 3], 11: [4, 10, 10]}, ("labels", "B", "A")),
    ({10: [12, 3, 3], 11: [4, 4, 4]}, ("too_large",)),
    ({10: [11, 10, 3], 11: [4, 4, 4]}, ("self",)),
    ({0: [12, 12, 12], 10: [3, 12, 10], 11: [4, 4, 4]}, ("labels", "A", "A")),  # faults after the first hit
])
def test_dissolution(rows, expected):
    _, ids, _, labels = ids_and_labels()
    (num, too_large, self_nb), out = call(DISSOLVE, neighbors=neighbor_table(rows), min_cluster_size=3)
    assert num == 2
    kept = np.unique(ids[:10], return_inverse=True)[1]
    if expected[0] == "labels":
        assert (too_large, self_nb) == (False, False)
        named = {"A": kept[0], "B": kept[5]}
        assert out.tolist() == kept.tolist() + [named[expected[1]], named[expected[2]]]
    else:
        assert (too_large, self_nb) == (expected[0] == "too_large", expected[0] == "self")
        assert out[:10].tolist() == kept.tolist()
        assert out[10:].tolist() == ids[10:].tolist()  # still community ids


@pytest.mark.parametrize("k, min_size, resolution, tail", [
    (3, 1000, 1.0, ""),
    (3, 1000, 2.0, " and/or resolution"),
    (0, 3, 1.0, ""),
])
def test_no_qualifying_neighbor(k, min_size, resolution, tail):
    nb = np.tile(np.arange(1, 1 + k, dtype=np.uint32), (N, 1))
    cell = 0 if min_size == 1000 else 10
    raises(ValueError, f"cell {cell} and all of its {k} nearest neighbors are in clusters smaller than "
                       f"min_cluster_size ({min_size:,}), so it cannot be assigned a cluster label; consider "
                       f"decreasing min_cluster_size{tail}",
           call, DISSOLVE, neighbors=nb, min_cluster_size=min_size, resolution=resolution)


def test_neighbors_none():
    data, indices, indptr = csr(DISSOLVE)
    out = np.zeros(N, np.uint32)
    assert gp.graphpart(data, indices, indptr, None, out, 1.0, 2, 0, False) == (3, False, False)
    raises(TypeError, "'NoneType' is not iterable", gp.graphpart, data, indices, indptr, None, out, 1.0, 3, 0,
           False)


# ---- dispatch and binding -------------------------------------------------------------------


def args9(itype=np.int32, **change):
    data, indices, indptr = csr(cliques([4, 4]), itype)
    a = dict(data=data, indices=indices, indptr=indptr, neighbors=np.zeros((8, 2), np.uint32),
             final_communities=np.zeros(8, np.uint32), resolution=1.0, min_cluster_size=1, seed=0, verbose=False)
    a.update(change)
    return a


def args10(itype=np.int32, **change):
    a = args9(itype)
    del a["resolution"], a["verbose"]
    a.update(final_communities=np.zeros((2, 8), np.uint32), num_final_communities=np.zeros(2, np.uint32),
             resolutions=np.array([1.0, 0.5], np.float32), num_threads=2)
    a.update(change)
    return a


FUNCS = [(gp.graphpart, args9), (gp.graphpart_multiresolution, args10)]


def test_variants():
    for f, _ in FUNCS:
        assert list(f.__signatures__) == ["int", "long long"]


@pytest.mark.parametrize("f, make", FUNCS, ids=["graphpart", "multiresolution"])
@pytest.mark.parametrize("change, exc, message", [
    (dict(indptr=np.zeros(9, np.int64)), ValueError, "Buffer dtype mismatch, expected 'int' but got 'long long'"),
    (dict(indices=np.zeros(3, np.uint32)), TypeError, "No matching signature found"),
    (dict(indices=np.zeros((3, 1), np.int32)), TypeError, "No matching signature found"),
    (dict(indices=np.zeros(3, np.float32)), TypeError, "No matching signature found"),
    (dict(indices=np.zeros(6, np.int64)[::2]), ValueError, "ndarray is not C-contiguous"),
    (dict(data=readonly(np.zeros(3, np.float32))), ValueError, "buffer source array is read-only"),
    (dict(indptr=readonly(np.zeros(9, np.int32))), ValueError, "buffer source array is read-only"),
    (dict(min_cluster_size=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(seed=-1), OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    (dict(seed=2**64), OverflowError, None),
])
def test_binding_errors(f, make, change, exc, message):
    a = make(**change)
    with pytest.raises(exc) as info:
        f(**a)
    if message:
        assert str(info.value) == message
    assert QUAL + f.__name__ in [tb.name for tb in info.traceback]


@pytest.mark.parametrize("f, make, count", [(gp.graphpart, args9, 9), (gp.graphpart_multiresolution, args10, 10)])
def test_keyword_dispatch_and_counts(f, make, count):
    a = make(np.int64)
    data = a.pop("data")
    f(data, **a)  # dispatches on the keyword indices
    del a["indices"]
    raises(TypeError, f"Expected at least {count} arguments, got 1", f, data, **a)
    raises(TypeError, f"{f.__name__}() takes exactly {count} positional arguments (2 given)", f, data,
           make()["indices"])


def test_accepted_scalars_and_read_only_inputs():
    a = args9(neighbors=readonly(np.zeros((8, 2), np.uint32)), resolution=1, seed=2**64 - 1, verbose=None)
    assert gp.graphpart(**a) == (2, False, False)
    a = args10(neighbors=readonly(np.zeros((8, 2), np.uint32)), resolutions=readonly(np.ones(2, np.float32)),
               seed=2**64 - 1)
    assert gp.graphpart_multiresolution(**a) == (False, False)


@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("change, message", [
    (lambda a: a["indices"].__setitem__(5, 8), "indices holds 8, outside [0, 8)"),
    (lambda a: a["indices"].__setitem__(5, -1), "indices holds -1, outside [0, 8)"),
    (lambda a: a["indptr"].__setitem__(3, 1), "indptr holds"),
    (lambda a: a["indptr"].__setitem__(8, 100), "indptr holds"),
    (lambda a: a.__setitem__("data", a["data"][:5].copy()), "indptr holds"),
    (lambda a: a.__setitem__("neighbors", np.zeros((7, 2), np.uint32)), "neighbors has 7 rows"),
    (lambda a: a.__setitem__("final_communities", np.zeros(7, np.uint32)), "final_communities"),
    (lambda a: a.__setitem__("data", None), "data must be an array, not None"),
])
def test_caller_values_used_as_addresses_are_checked(itype, change, message):
    for f, make in FUNCS:
        a = make(itype)
        change(a)
        if f is gp.graphpart_multiresolution and a["final_communities"].ndim == 1:
            a["final_communities"] = np.zeros((2, 7), np.uint32)
        before = {k: v.copy() for k, v in a.items() if isinstance(v, np.ndarray) and "communities" not in k}
        with pytest.raises(ValueError) as info:
            f(**a)
        assert str(info.value).startswith(message)
        for k, v in before.items():
            assert np.array_equal(a[k], v)


# ---- multiresolution ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def big():
    m, _ = planted(np.random.default_rng(11), 4000, 8, k_in=8, k_out=3)
    return m


def multires(m, resolutions, threads, neighbors=None, min_cluster_size=1, seed=3):
    n = m.shape[0]
    fc = np.full((len(resolutions), n), 77, np.uint32)
    nf = np.full(len(resolutions), 99, np.uint32)
    flags = gp.graphpart_multiresolution(m.data, m.indices, m.indptr, neighbors, fc, nf,
                                         np.asarray(resolutions, np.float32), min_cluster_size, seed, threads)
    return flags, fc, nf


@pytest.mark.parametrize("threads", [0, 1, 3, 64])
def test_rows_equal_single_runs(big, threads):
    resolutions = [0.2, 1.0, 3.0, 1.0]
    flags, fc, nf = multires(big, resolutions, threads)
    assert flags == (False, False)
    for i, res in enumerate(resolutions):
        (num, *_), out = call((big.data, big.indices, big.indptr), resolution=res, seed=3)
        assert nf[i] == num and fc[i].tolist() == out.tolist()
    assert fc[1].tolist() == fc[3].tolist()


def test_empty_resolutions_leave_outputs_alone(big):
    fc = np.full((0, 4000), 77, np.uint32)
    nf = np.full(0, 99, np.uint32)
    assert gp.graphpart_multiresolution(big.data, big.indices, big.indptr, None, fc, nf, np.zeros(0, np.float32),
                                        1, 0, 4) == (False, False)


def test_one_self_neighbor_sets_the_flag_for_the_call():
    data, indices, indptr = csr(DISSOLVE)
    nb = neighbor_table({10: [10, 3, 3], 11: [4, 4, 4]})
    m = sp.csr_matrix((data, indices, indptr))
    # Only the run at resolution 1 dissolves C and meets the entry.
    singles = [call(DISSOLVE, neighbors=nb, resolution=r, min_cluster_size=3)[0] for r in (0.01, 1.0)]
    assert [s[1:] for s in singles] == [(False, False), (False, True)]
    flags, fc, nf = multires(m, [0.01, 1.0], 2, neighbors=nb, min_cluster_size=3)
    assert flags == (False, True)
    assert nf.tolist() == [s[0] for s in singles]


def test_one_failing_resolution(big):
    m = big
    with pytest.raises(ValueError) as info:
        multires(m, [1.0, 0.8, 1e9], 3)
    assert str(info.value) == ("every cell ended up in a cluster by itself; consider decreasing resolution "
                               "(resolution = 1000000000.0)")
    names = [tb.name for tb in info.traceback]
    assert names.index(QUAL + "graphpart_multiresolution") < names.index(QUAL + "graphpart_nogil")
    # Counts of finished runs are written, the failed one keeps its value,
    # and a thread skips the rest of its block (one thread: in order).
    fc = np.zeros((4, 4000), np.uint32)
    nf = np.full(4, 99, np.uint32)
    with pytest.raises(ValueError):
        gp.graphpart_multiresolution(m.data, m.indices, m.indptr, None, fc, nf,
                                     np.array([1.0, 0.8, 1e9, 1.0], np.float32), 1, 3, 1)
    singles = [call((m.data, m.indices, m.indptr), resolution=r, seed=3)[0][0] for r in (1.0, 0.8)]
    assert nf.tolist() == singles + [99, 99]
    raises(ValueError, "cell 0 and all of its 0 nearest neighbors are in clusters smaller than min_cluster_size "
                       "(100,000), so it cannot be assigned a cluster label; consider decreasing min_cluster_size "
                       "(resolution = 0.800000011920929)",
           multires, m, [0.8], 1, neighbors=np.zeros((4000, 0), np.uint32), min_cluster_size=100000)


def test_nogil_empty_graph_and_empty_indptr():
    fc = np.zeros((1, 0), np.uint32)
    raises(ValueError, "every cell ended up in a cluster by itself (resolution = 0.5)",
           gp.graphpart_multiresolution, np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(1, np.int32),
           None, fc, np.zeros(1, np.uint32), np.array([0.5], np.float32), 1, 0, 1)
    raises(RuntimeError, "vector too long",
           gp.graphpart_multiresolution, np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(0, np.int32),
           None, fc, np.zeros(1, np.uint32), np.array([0.5], np.float32), 1, 0, 1)


# ---- the socket-pair guard ------------------------------------------------------------------


class Recorder:
    """Wraps the module's socketpair and set_wakeup_fd and records their use."""

    def __init__(self, monkeypatch, fail_restore=False):
        self.wakeups, self.pairs = [], []
        real_set, real_pair = signal.set_wakeup_fd, socket.socketpair

        def set_wakeup_fd(fd):
            self.wakeups.append(fd)
            if fail_restore and len(self.wakeups) == 2:
                raise OSError("cannot restore")
            return real_set(fd)

        def socketpair():
            self.pairs.append(real_pair())
            return self.pairs[-1]

        monkeypatch.setattr(gp, "set_wakeup_fd", set_wakeup_fd)
        monkeypatch.setattr(gp, "socketpair", socketpair)

    def closed(self):
        return all(s.fileno() == -1 for pair in self.pairs for s in pair)


@pytest.fixture
def installed():
    """A wake-up descriptor the caller installed; restored afterwards."""
    a, b = socket.socketpair()
    b.setblocking(False)
    previous = signal.set_wakeup_fd(b.fileno())
    yield b.fileno()
    signal.set_wakeup_fd(previous)
    a.close()
    b.close()


@pytest.mark.parametrize("resolutions", [[1.0, 0.5], []])
def test_guard_in_the_main_thread(monkeypatch, installed, resolutions):
    rec = Recorder(monkeypatch)
    m = sp.csr_matrix(cliques([4, 4]))
    multires(m, resolutions, 2)
    assert len(rec.pairs) == 1 and len(rec.wakeups) == 2 and rec.wakeups[1] == installed
    assert rec.closed() and signal.set_wakeup_fd(installed) == installed


def test_guard_restores_and_closes_when_restoring_fails(monkeypatch, installed):
    rec = Recorder(monkeypatch, fail_restore=True)
    m = sp.csr_matrix(cliques([4, 4]))
    raises(OSError, "cannot restore", multires, m, [1.0], 2)
    assert rec.closed()
    assert signal.set_wakeup_fd(installed) == installed  # the caller's descriptor is back


def test_guard_in_another_thread(monkeypatch):
    rec = Recorder(monkeypatch)
    m = sp.csr_matrix(cliques([4, 4]))
    result = []
    t = threading.Thread(target=lambda: result.append(multires(m, [1.0, 2.0], 2)))
    t.start()
    t.join()
    assert result[0][0] == (False, False) and result[0][2].tolist() == [2, 2]
    assert rec.wakeups == [] and len(rec.pairs) == 1 and rec.closed()


class Alarm(Exception):
    pass


def test_a_signal_handler_that_raises_stops_the_team(big):
    """The calling thread runs the handlers while the team works: the
    handler's own exception ends the call, the runs under way stop, and only
    finished runs have written their counts."""
    fired = []

    def handler(signum, frame):
        fired.append(signum)
        raise Alarm

    resolutions = np.linspace(0.2, 3, 200).astype(np.float32)
    previous = signal.signal(signal.SIGALRM, handler)
    nf = np.full(len(resolutions), 99, np.uint32)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        with pytest.raises(Alarm) as info:
            gp.graphpart_multiresolution(big.data, big.indices, big.indptr, None,
                                         np.zeros((len(resolutions), 4000), np.uint32), nf, resolutions, 1, 0, 2)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert fired == [signal.SIGALRM]
    assert QUAL + "graphpart_multiresolution" in [tb.name for tb in info.traceback]
    done = np.flatnonzero(nf != 99)
    assert len(done) < len(resolutions)
    for i in done[:: max(1, len(done) // 4)]:
        assert nf[i] == call((big.data, big.indices, big.indptr), resolution=resolutions[i], seed=0)[0][0]


def test_a_signal_handler_that_returns_lets_the_team_finish(big):
    fired = []
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: fired.append(signum))
    nf = np.full(24, 99, np.uint32)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.005)
        gp.graphpart_multiresolution(big.data, big.indices, big.indptr, None, np.zeros((24, 4000), np.uint32), nf,
                                     np.linspace(0.2, 3, 24).astype(np.float32), 1, 0, 2)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert fired and (nf != 99).all()

