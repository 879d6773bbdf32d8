"""embed: pacmap and localmap pairs, lists and layouts; umap weights and layouts.

Pairs are compared bit for bit with a pure-Python model (PCG32 streams, the
bounded heap with its tie rule); gradients and Adam steps with NumPy."""
import subprocess
import sys

import numpy as np
import pytest

from conftest import ATTACH_TEST_MODULES, NULL_ARRAY, assert_interrupt_reaches, load, readonly
from pcg32 import Pcg32 as PCG32


@pytest.fixture(scope="module")
def em():
    return load("korvel.x86_64_v2.embed")


# ---- independent models ---------------------------------------------------------------

MASK64 = (1 << 64) - 1
MULT = 6364136223846793005


def sift_down(ix, d, bound, i, k):
    """Max-heap sift over 1-based positions 1..bound; an equal child moves up,
    and of two equal children the right one is taken."""
    pos, child = 1, 2
    while child <= bound:
        if child < bound and not d[child - 1] > d[child]:
            child += 1
        if k > d[child - 1]:
            break
        ix[pos - 1], d[pos - 1] = ix[child - 1], d[child - 1]
        pos, child = child, 2 * child
    ix[pos - 1], d[pos - 1] = i, k


def heap_sort(ix, d):
    for last in range(len(ix), 0, -1):
        ri, rd = ix[0], d[0]
        sift_down(ix, d, last, ix[last - 1], d[last - 1])
        ix[last - 1], d[last - 1] = ri, rd


def model_pairs(PCs, neighbors, distances, k, m_mn, m_fp, seed):
    n = PCs.shape[0]
    f32 = np.float32
    d = distances.astype(f32)
    sigma = (np.sqrt(d[:, 3]) + np.sqrt(d[:, 4])) + np.sqrt(d[:, 5])
    sigma = np.maximum(sigma, f32(3e-10))
    nb = np.zeros((n, k), np.uint32)
    for i in range(n):
        ix, keys, top = [i] * k, [f32(np.finfo(f32).max)] * k, np.finfo(f32).max
        for j in range(distances.shape[1]):
            c = int(neighbors[i, j])
            key = d[i, j] / sigma[c]
            if key < top:
                sift_down(ix, keys, k, c, key)
                top = keys[0]
        heap_sort(ix, keys)
        nb[i] = ix
    mn = np.zeros((n, m_mn), np.uint32)
    for i in range(n):
        rng = PCG32(seed + i)
        for l in range(m_mn):
            cand = []
            for _ in range(6):
                c = rng.randint(n)
                while c == i or c in cand or c in mn[i, :l]:
                    c = rng.randint(n)
                cand.append(c)
            D = []
            for c in cand:
                diff = PCs[i] - PCs[c]  # float32, summed in component order
                acc = diff[0] * diff[0]
                for t in range(1, len(diff)):
                    acc = diff[t] * diff[t] + acc
                D.append(acc)
            # Ties keep the earlier candidate: a stable sort.
            mn[i, l] = cand[np.argsort(D, kind="stable")[1]]
    fp = np.zeros((n, m_fp), np.uint32)
    seed_f = seed + ((n * m_mn) % 2**32)
    for i in range(n):
        rng = PCG32(seed_f + i)
        for l in range(m_fp):
            c = rng.randint(n)
            while c == i or c in nb[i] or c in fp[i, :l]:
                c = rng.randint(n)
            fp[i, l] = c
    return sigma, nb, mn, fp


def model_lists(pairs):
    n, m = pairs.shape
    lists = [[] for _ in range(n)]
    for p in range(n):
        before = [i for i in range(p) for c in pairs[i] if c == p]
        after = [i for i in range(p + 1, n) for c in pairs[i] if c == p]
        lists[p] = before + list(pairs[p]) + after
    indptr = np.concatenate([[0], np.cumsum([len(x) for x in lists])]).astype(np.uint32)
    return np.concatenate(lists).astype(np.uint32), indptr


def model_gradient(emb, nb, mn, fp, w_nb, w_mn):
    """The pacmap gradient in float64, pair by pair with np.add.at."""
    e = emb.astype(np.float64)
    g = np.zeros_like(e)
    for pairs, num, K, w, sign in ((nb, 20, 11, w_nb, 1), (mn, 20000, 10001, w_mn, 1), (fp, 2, 2, 1, -1)):
        p = np.repeat(np.arange(len(e)), pairs.shape[1])
        q = pairs.ravel().astype(np.int64)
        diff = e[p] - e[q]
        c = num / (np.sum(diff ** 2, axis=1) + K) ** 2 * w * sign
        np.add.at(g, p, c[:, None] * diff)
        np.add.at(g, q, -c[:, None] * diff)
    return g


# ---- data and calls -----------------------------------------------------------------

def make_data(n=60, d=5, k_x=12, seed=3, ties=True):
    rng = np.random.default_rng(seed)
    PCs = rng.normal(size=(n, d)).astype(np.float32) * 4
    neighbors = np.zeros((n, k_x), np.uint32)
    for i in range(n):
        others = np.delete(np.arange(n), i)
        neighbors[i] = rng.permutation(others)[:k_x]
    if ties:
        # Few distinct distances and scales: many equal keys compete in the heap.
        distances = np.sort(rng.choice(np.float32([1, 4, 9]), size=(n, k_x)), axis=1)
    else:
        distances = np.sort(rng.random((n, k_x), dtype=np.float32) * 10, axis=1)
    return PCs, neighbors, distances.astype(np.float32)


class Call:
    """The arrays of one pacmap/localmap call, allocated like a caller would."""

    def __init__(self, PCs, neighbors, distances, k=6, m_mn=3, m_fp=4, phases=(0, 0, 0), lr=1.0, seed=7,
                 match_parallel=False, threads=1, key="knn", max_distance=None, lists=True):
        n = PCs.shape[0]
        self.PCs, self.neighbors, self.distances = PCs, neighbors, distances
        self.embedding = np.full((n, 2), np.nan, np.float32)
        self.momentum, self.velocity, self.gradients = (np.full((n, 2), np.nan, np.float32) for _ in range(3))
        self.total_distances = np.zeros(n, np.float32)
        self.pairs = [np.full((n, m), 0xDEAD, np.uint32) for m in (k, m_mn, m_fp)]
        self.lists = []
        for m in (k, m_mn, m_fp):
            if lists:
                self.lists += [np.full(2 * n * m, 77, np.uint32), np.full(n + 1, 77, np.uint32)]
            else:
                self.lists += [None, None]
        self.scalars = dict(k=k, k_x=distances.shape[1], m_mn=m_mn, m_fp=m_fp, phases=phases, lr=lr, seed=seed,
                            match_parallel=match_parallel, key=key, threads=threads, max_distance=max_distance)

    def args(self, **override):
        s = dict(self.scalars, **override)
        args = [self.PCs, self.embedding, self.momentum, self.velocity, self.gradients, self.total_distances,
                *self.pairs, *self.lists, self.neighbors, self.distances, s["k"], s["k_x"], s["m_mn"], s["m_fp"],
                *s["phases"], s["lr"]]
        if s["max_distance"] is not None:
            args.append(s["max_distance"])
        return args + [s["seed"], s["match_parallel"], s["key"], s["threads"]]

    def run(self, em, **override):
        fn = em.localmap if self.scalars["max_distance"] is not None else em.pacmap
        fn(*self.args(**override))
        return self


@pytest.fixture(scope="module")
def data():
    return make_data()


# ---- pairs ----------------------------------------------------------------------------

@pytest.mark.parametrize("threads,match_parallel", [(1, False), (1, True), (2, False), (16, False), (16, True)])
def test_pairs_match_model(em, data, threads, match_parallel):
    PCs, neighbors, distances = data
    c = Call(PCs, neighbors, distances, threads=threads, match_parallel=match_parallel).run(em)
    sigma, nb, mn, fp = model_pairs(PCs, neighbors, distances, 6, 3, 4, 7)
    np.testing.assert_array_equal(c.total_distances, sigma)
    np.testing.assert_array_equal(c.pairs[0], nb)
    np.testing.assert_array_equal(c.pairs[1], mn)
    np.testing.assert_array_equal(c.pairs[2], fp)
    # No iterations: the layout is the scaled first two components, moments cleared.
    np.testing.assert_array_equal(c.embedding, PCs[:, :2] * np.float32(0.01))
    assert not c.momentum.any() and not c.velocity.any()
    if threads == 1 and not match_parallel:
        assert all((a == 77).all() for a in c.lists)  # the serial path never touches the lists
    else:
        for pairs, (indices, indptr) in zip(c.pairs, zip(c.lists[::2], c.lists[1::2])):
            want_indices, want_indptr = model_lists(pairs)
            np.testing.assert_array_equal(indptr, want_indptr)
            np.testing.assert_array_equal(indices, want_indices)


def test_pair_invariants_and_scalar_arguments(em):
    PCs, neighbors, distances = make_data(n=200, d=8, k_x=20, seed=5, ties=False)
    base = Call(PCs, neighbors, distances, k=10, m_mn=5, m_fp=20, threads=4).run(em)
    n = len(PCs)
    for i in range(n):
        for row in (base.pairs[1][i], base.pairs[2][i]):
            assert i not in row and len(set(row)) == len(row)
        assert not set(base.pairs[2][i]) & set(base.pairs[0][i])
    # The neighbour pairs are the k smallest scaled distances.
    keys = distances / base.total_distances[neighbors]
    want = np.take_along_axis(neighbors, np.argsort(keys, axis=1, kind="stable")[:, :10], axis=1)
    np.testing.assert_array_equal(np.sort(base.pairs[0], axis=1), np.sort(want, axis=1))
    # num_neighbors, num_extra_neighbors and num_further_pairs are only informative;
    # num_mid_near_pairs seeds the further pairs.
    other = Call(PCs, neighbors, distances, k=10, m_mn=5, m_fp=20, threads=4)
    other.run(em, k=1, k_x=2, m_fp=3)
    for a, b in zip(base.pairs, other.pairs):
        np.testing.assert_array_equal(a, b)
    other.run(em, m_mn=6)
    np.testing.assert_array_equal(base.pairs[1], other.pairs[1])
    assert (base.pairs[2] != other.pairs[2]).any()


def test_zero_distance_scale_and_empty_pair_kinds(em):
    PCs, neighbors, distances = make_data(n=30, ties=False)
    distances[4, :6] = 0
    c = Call(PCs, neighbors, distances, m_mn=0, m_fp=0, threads=2, phases=(3, 2, 2)).run(em)
    assert c.total_distances[4] == np.float32(3e-10)
    assert c.lists[3].tolist() == [0] * 31 and c.lists[5].tolist() == [0] * 31
    assert np.isfinite(c.embedding).all()


@pytest.mark.parametrize("threads", [1, 4])
def test_unreachable_and_nan_keys(em, threads):
    """Keys that no comparison takes (infinite or NaN distances) are skipped
    alike on every path; a slot no candidate reaches holds the cell itself."""
    PCs, neighbors, distances = make_data(n=60, ties=False)
    distances[3, 2:] = np.inf
    distances[8, 4] = np.nan
    c = Call(PCs, neighbors, distances, threads=threads, phases=(2, 2, 2)).run(em)
    assert c.pairs[0][3, 2:].tolist() == [3] * 4
    assert set(c.pairs[0][3, :2]) == set(neighbors[3, :2])
    assert neighbors[8, 4] not in c.pairs[0][8]
    assert np.isnan(c.total_distances[8])  # a NaN scale stays NaN
    serial = Call(PCs, neighbors, distances).run(em)
    np.testing.assert_array_equal(serial.pairs[0], c.pairs[0])
    assert np.isfinite(c.embedding).all()


# ---- validation ---------------------------------------------------------------------

def bad_neighbors(kind, n=1234):
    PCs, neighbors, distances = make_data(n=n, k_x=8, ties=False)
    if kind in ("too_large", "both"):
        neighbors[700, 2] = n
    if kind in ("self", "both"):
        neighbors[5 if kind == "both" else 900, 1] = 5 if kind == "both" else 900
    return PCs, neighbors, distances


TOO_LARGE = ("some nearest-neighbor indices in obsm[{key}] are >= the total number of cells, 1,234. This may happen "
             "if you subset this VovezeRive dataset between neighbors() and {fn}(); if so, make sure to run "
             "neighbors() after, not before, subsetting.")
SELF = ("some nearest-neighbor indices in obsm[{key}] indicate that a cell is its own neighbor, i.e. "
        "obsm[{key}][i, j] == i for some i and j. This may happen if you created obsm[{key}] manually rather than "
        "following the recommended approach of running neighbors().")


@pytest.mark.parametrize("kind,key,shown,fn,threads", [
    ("too_large", "abc", "'abc'", "pacmap", 1),
    ("too_large", None, "None", "localmap", 3),
    ("self", "X_knn", "'X_knn'", "pacmap", 4),
    ("self", None, "None", "localmap", 1),
    # Both faults: the first in row order is reported, whatever the split.
    ("both", "k", "'k'", "pacmap", 1),
    ("both", "k", "'k'", "pacmap", 8),
])
def test_bad_neighbor_messages(em, kind, key, shown, fn, threads):
    c = Call(*bad_neighbors(kind), key=key, threads=threads, max_distance=1.0 if fn == "localmap" else None)
    text = (TOO_LARGE if kind == "too_large" else SELF).format(key=shown, fn=fn)
    with pytest.raises(ValueError) as info:
        c.run(em)
    assert str(info.value) == text
    # The scales are complete; later steps have not run.
    assert (c.total_distances > 0).all() and (c.pairs[1] == 0xDEAD).all()


def test_neighbors_key_type(em, data):
    c = Call(*data)
    class S(str):
        pass
    for key, got in ((3, "int"), (S("a"), "S"), (b"a", "bytes")):
        with pytest.raises(TypeError, match=rf"^Argument 'neighbors_key' has incorrect type \(expected str, got {got}\)$"):
            c.run(em, key=key)


def test_argument_binding(em, data):
    c = Call(*data)
    with pytest.raises(TypeError, match=r"^pacmap\(\) takes exactly 29 positional arguments \(28 given\)$"):
        em.pacmap(*c.args()[:-1])
    with pytest.raises(TypeError, match=r"^localmap\(\) takes exactly 30 positional arguments \(29 given\)$"):
        em.localmap(*c.args())
    with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
        c.run(em, threads=-1)
    args = c.args()
    args[0] = data[0].astype(np.float64)
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'const float' but got 'double'"):
        em.pacmap(*args)
    args = c.args()
    args[1] = readonly(c.embedding)
    with pytest.raises(ValueError, match="read-only"):
        em.pacmap(*args)
    # Read-only inputs are fine.
    args = c.args()
    args[0], args[15], args[16] = readonly(args[0]), readonly(args[15]), readonly(args[16])
    em.pacmap(*args)


def test_sizes_refused_before_writing(em, data):
    PCs, neighbors, distances = data
    n = len(PCs)
    cases = [
        (dict(), 0, np.zeros((n, 1), np.float32), "PCs must have at least 2 columns"),
        (dict(), 1, np.zeros((n - 1, 2), np.float32), r"embedding has shape \(59, 2\)"),
        (dict(), 4, None, "gradients must be an array, not None"),
        (dict(), 5, np.zeros(n - 1, np.float32), "total_distances has 59 elements"),
        (dict(), 6, np.zeros((n, 0), np.uint32), NULL_ARRAY),
        (dict(), 6, np.zeros((n, 13), np.uint32), "neighbor_pairs has 13 columns, more than the 12 of distances"),
        (dict(), 16, distances[:, :5].copy(), "distances has 5 columns, but at least 6"),
        (dict(), 15, neighbors[:, :10].copy(), "neighbors has 10 columns"),
        (dict(threads=2), 9, None, "neighbor_pair_indices must be an array, not None"),
        (dict(threads=2), 14, np.zeros(n, np.uint32), "further_pair_indptr has 60 elements, but 61"),
        (dict(threads=0), None, None, "num_threads must be at least 1"),
        # The samplers could not finish: refused up front.
        (dict(), 7, np.zeros((n, 55), np.uint32), r"too few cells \(60\) for 55 mid-near pairs"),
        (dict(), 8, np.zeros((n, 54), np.uint32), r"too few cells \(60\) for 54 further pairs"),
    ]
    for override, position, value, message in cases:
        c = Call(PCs, neighbors, distances)
        args = c.args(**override)
        if position is not None:
            args[position] = value
        with pytest.raises(ValueError, match=message):
            em.pacmap(*args)
        assert (c.total_distances == 0).all() and np.isnan(c.embedding).all()
    # The largest feasible counts still finish.
    Call(PCs, neighbors, distances, m_mn=54, m_fp=53).run(em)


# ---- optimisation ---------------------------------------------------------------------

def test_one_iteration_matches_numpy(em):
    PCs, neighbors, distances = make_data(n=80, ties=False)
    lr = 0.5
    for threads, mp in ((1, False), (3, False)):
        c = Call(PCs, neighbors, distances, phases=(1, 0, 0), lr=lr, threads=threads, match_parallel=mp).run(em)
        start = PCs[:, :2].astype(np.float64) * 0.01
        g = model_gradient(start, *c.pairs, 2.0, 1000.0)
        np.testing.assert_allclose(c.gradients, g, rtol=1e-4, atol=1e-6 * np.abs(g).max())
        m, v = 0.1 * g, 0.001 * g * g
        alpha = lr * np.sqrt(1 - 0.999) / (1 - 0.9)
        want = start - alpha * m / (np.sqrt(v) + 1e-7)
        np.testing.assert_allclose(c.embedding, want, rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(c.momentum, m, rtol=1e-4, atol=1e-9)


def test_phase_weights_through_gradient(em):
    """Phase 2 (N1 = 0) weighs both attractions 3; phase 3 drops the mid-near pairs."""
    PCs, neighbors, distances = make_data(n=80, ties=False)
    for phases, w_nb, w_mn in (((0, 1, 0), 3.0, 3.0), ((0, 0, 1), 1.0, 0.0)):
        c = Call(PCs, neighbors, distances, phases=phases, threads=2).run(em)
        g = model_gradient(PCs[:, :2].astype(np.float64) * 0.01, *c.pairs, w_nb, w_mn)
        np.testing.assert_allclose(c.gradients, g, rtol=1e-4, atol=1e-6 * np.abs(g).max())


@pytest.fixture(scope="module")
def parallel_runs(em):
    PCs, neighbors, distances = make_data(n=300, d=10, k_x=15, seed=11, ties=False)
    runs = {}
    for threads, mp in ((1, True), (2, False), (7, False)):
        runs[threads] = Call(PCs, neighbors, distances, k=10, m_mn=5, m_fp=20, phases=(6, 3, 3), lr=1.0,
                             threads=threads, match_parallel=mp).run(em)
    runs["serial"] = Call(PCs, neighbors, distances, k=10, m_mn=5, m_fp=20, phases=(6, 3, 3), lr=1.0).run(em)
    return (PCs, neighbors, distances), runs


def test_parallel_layout_identical_for_every_team(parallel_runs):
    _, runs = parallel_runs
    for threads in (2, 7):
        for a, b in ((runs[1].embedding, runs[threads].embedding), (runs[1].gradients, runs[threads].gradients),
                     (runs[1].momentum, runs[threads].momentum)):
            np.testing.assert_array_equal(a, b)
    # The serial loop differs only by rounding.
    np.testing.assert_allclose(runs["serial"].embedding, runs[1].embedding, rtol=1e-2, atol=1e-2)


def test_learning_rate_zero_keeps_layout(em, data):
    c = Call(*data, phases=(3, 3, 3), lr=0.0, threads=2).run(em)
    np.testing.assert_array_equal(c.embedding, data[0][:, :2] * np.float32(0.01))
    assert c.velocity.any()


def test_layout_separates_clusters(em):
    """A real layout: two well separated groups stay separated, and neighbours stay close."""
    rng = np.random.default_rng(0)
    n, d = 400, 10
    PCs = (rng.normal(size=(n, d)) + np.repeat([[0] * d, [8] * d], n // 2, axis=0)).astype(np.float32)
    D = ((PCs[:, None, :] - PCs[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(D, np.inf)
    neighbors = np.argsort(D, axis=1)[:, :20].astype(np.uint32)
    distances = np.take_along_axis(D, neighbors.astype(np.int64), axis=1).astype(np.float32)
    for threads in (1, 4):
        c = Call(PCs, neighbors, distances, k=10, m_mn=5, m_fp=20, phases=(100, 100, 250), threads=threads,
                 lr=1.0).run(em)
        e = c.embedding
        a, b = e[: n // 2], e[n // 2:]
        gap = np.linalg.norm(a.mean(0) - b.mean(0))
        assert gap > 3 * max(a.std(0).max(), b.std(0).max())


# ---- localmap -----------------------------------------------------------------------

def test_localmap_without_third_phase_is_pacmap(em, data):
    for threads, mp in ((1, False), (3, False)):
        p = Call(*data, phases=(5, 4, 0), threads=threads, match_parallel=mp).run(em)
        l = Call(*data, phases=(5, 4, 0), threads=threads, match_parallel=mp, max_distance=2.0).run(em)
        np.testing.assert_array_equal(p.embedding, l.embedding)
        np.testing.assert_array_equal(p.pairs[2], l.pairs[2])


def model_redraw(embedding, nb, fp, seed_base, D2):
    n, m = fp.shape
    out = fp.copy()
    e = embedding.astype(np.float32)
    for p in range(n):
        rng = PCG32(seed_base + p)
        for s in range(m):
            for _ in range(100):
                q = rng.randint(n)
                if q == p or q in nb[p] or q in out[p, :s]:
                    continue
                d2 = (e[p, 1] - e[q, 1]) * (e[p, 1] - e[q, 1]) + (e[p, 0] - e[q, 0]) * (e[p, 0] - e[q, 0])
                if d2 > D2:
                    continue
                out[p, s] = q
                break
    return out


@pytest.mark.parametrize("threads,mp", [(1, False), (2, False)])
def test_localmap_redraw_matches_model(em, data, threads, mp):
    PCs, neighbors, distances = data
    # Iteration 0 is in the third phase: one step, then a redraw seeded with seed + 0.
    before = Call(PCs, neighbors, distances, seed=21).run(em)
    c = Call(PCs, neighbors, distances, phases=(0, 0, 1), seed=21, threads=threads, match_parallel=mp,
             max_distance=0.05).run(em)
    D2 = np.float32(0.05) * np.float32(0.05)
    want = model_redraw(c.embedding, before.pairs[0], before.pairs[2], 21, D2)
    np.testing.assert_array_equal(c.pairs[2], want)
    assert (want != before.pairs[2]).any() and (want == before.pairs[2]).any()
    if threads > 1:
        indices, indptr = model_lists(want)
        np.testing.assert_array_equal(c.lists[5], indptr)
        np.testing.assert_array_equal(c.lists[4], indices)


def test_localmap_local_gradient(em, data):
    PCs, neighbors, distances = data
    c = Call(PCs, neighbors, distances, phases=(0, 0, 1), threads=2, max_distance=3.0).run(em)
    e = PCs[:, :2].astype(np.float64) * 0.01
    g = model_gradient(e, c.pairs[0], c.pairs[1][:, :0], np.zeros((len(e), 0), np.int64), 1.0, 0.0)
    # Scale each neighbour term by h / sqrt(1 + d²): recompute the neighbour part alone.
    p = np.repeat(np.arange(len(e)), c.pairs[0].shape[1])
    q = c.pairs[0].ravel().astype(np.int64)
    diff = e[p] - e[q]
    d2 = (diff ** 2).sum(1)
    coef = 1.5 / np.sqrt(1 + d2) * 20 / (d2 + 11) ** 2
    g = np.zeros_like(e)
    np.add.at(g, p, coef[:, None] * diff)
    np.add.at(g, q, -coef[:, None] * diff)
    # The further pairs of the gradient are those before the redraw.
    before = Call(PCs, neighbors, distances).run(em)
    g += model_gradient(e, np.zeros((len(e), 0), np.int64), np.zeros((len(e), 0), np.int64), before.pairs[2], 0, 0)
    np.testing.assert_allclose(c.gradients, g, rtol=1e-4, atol=1e-6 * np.abs(g).max())


def test_localmap_identical_for_every_team(em):
    PCs, neighbors, distances = make_data(n=150, d=6, k_x=15, seed=2, ties=False)
    runs = [Call(PCs, neighbors, distances, k=8, m_mn=4, m_fp=10, phases=(4, 2, 14), threads=t, match_parallel=True,
                 max_distance=1.0).run(em) for t in (1, 3, 8)]
    for r in runs[1:]:
        np.testing.assert_array_equal(runs[0].embedding, r.embedding)
        np.testing.assert_array_equal(runs[0].pairs[2], r.pairs[2])
        np.testing.assert_array_equal(runs[0].lists[4], r.lists[4])


def test_interrupt_stops_parallel_loop():
    setup = """
from korvel.x86_64_v2 import embed
n = 3000
rng = np.random.default_rng(0)
PCs = rng.normal(size=(n, 10)).astype(np.float32)
nb = np.array([rng.permutation(np.delete(np.arange(n), i))[:15] for i in range(n)], np.uint32)
dist = np.sort(rng.random((n, 15), dtype=np.float32), axis=1)
f = lambda *s: np.empty(s, np.float32)
u = lambda *s: np.empty(s, np.uint32)
args = [PCs, f(n, 2), f(n, 2), f(n, 2), f(n, 2), f(n), u(n, 10), u(n, 5), u(n, 20), u(2*n*10), u(n+1), u(2*n*5),
        u(n+1), u(2*n*20), u(n+1), nb, dist, 10, 15, 5, 20, 100000, 0, 0, 1.0, 0, False, None, 2]
"""
    assert_interrupt_reaches(setup, "embed.pacmap(*args)", "korvel.x86_64_v2.embed.pacmap_parallel", repeats=1,
                             interval=0.2)


# ---- umap fuzzy weights -----------------------------------------------------------------

def reference_weights(d):
    """Bandwidth by root finding in float64, floored like the kernel."""
    from scipy.optimize import brentq
    k = len(d)
    rho, target = d[0], np.log2(k)
    delta = np.maximum(d.astype(np.float64) - rho, 0)

    def excess(sigma):
        return np.exp(-delta / sigma).sum() - target

    sigma = brentq(excess, 1e-12, 1e12, xtol=1e-14) if excess(1e-12) < 0 < excess(1e12) else 0.0
    sigma = max(sigma, 0.001 * d.astype(np.float64).mean())
    return np.where(delta <= 0, 1.0, np.exp(-delta / sigma)), sigma


def test_fuzzy_weights_match_root_finding(em):
    rng = np.random.default_rng(4)
    n, k = 300, 15
    d = np.sort(rng.gamma(2.0, 3.0, size=(n, k)), axis=1).astype(np.float32)
    d[:40] -= d[:40, :1]  # rows whose first entry is 0
    out = np.full(n * k, np.nan, np.float32)
    em.umap_fuzzy_weights(d, out, 1)
    w = out.reshape(n, k)
    for i in range(n):
        want, _ = reference_weights(d[i])
        np.testing.assert_allclose(w[i], want, rtol=2e-4, atol=1e-6)
    np.testing.assert_allclose(w.astype(np.float64).sum(1), np.log2(k), atol=2e-5)
    assert (w[:, 0] == 1).all() and (np.diff(w, axis=1) <= 0).all() and (w >= 0).all() and (w <= 1).all()
    for threads in (2, 8, 0, n + 5):
        other = np.full(n * k, np.nan, np.float32)
        em.umap_fuzzy_weights(readonly(d), other, threads)
        np.testing.assert_array_equal(other, out)


@pytest.mark.parametrize("row,want", [
    ([2.5], [1.0]),                                     # k = 1: target 0, always one weight of 1
    ([3.0] * 6, [1.0] * 6),                             # all equal
    ([2.0, 1.0, 5, 6, 7, 8, 9, 10], None),             # entries not above the first get 1
    ([0, 0, 0, 0, 5, 6, 7, 8], [1, 1, 1, 1, 0, 0, 0, 0]),  # floored bandwidth: 0.001 x the row mean
])
def test_fuzzy_weight_edge_rows(em, row, want):
    d = np.array([row], np.float32)
    out = np.zeros(d.size, np.float32)
    em.umap_fuzzy_weights(d, out, 1)
    if want is None:
        assert out[0] == out[1] == 1 and (0 < out[2:]).all() and (out[2:] < 1).all()
    else:
        np.testing.assert_allclose(out, want, atol=1e-30)


def test_fuzzy_weight_shapes(em):
    em.umap_fuzzy_weights(np.zeros((4, 0), np.float32), np.zeros(0, np.float32), 2)  # k = 0 writes nothing
    with pytest.raises(ValueError, match="data has 11 elements, but 12 are needed"):
        em.umap_fuzzy_weights(np.ones((3, 4), np.float32), np.zeros(11, np.float32), 1)
    with pytest.raises(TypeError, match=r"^umap_fuzzy_weights\(\) takes exactly 3 positional arguments \(2 given\)$"):
        em.umap_fuzzy_weights(np.ones((3, 4), np.float32), np.zeros(12, np.float32))


# ---- umap layout ------------------------------------------------------------------------

def model_normal(rng):
    x1 = rng.next()
    while x1 == 0:
        x1 = rng.next()
    u1 = np.float32(np.float32(x1) * np.float32(2.0 ** -32))
    angle = np.float32(np.float32(rng.next()) * np.float32(1.4629181e-9))
    return np.float32(np.sqrt(-2 * np.log(np.float64(u1))) * np.cos(np.float64(angle)))


def model_umap(emb, head, tail, w, epochs, a, b, gamma, alpha0, nsr, seed):
    """The serial umap layout in float64, streams modelled exactly."""
    e = emb.astype(np.float64).copy()
    n = len(e)
    streams = [PCG32((seed + v) % 2**32) for v in range(n)]
    scale = 10 / np.abs(e[:, :2]).max()
    for v in range(n):
        e[v, 0] = model_normal(streams[v]) * 1e-4 + scale * e[v, 0]
        e[v, 1] = model_normal(streams[v]) * 1e-4 + scale * e[v, 1]
    lo, hi = e.min(0), e.max(0)
    e = (e - lo) * np.where(hi > lo, 10 / np.where(hi > lo, hi - lo, 1), 0)
    for epoch in range(epochs):
        alpha = (1 - epoch / epochs) * alpha0
        for j, k, wt in zip(head, tail, w):
            s = streams[j]
            u = float(np.float32(s.next())) * 2.0 ** -32
            if not u <= wt:
                continue
            d = e[j] - e[k]
            d2 = d @ d
            h = e[j].copy()
            if d2 != 0:
                c = d2 ** (b - 1) * a * (-2 * b * alpha) / (d2 ** b * a + 1)
                g = np.clip(c * d, -4, 4)
                h += g
                e[k] -= g
            for _ in range(nsr):
                q = s.randint(n)
                if q == j:
                    continue
                o = h - e[q]
                o2 = o @ o
                if o2 == 0:
                    continue
                h += np.clip(2 * gamma * b * alpha / ((o2 ** b * a + 1) * (o2 + 0.001)) * o, -4, 4)
            e[j] = h
    return e


def small_graph(n=20, edges=50, seed=0):
    rng = np.random.default_rng(seed)
    head = rng.integers(0, n, edges).astype(np.int32)
    tail = (head + rng.integers(1, n, edges)) % n
    w = rng.random(edges).astype(np.float32)
    w[:5] = 1.0
    emb = rng.normal(size=(n, 2)).astype(np.float32)
    return emb, head, tail.astype(np.int32), w


@pytest.mark.parametrize("seed", [5, 2**32 - 3])
def test_umap_serial_matches_model(em, seed):
    emb, head, tail, w = small_graph()
    out = emb.copy()
    em.umap_optimize(out, head, tail, w, 4, 1.6, 0.9, 1.0, 1.0, 3, seed, 1)
    want = model_umap(emb, head, tail, w, 4, 1.6, 0.9, 1.0, 1.0, 3, seed)
    np.testing.assert_allclose(out, want, rtol=1e-4, atol=1e-4)
    # Reproducible, and the same in both index types.
    again = emb.copy()
    em.umap_optimize(again, readonly(head.astype(np.int64)), tail.astype(np.int64), readonly(w), 4, 1.6, 0.9, 1.0,
                     1.0, 3, seed, 1)
    np.testing.assert_array_equal(again, out)


def test_umap_zero_epochs_rescales(em):
    emb, head, tail, w = small_graph()
    out = np.hstack([emb, np.full((len(emb), 1), 7, np.float32)])  # a third column is left alone
    em.umap_optimize(out, head, tail, w, 0, 1.6, 0.9, 1.0, 1.0, 3, 1, 4)
    assert (out[:, :2] >= 0).all() and (out[:, :2] <= 10 + 1e-5).all()
    np.testing.assert_allclose(out[:, :2].min(0), 0, atol=1e-6)
    np.testing.assert_allclose(out[:, :2].max(0), 10, rtol=1e-6)
    assert (out[:, 2] == 7).all()
    one = np.array([[3.0, -2.0]], np.float32)
    em.umap_optimize(one, head[:0], tail[:0], w[:0], 5, 1.6, 0.9, 1.0, 1.0, 3, 1, 0)
    assert one.tolist() == [[0.0, 0.0]]


def test_umap_steps_are_clipped(em):
    """A huge learning rate: each attraction and each repulsion moves a coordinate by at most 4."""
    emb, _, _, _ = small_graph(n=6)
    start = emb.copy()
    em.umap_optimize(start, np.zeros(0, np.int32), np.zeros(0, np.int32), np.zeros(0, np.float32), 0, 1.6, 0.9,
                     1.0, 1.0, 0, 9, 1)
    for nsr in (0, 2):
        out = emb.copy()
        em.umap_optimize(out, np.array([0], np.int32), np.array([1], np.int32), np.ones(1, np.float32), 1, 1.6, 0.9,
                         1.0, 1e6, nsr, 9, 1)
        moved = np.abs(out - start)
        assert moved[0].max() <= 4 * (1 + nsr) + 1e-5 and moved[1].max() <= 4 + 1e-5
        assert moved[0].max() >= 4 - 1e-5
        assert (moved[2:] == 0).all()


def test_umap_parallel_layout(em):
    """A cluster graph laid out by a team keeps each cluster together."""
    rng = np.random.default_rng(3)
    n = 600
    labels = np.repeat(np.arange(3), n // 3)
    head = np.repeat(np.arange(n), 8)
    tail = np.array([rng.choice(np.flatnonzero((labels == labels[i]) & (np.arange(n) != i)), 8, replace=False)
                     for i in range(n)]).ravel()
    w = np.ones(head.size, np.float32)
    for threads in (2, 0):
        out = rng.normal(size=(n, 2)).astype(np.float32)
        em.umap_optimize(out, head.astype(np.int64), tail.astype(np.int64), w, 100, 1.58, 0.9, 1.0, 1.0, 5, 0,
                         threads)
        assert np.isfinite(out).all()
        centers = np.array([out[labels == c].mean(0) for c in range(3)])
        spread = max(out[labels == c].std(0).max() for c in range(3))
        gaps = [np.linalg.norm(centers[a] - centers[b]) for a, b in ((0, 1), (0, 2), (1, 2))]
        assert min(gaps) > 2 * spread


def test_umap_refusals(em):
    emb, head, tail, w = small_graph()
    args = lambda **o: [o.get("emb", emb.copy()), o.get("head", head), o.get("tail", tail), o.get("w", w), 2, 1.6,
                        0.9, 1.0, 1.0, 3, 1, o.get("threads", 1)]
    for override, message in [
        (dict(emb=np.zeros((0, 2), np.float32)), NULL_ARRAY),
        (dict(emb=np.zeros((5, 1), np.float32)), "embedding must have at least 2 columns"),
        (dict(head=np.array([0, 20], np.int32), tail=tail[:2]), r"head holds 20, outside \[0, 20\)"),
        (dict(head=np.array([0, -1], np.int32), tail=tail[:2]), r"head holds -1, outside \[0, 20\)"),
        (dict(tail=tail[:-1]), "tail has 49 elements, but 50 are needed"),
        (dict(w=w[:3]), "weights has 3 elements"),
    ]:
        a = args(**override)
        before = a[0].copy()
        with pytest.raises(ValueError, match=message):
            em.umap_optimize(*a)
        np.testing.assert_array_equal(a[0], before)
    bad_tail = tail.astype(np.int64)
    bad_tail[-1] = 2**32 + 1  # its low 32 bits would be a valid vertex
    with pytest.raises(ValueError, match="tail holds 4294967297"):
        em.umap_optimize(*args(head=head.astype(np.int64), tail=bad_tail, threads=3))
    with pytest.raises(TypeError, match="No matching signature found"):
        em.umap_optimize(*args(head=head.astype(np.uint32)))
    with pytest.raises(ValueError, match="Buffer dtype mismatch, expected 'const int' but got 'long long'"):
        em.umap_optimize(*args(tail=tail.astype(np.int64)))
    with pytest.raises(TypeError, match=r"^umap_optimize\(\) takes exactly 12 positional arguments \(11 given\)$"):
        em.umap_optimize(*args()[:-1])


def test_umap_interrupt():
    setup = """
from korvel.x86_64_v2 import embed
n = 20000
rng = np.random.default_rng(0)
head = np.repeat(np.arange(n, dtype=np.int32), 15)
tail = rng.integers(0, n, head.size).astype(np.int32)
w = np.ones(head.size, np.float32)
emb = rng.normal(size=(n, 2)).astype(np.float32)
"""
    assert_interrupt_reaches(setup, "embed.umap_optimize(emb, head, tail, w, 100000, 1.6, 0.9, 1.0, 1.0, 5, 0, 2)",
                             "korvel.x86_64_v2.embed.umap_optimize", repeats=1, interval=0.2)


@pytest.mark.parametrize("threads", [1, 2])
def test_umap_interrupt_within_a_long_edge(threads):
    """2^31 negative samples make one edge step minutes long. In the team, the
    first thread's edge is never applied, so it waits for the other thread
    while that one works."""
    setup = """
from korvel.x86_64_v2 import embed
emb = np.random.default_rng(0).normal(size=(20, 2)).astype(np.float32)
head, tail = np.array([0, 1], np.int32), np.array([1, 2], np.int32)
w = np.array([0.0, 1.0], np.float32)
"""
    assert_interrupt_reaches(setup, f"embed.umap_optimize(emb, head, tail, w, 1, 1.6, 0.9, 1.0, 1.0, 2**31, 0, {threads})",
                             "korvel.x86_64_v2.embed.umap_optimize", tries=5, repeats=1, interval=0.1)


def test_umap_interrupts_of_a_large_team_end_every_thread():
    """Interrupts at different moments of a call with 256 threads: each must
    stop the whole team, also when the calling thread has already started
    the next epoch while slower threads leave the last one."""
    code = ATTACH_TEST_MODULES + """
import signal
import numpy as np
from korvel.x86_64_v2 import embed

def interrupt(signum, frame):
    raise KeyboardInterrupt

signal.signal(signal.SIGALRM, interrupt)
rng = np.random.default_rng(0)
head = np.repeat(np.arange(2000, dtype=np.int32), 10)
tail = rng.integers(0, 2000, head.size).astype(np.int32)
w = rng.random(head.size).astype(np.float32)
for delay in np.linspace(0.02, 0.4, 12):
    signal.setitimer(signal.ITIMER_REAL, delay)
    try:
        embed.umap_optimize(rng.normal(size=(2000, 2)).astype(np.float32), head, tail, w, 10**6, 1.6, 0.9, 1.0, 1.0,
                            5, 0, 256)
        raise AssertionError("not interrupted")
    except KeyboardInterrupt:
        pass
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr

