"""doublets: gene selection, pair counts and scores, per-cell scores, doublet
simulation and calling, checked against SciPy/NumPy and short Python models."""
import math
from fractions import Fraction

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.special import gammaln, log_ndtr, logsumexp
from scipy.stats import binom

from conftest import import_after_table_change, THREAD_COUNTS, load, run_python
from pcg32 import Pcg32

db = load("korvel.x86_64_v3.doublets")
f32 = np.float32
INDEX_TYPES = [np.int32, np.int64]
VALUE_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]


def random_detection(rng, cells, genes, rate=0.4, dtype=np.int32):
    """A canonical CSR detection matrix (indices, indptr) and its dense form."""
    dense = rng.random((cells, genes)) < rng.uniform(0.05, 2 * rate, genes)[None, :]
    m = sp.csr_matrix(dense.astype(np.float32))
    m.sort_indices()
    return m.indices.astype(dtype), m.indptr.astype(dtype), dense


# ---- module load ----------------------------------------------------------------


def test_import_loads_corekit_first():
    run_python("import sys, warnings; warnings.simplefilter('ignore'); import korvel.x86_64_v3.doublets; "
               "assert 'korvel.x86_64_v3.corekit' in sys.modules")


@pytest.mark.parametrize("change, expected", [
    ("table['srand'] = make_capsule(0x1000, 'void (void)')",
     "TypeError: C function korvel.x86_64_v3.corekit.srand has wrong signature "
     "(expected uint64_t (uint64_t const ), got void (void))"),
    ("del table['max_heap_pop']",
     "ImportError: korvel.x86_64_v3.corekit does not export expected C function max_heap_pop"),
])
def test_import_fails_on_a_bad_corekit_table(change, expected):
    assert import_after_table_change("korvel.x86_64_v3.doublets", change) == expected


def test_functions_and_variants():
    names = ["get_genedisps", "compute_obs", "compute_S", "compute_cxds", "get_simulated_doublets_max_nnz",
             "simulate_doublets", "call_doublets"]
    counts = [None, 2, None, 2, 2, 12, None]
    for name, n in zip(names, counts):
        sigs = getattr(db, name).__signatures__
        assert (sigs is None and n is None) or len(sigs) == n
    assert list(db.simulate_doublets.__signatures__)[:3] == ["int|int", "int|long long", "unsigned int|int"]


# ---- gene selection -------------------------------------------------------------


def f32_round(x):
    """Correctly rounded float32 of an exact rational."""
    c = np.float32(float(x))
    cands = [c, np.nextafter(c, f32(np.inf)), np.nextafter(c, f32(-np.inf))]
    best = min(cands, key=lambda v: (abs(Fraction(float(v)) - x), int(np.array(v).view(np.uint32)) & 1))
    return f32(best)


def key_of(count, num_cells):
    inv = np.float32(1) / np.float32(num_cells)
    return f32(abs(f32_round(Fraction(int(count)) * Fraction(float(inv)) - Fraction(1, 2))))


def heap_sift(ix, d, size, new_i, new_d):
    """Sift (new_i, new_d) down from position 1 of a 1-based max-heap."""
    k = 1
    while 2 * k <= size:
        c = 2 * k
        if c + 1 <= size and not d[c - 1] > d[c]:
            c += 1
        if new_d > d[c - 1]:
            break
        ix[k - 1], d[k - 1] = ix[c - 1], d[c - 1]
        k = c
    ix[k - 1], d[k - 1] = new_i, new_d


def genedisps_model(counts, num_cells, num_genes):
    ix, d = [None] * num_genes, [f32(np.finfo(f32).max)] * num_genes
    for g, c in enumerate(counts):
        key = key_of(c, num_cells)
        if key < d[0]:
            heap_sift(ix, d, num_genes, g, key)
    size = num_genes
    while counts[ix[0]] in (0, num_cells):
        heap_sift(ix, d, size, ix[size - 1], d[size - 1])
        size -= 1
        if size == 0:
            return None
    return sorted(ix[:size])


def genedisps(counts, num_cells, num_genes, total=None):
    counts = np.asarray(counts, np.uint32)
    dc = np.full(num_genes, 99, np.uint32)
    gd, dist = np.zeros(num_genes, np.uint32), np.zeros(num_genes, f32)
    n = db.get_genedisps(counts, dc, gd, dist, num_cells, len(counts) if total is None else total, num_genes)
    return n, gd, dc


@pytest.mark.parametrize("counts, num_cells, num_genes, chosen", [
    ([0, 10, 3, 10, 7, 0, 5], 10, 5, [2, 4, 6]),
    ([4, 4, 4], 10, 2, [0, 1]),
    ([4, 6, 4, 6], 10, 2, [0, 2]),
    ([7, 3, 6, 4], 10, 1, [3]),
    ([5, 0, 5], 10, 1, [0]),
])
def test_get_genedisps_cases(counts, num_cells, num_genes, chosen):
    n, gd, dc = genedisps(counts, num_cells, num_genes)
    assert n == len(chosen)
    assert gd[:n].tolist() == chosen
    assert dc[:n].tolist() == [counts[g] for g in chosen]
    assert (dc[n:] == 99).all()


def test_get_genedisps_against_heap_model(rng):
    for num_cells, genes, want in [(10, 200, 30), (1000, 3000, 500), (37, 500, 499), (5, 40, 40)]:
        counts = rng.integers(0, num_cells + 1, genes)
        counts[rng.random(genes) < 0.1] = num_cells
        expected = genedisps_model(counts.tolist(), num_cells, want)
        n, gd, dc = genedisps(counts, num_cells, want)
        assert gd[:n].tolist() == expected
        assert (dc[:n] == counts[gd[:n]]).all()


@pytest.mark.parametrize("counts, num_cells, num_genes, total, message", [
    ([10, 0, 10], 10, 3, None, "all genes are present in either 0% or 100% of cells"),
    ([0, 10, 0], 10, 1, None, "all genes are present in either 0% or 100% of cells"),
    ([1, 2], 0, 1, None, "num_cells must be at least 1"),
    ([1, 2], 10, 0, None, "num_genes must be between 1 and num_total_genes"),
    ([1, 2], 10, 3, None, "num_genes must be between 1 and num_total_genes"),
    ([1, 2], 10, 1, 3, "all_detection_counts has 2 elements, but 3 are needed"),
])
def test_get_genedisps_errors(counts, num_cells, num_genes, total, message):
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(") + "$"):
        genedisps(counts, num_cells, num_genes, total)


def test_get_genedisps_refuses_read_only_counts():
    counts = np.array([3, 4], np.uint32)
    counts.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        db.get_genedisps(counts, np.zeros(1, np.uint32), np.zeros(1, np.uint32), np.zeros(1, f32), 10, 2, 1)


# ---- pair counts ----------------------------------------------------------------


def obs_reference(dense):
    D = sp.csr_matrix(dense.astype(np.int64))
    c = np.asarray(D.sum(0)).ravel()
    return (c[:, None] + c[None, :] - 2 * (D.T @ D).toarray()).astype(np.uint32), c.astype(np.uint32)


@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_compute_obs_against_scipy(rng, itype):
    _, _, dense = random_detection(rng, 300, 40)
    dense[5] = True  # a cell that detects every gene
    dense[:, 7] = dense[:, 3]  # two genes detected in the same cells
    m = sp.csr_matrix(dense)
    indices, indptr = m.indices.astype(itype), m.indptr.astype(itype)
    ref, counts = obs_reference(dense)
    assert ref[3, 7] == 0
    upper = np.triu(np.ones_like(ref, bool), 1)
    for threads in THREAD_COUNTS:
        obs = np.full((40, 40), 12345, np.uint32)
        db.compute_obs(counts, indices, indptr, obs, threads)
        assert (obs[upper] == ref[upper]).all()
        assert (obs[~upper] == 12345).all()


def test_compute_obs_edge_cases():
    counts = np.array([3, 1, 2], np.uint32)
    obs = np.zeros((3, 3), np.uint32)
    db.compute_obs(counts, np.zeros(0, np.int32), np.zeros(1, np.int32), obs, 4)  # no cells
    assert obs.tolist() == [[0, 4, 5], [0, 0, 3], [0, 0, 0]]
    obs[:] = 9
    one = np.array([0, 1], np.int64)
    db.compute_obs(np.array([1], np.uint32), np.array([0], np.int64), one, obs, 4)  # one gene
    assert (obs == 9).all()
    # counts that wrap modulo 2**32
    big = np.array([2**32 - 1, 0], np.uint32)
    db.compute_obs(big, np.array([0, 1], np.int32), np.array([0, 2], np.int32), obs, 1)
    assert obs[0, 1] == 2**32 - 3


# ---- binomial tail scores -------------------------------------------------------


def exact_log_sf(h, n, p):
    """ln P(X >= h) by log-sum-exp of the log pmf terms."""
    i = np.arange(h, n + 1, dtype=np.float64)
    return logsumexp(gammaln(n + 1) - gammaln(i + 1) - gammaln(n - i + 1) + i * np.log(p) + (n - i) * np.log1p(-p))


def pair_S(n, ci, cj, h, threads=1):
    S = np.full((2, 2), 7.0, f32)
    db.compute_S(np.array([[0, h], [0, 0]], np.uint32), np.array([ci, cj], np.uint32), n, S, threads)
    assert S[0, 0] == S[1, 0] == S[1, 1] == 7.0
    return S[0, 1]


def p_of(n, ci, cj):
    """The pair's success probability as the kernel forms it."""
    return float((n - ci) * cj + (n - cj) * ci) * (1.0 / (n * n))


@pytest.mark.parametrize("n, ci, cj, h, expected", [
    (100, 50, 50, 60, -3.5502813),   # normal way
    (20, 1, 2, 3, -0.6070052),       # exact sum
])
def test_compute_S_worked_values(n, ci, cj, h, expected):
    assert pair_S(n, ci, cj, h) == pytest.approx(expected, abs=2e-7)


def test_compute_S_zero_count_gives_zero_and_one_gene_writes_nothing():
    assert pair_S(100, 10, 20, 0) == 0.0
    S = np.full((2, 2), 3.0, f32)
    db.compute_S(np.ones((2, 2), np.uint32), np.array([5], np.uint32), 10, S, 4)
    assert (S == 3.0).all()


@pytest.mark.parametrize("n, ci, cj", [
    (200, 3, 2),      # n p < 10
    (5000, 4, 1),
    (100, 95, 0),     # n (1 - p) small
    (1000, 1000 - 4, 1),
    (50, 5, 0),
    (100000, 3, 2),
])
def test_compute_S_exact_way_against_scipy(n, ci, cj):
    p = p_of(n, ci, cj)
    assert n * p <= 10 or n - n * p <= 10
    lo, hi = max(1, int(n * p) - 15), min(n, int(n * p) + 40)
    for h in range(lo, hi + 1, 3):
        got = pair_S(n, ci, cj, h)
        ref = exact_log_sf(h, n, p)
        assert got == pytest.approx(ref, rel=2e-6, abs=1e-6), (h, got, ref)
        if ref > -600:
            assert got == pytest.approx(binom.logsf(h - 1, n, p), rel=2e-6, abs=1e-6)


def test_compute_S_far_tail_stays_finite():
    # P(X >= 500) for n = 1000, p = 0.005 is far below the smallest double.
    got = pair_S(1000, 4, 1, 500)
    ref = exact_log_sf(500, 1000, p_of(1000, 4, 1))
    assert np.isfinite(got) and got < -1900
    assert got == pytest.approx(ref, rel=1e-6)


@pytest.mark.parametrize("n, ci, cj", [(100, 50, 50), (1000, 300, 600), (100000, 200, 99000), (40, 20, 1)])
def test_compute_S_normal_way_against_normal_tail(n, ci, cj):
    p = p_of(n, ci, cj)
    assert n * p > 10 and n - n * p > 10
    for h in range(1, n, max(1, n // 37)):
        z = ((h - 1 + 0.5) - n * p) / math.sqrt(n * p * (1 - p))
        assert pair_S(n, ci, cj, h) == pytest.approx(log_ndtr(-z), rel=2e-6, abs=1e-6)


def test_compute_S_boundary_of_ten_uses_exact_sum():
    # n p = 10 exactly and n - n p = 10 exactly: the exact sum, not the normal tail.
    for n, ci, cj in [(50, 10, 0), (20, 10, 0)]:
        p = p_of(n, ci, cj)
        assert n * p == 10 or n - n * p == 10
        for h in (3, 10, 14):
            assert pair_S(n, ci, cj, h) == pytest.approx(binom.logsf(h - 1, n, p), rel=2e-6, abs=1e-7)


# A Python model of the tail routines, to check the early end of the exact sum.
LG_A = [0.0008116141674705085, -0.0005950619042843014, 0.0007936503404577169, -0.002777777777300997,
        0.08333333333333319]


def model_log_gamma(x):
    if x >= 13.0:
        q = (x - 0.5) * math.log(x) - x + 0.9189385332046728
        if x > 1e8:
            return q
        x2 = x * x
        if x >= 1000.0:
            return q + ((0.0007936507936507937 / x2 - 0.002777777777777778) / x2 + 0.08333333333333333) / x
        return q + ((((LG_A[0] / x2 + LG_A[1]) / x2 + LG_A[2]) / x2 + LG_A[3]) / x2 + LG_A[4]) / x
    return math.log(math.factorial(int(x) - 1))  # whole numbers below 13: a product of small integers


def model_exact_terms(a, n, p):
    lp, lq, L = math.log(p), math.log1p(-p), model_log_gamma(n + 1.0)
    k0 = math.floor((n + 1.0) * p)
    if not k0 > a:
        k0 = a + 1
    g = L - model_log_gamma(k0 + 1) - model_log_gamma(n - k0 + 1) + k0 * lp + (n - k0) * lq
    terms = [math.exp(L - model_log_gamma(i + 1.0) - model_log_gamma(n - i + 1.0) + i * lp + (n - i) * lq - g)
             for i in range(a + 1, n + 1)]
    return terms, k0, g


def test_exact_sum_may_stop_at_the_first_zero_past_the_mode(rng):
    """Stopping at the first term past the mode that is 0.0 leaves the sum
    bit-identical, and the kernel matches the full sum to the last bit."""
    cases = []
    for n in (30, 200, 1000, 5000, 20000):
        for _ in range(12):
            ci = int(rng.integers(1, 6))
            cj = int(rng.integers(0, 3)) if rng.random() < 0.5 else n - int(rng.integers(1, 6))
            p = p_of(n, ci, cj)
            if not (n * p <= 10 or n - n * p <= 10):
                continue
            h = int(np.clip(rng.normal(n * p, 3 + n * p), 1, n))
            cases.append((n, ci, cj, h))
    stopped_somewhere = 0
    for n, ci, cj, h in cases:
        p = p_of(n, ci, cj)
        terms, k0, g = model_exact_terms(h - 1, n, p)
        full = 0.0
        for t in terms:
            full += t
        short = 0.0
        for i, t in enumerate(terms, start=h):
            if t == 0.0 and i > k0:
                stopped_somewhere += 1
                assert all(u == 0.0 for u in terms[i - h:])
                break
            short += t
        assert short == full
        assert pair_S(n, ci, cj, h) == f32(math.log(full) + g), (n, ci, cj, h)
    assert stopped_somewhere > 10


def test_compute_S_threads_and_untouched_triangle(rng):
    genes, n = 60, 3000
    counts = rng.integers(1, n, genes).astype(np.uint32)
    counts[:10] = rng.integers(1, 8, 10)  # some pairs on the exact way
    obs = rng.integers(0, n // 2, (genes, genes)).astype(np.uint32)
    obs[rng.random(obs.shape) < 0.05] = 0
    upper = np.triu(np.ones((genes, genes), bool), 1)
    base = None
    for threads in THREAD_COUNTS:
        S = np.full((genes, genes), 5.0, f32)
        db.compute_S(obs, counts, n, S, threads)
        assert (S[~upper] == 5.0).all()
        if base is None:
            base = S
        assert S.tobytes() == base.tobytes()
    assert np.isfinite(base[upper]).all() and (base[upper] <= 1e-6).all()
    assert (base[upper & (obs == 0)] == 0).all()


# ---- per-cell scores ------------------------------------------------------------


def cxds_reference(indices, indptr, S):
    out = np.empty(len(indptr) - 1, f32)
    for c in range(len(indptr) - 1):
        row = indices[indptr[c]:indptr[c + 1]]
        s = f32(0)
        for a in range(len(row)):
            for b in range(a + 1, len(row)):
                s = f32(s - S[row[a], row[b]])
        out[c] = s
    return out


def random_S(rng, genes):
    # Magnitudes over many decades so that another summation order would show.
    return (-np.exp(rng.uniform(-12, 8, (genes, genes)))).astype(f32)


@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_compute_cxds_bit_exact_sequential_sum(rng, itype):
    genes = 30
    _, _, dense = random_detection(rng, 700, genes)
    dense[::50] = False         # empty rows
    dense[1::50, 1:] = False    # rows of at most one gene
    dense[2::97] = True         # rows with every gene
    dense[300:340, 2:] = False  # a run of short rows
    m = sp.csr_matrix(dense)
    indices, indptr = m.indices.astype(itype), m.indptr.astype(itype)
    S = random_S(rng, genes)
    ref = cxds_reference(indices, indptr, S)
    for threads in THREAD_COUNTS:
        out = np.full(len(indptr) + 2, -1.0, f32)
        db.compute_cxds(indices, indptr, S, out, threads)
        assert out[:-3].tobytes() == ref.tobytes()
        assert (out[-3:] == -1.0).all()


def test_compute_cxds_small_cases():
    S = np.array([[0, -1.5, -2.25], [0, 0, -0.125], [0, 0, 0]], f32)
    for n_rows, rows in [(0, []), (1, [[0, 1, 2]]), (3, [[], [1], [0, 2]]), (5, [[0, 1], [], [0, 1, 2], [2], [1, 2]])]:
        indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int32)
        indices = np.array([g for r in rows for g in r], np.int32)
        out = np.full(n_rows + 1, 9.0, f32)
        db.compute_cxds(indices, indptr, S, out, 2)
        assert out[:n_rows].tolist() == cxds_reference(indices, indptr, S).tolist()
        assert out[n_rows] == 9.0
    indptr = np.array([0, 3], np.int64)
    out = np.zeros(1, f32)
    db.compute_cxds(np.array([0, 1, 2], np.int64), indptr, S, out, 1)
    assert out[0] == f32(f32(f32(0 - S[0, 1]) - S[0, 2]) - S[1, 2]) == 3.875


# ---- doublet simulation -----------------------------------------------------------

M64 = (1 << 64) - 1
MULT, INC = 6364136223846793005, 1442695040888963407


def simulate_model(data, indices, indptr, num_cells, seed):
    parents, coins = Pcg32(seed), Pcg32((seed + 1) & M64)
    rows, flips, bound, pairs = [], 0, 0, []
    for _ in range(num_cells):
        ci, cj = parents.randint(num_cells & 0xFFFFFFFF), parents.randint(num_cells & 0xFFFFFFFF)
        pairs.append((ci, cj))
        bound += (indptr[ci + 1] - indptr[ci]) + (indptr[cj + 1] - indptr[cj])
        a = {int(g): v for g, v in zip(indices[indptr[ci]:indptr[ci + 1]], data[indptr[ci]:indptr[ci + 1]])}
        b = {int(g): v for g, v in zip(indices[indptr[cj]:indptr[cj + 1]], data[indptr[cj]:indptr[cj + 1]])}
        row = []
        if a and b:
            for g in sorted(set(a) | set(b)):
                if g in a and g in b:
                    row.append(g)
                    continue
                v = a.get(g, b.get(g))
                if v > 1:
                    row.append(g)
                else:
                    flips += 1
                    if coins.rand() & 1:
                        row.append(g)
        rows.append(row)
    sim_indptr = np.cumsum([0] + [len(r) for r in rows])
    return np.array([g for r in rows for g in r], np.int64), sim_indptr, int(bound), flips, pairs


def simulate(data, indices, indptr, num_cells, seed, extra=3):
    bound = db.get_simulated_doublets_max_nnz(indptr, num_cells, seed)
    sim_indices = np.full(bound + extra, -7, indices.dtype)
    sim_indptr = np.full(num_cells + 1, -7, indptr.dtype)
    db.simulate_doublets(data, indices, indptr, sim_indices, sim_indptr, num_cells, seed)
    return sim_indices, sim_indptr, bound


def test_pcg32_model_parent_draws():
    g = Pcg32(0)
    assert [(g.randint(10), g.randint(10)) for _ in range(3)] == [(9, 4), (5, 6), (8, 3)]


WORKED = dict(indptr=[0, 2, 5, 6, 6], indices=[0, 2, 1, 2, 4, 3], data=[1, 3, 2, 1, 1, 5])


@pytest.mark.parametrize("vtype", VALUE_TYPES)
@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_simulate_worked_example(vtype, itype):
    data = np.array(WORKED["data"], vtype)
    indices, indptr = np.array(WORKED["indices"], itype), np.array(WORKED["indptr"], itype)
    sim_indices, sim_indptr, bound = simulate(data, indices, indptr, 4, 0)
    assert bound == 13
    assert sim_indptr.tolist() == [0, 0, 1, 1, 4]
    assert sim_indices[:4].tolist() == [3, 0, 1, 2]
    assert (sim_indices[4:] == -7).all()
    assert simulate_model(data, indices, indptr, 4, 0)[3] == 2  # two coins, both in the last doublet


def random_counts(rng, cells, genes, vtype, itype):
    dense = rng.poisson(0.6, (cells, genes)) * (rng.random((cells, genes)) < 0.5)
    dense[rng.random(cells) < 0.1] = 0  # empty cells
    m = sp.csr_matrix(dense)
    m.sort_indices()
    data = m.data
    if np.dtype(vtype).kind == "i":
        data = np.where(rng.random(data.size) < 0.2, -data, data)  # negatives go to the coin
    elif np.dtype(vtype).kind == "f":
        data = data + np.where(rng.random(data.size) < 0.3, 0.5, 0.0)  # 1.5 is taken, 1.0 is not
    data = data.astype(vtype)
    data[rng.random(data.size) < 0.05] = 0  # stored zeros go to the coin too
    return data, m.indices.astype(itype), m.indptr.astype(itype)


@pytest.mark.parametrize("vtype", VALUE_TYPES)
@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_simulate_against_pcg32_model(rng, vtype, itype):
    data, indices, indptr = random_counts(rng, 150, 25, vtype, itype)
    for seed in (0, 1, 12345, 2**64 - 1):
        ref_indices, ref_indptr, ref_bound, flips, _ = simulate_model(data, indices, indptr, 150, seed)
        sim_indices, sim_indptr, bound = simulate(data, indices, indptr, 150, seed)
        assert bound == ref_bound
        assert sim_indptr.tolist() == ref_indptr.tolist()
        assert sim_indices[:sim_indptr[-1]].tolist() == ref_indices.tolist()
        assert (sim_indices[sim_indptr[-1]:] == -7).all()
        assert sim_indptr[-1] <= bound and flips > 0


def test_simulate_fewer_cells_than_rows_and_edge_counts(rng):
    data, indices, indptr = random_counts(rng, 50, 10, np.float32, np.int32)
    for num_cells in (0, 1, 7):
        ref_indices, ref_indptr, ref_bound, flips, _ = simulate_model(data, indices, indptr, num_cells, 3)
        sim_indices, sim_indptr, bound = simulate(data, indices, indptr, num_cells, 3)
        assert bound == ref_bound
        assert sim_indptr.tolist() == ref_indptr.tolist()
        assert sim_indices[:sim_indptr[-1]].tolist() == ref_indices.tolist()
    # a single cell: every doublet is row 0 and no coin is flipped
    one = np.array([0, 3], np.int32)
    sim_indices, sim_indptr, bound = simulate(np.array([1, 0, 1], f32), np.array([2, 5, 9], np.int32), one, 1, 99)
    assert bound == 6 and sim_indptr.tolist() == [0, 3] and sim_indices[:3].tolist() == [2, 5, 9]


def test_simulate_disjoint_parents_with_large_values_take_everything():
    # no gene in common, all values above 1: a doublet is the union of its parents
    data = np.array([2, 3, 5, 4, 9], np.int64)
    indices, indptr = np.array([0, 4, 1, 2, 3], np.int64), np.array([0, 2, 4, 5], np.int64)
    ref_indices, ref_indptr, ref_bound, flips, pairs = simulate_model(data, indices, indptr, 3, 7)
    sim_indices, sim_indptr, bound = simulate(data, indices, indptr, 3, 7)
    assert flips == 0 and sim_indices[:sim_indptr[-1]].tolist() == ref_indices.tolist()
    lens = np.diff(indptr)
    assert any(ci != cj for ci, cj in pairs)
    for k, (ci, cj) in enumerate(pairs):
        rows = {int(g) for c in (ci, cj) for g in indices[indptr[c]:indptr[c + 1]]}
        assert sim_indices[sim_indptr[k]:sim_indptr[k + 1]].tolist() == sorted(rows)
        if ci != cj:
            assert sim_indptr[k + 1] - sim_indptr[k] == lens[ci] + lens[cj]


def test_simulate_refuses_short_outputs():
    data = np.array(WORKED["data"], np.int32)
    indices, indptr = np.array(WORKED["indices"], np.int32), np.array(WORKED["indptr"], np.int32)
    with pytest.raises(ValueError, match="^sim_indices has 3 elements, too few for the simulated doublets$"):
        db.simulate_doublets(data, indices, indptr, np.zeros(3, np.int32), np.zeros(5, np.int32), 4, 0)
    with pytest.raises(ValueError, match="^sim_indptr has 4 elements, but num_cells \\+ 1 are needed$"):
        db.simulate_doublets(data, indices, indptr, np.zeros(13, np.int32), np.zeros(4, np.int32), 4, 0)
    with pytest.raises(ValueError, match="^indptr has 5 elements, but num_cells \\+ 1 are needed$"):
        db.get_simulated_doublets_max_nnz(indptr, 5, 0)
    with pytest.raises(ValueError, match="^indptr ends at 6, beyond the elements of indices or data$"):
        db.simulate_doublets(data[:5], indices, indptr, np.zeros(13, np.int32), np.zeros(5, np.int32), 4, 0)
    # no cells: nothing of the input is read, only sim_indptr[0] is written
    sim_indptr = np.full(1, 5, np.int64)
    empty = np.zeros(0, np.int64)
    db.simulate_doublets(empty.astype(np.float64), empty, empty, empty, sim_indptr, 0, 0)
    assert sim_indptr.tolist() == [0] and db.get_simulated_doublets_max_nnz(empty, 0, 0) == 0
    with pytest.raises(ValueError, match="^sim_indptr has 0 elements, but num_cells \\+ 1 are needed$"):
        db.simulate_doublets(empty.astype(np.float64), empty, empty, empty, empty, 0, 0)
    with pytest.raises(OverflowError, match="can't convert negative value"):
        db.get_simulated_doublets_max_nnz(indptr, 4, -1)


# ---- doublet calling ------------------------------------------------------------------


def call(scores, median=0.0, batch=None, fraction=-1.0, threads=1, singlets_size=None, doublet_scores=None):
    n = len(scores)
    batch = np.zeros(0, np.uint32) if batch is None else np.asarray(batch, np.uint32)
    order = np.full(n, 2**32 - 1, np.uint32)
    singlets = np.full(singlets_size or n, 7, np.uint8)
    doublet_scores = np.zeros(0, f32) if doublet_scores is None else doublet_scores
    db.call_doublets(np.asarray(scores, f32), median, batch, order, singlets, doublet_scores, fraction, threads)
    return order, singlets


@pytest.mark.parametrize("n", [10, 1000, 25000])
@pytest.mark.parametrize("fraction", [0.0, 0.25, 0.1, 0.999, 1.0])
def test_call_fixed_fraction_against_argsort(rng, n, fraction):
    scores = rng.permutation(n).astype(f32) * f32(0.5)
    num_doublets = int(f32(n) * f32(fraction))
    top = set(np.argsort(-scores, kind="stable")[:num_doublets].tolist())
    results = []
    for threads in (1, 3, 8):
        order, singlets = call(scores, fraction=fraction, threads=threads)
        assert sorted(order.tolist()) == list(range(n))
        assert set(order[:num_doublets].tolist()) == top
        if num_doublets < n:
            assert order[num_doublets] == np.argsort(-scores, kind="stable")[num_doublets]
        assert singlets.tolist() == [0 if i in top else 1 for i in range(n)]
        results.append(singlets)
    if fraction == 1.0:
        assert order.tolist() == list(range(n))
    assert all((r == results[0]).all() for r in results)


def test_call_ten_cells_quarter_gives_two():
    order, singlets = call(np.arange(10, dtype=f32), fraction=0.25)
    assert np.flatnonzero(singlets == 0).tolist() == [8, 9]


@pytest.mark.parametrize("n", [10, 30000])
def test_call_simulated_median(rng, n):
    scores = rng.permutation(n).astype(f32)
    median = f32(n // 3)
    for threads in (1, 4):
        order, singlets = call(scores, median=median, threads=threads)
        assert singlets.tolist() == (scores < median).astype(np.uint8).tolist()
        assert (order == 2**32 - 1).all()
        assert singlets[np.flatnonzero(scores == median)[0]] == 0


@pytest.mark.parametrize("fraction", [-1.0, 0.5])
@pytest.mark.parametrize("threads", [1, 4])
def test_call_batches_and_empty_arrays(rng, fraction, threads):
    n, total = 20000, 50000
    scores = rng.permutation(n).astype(f32)
    batch = rng.permutation(total)[:n].astype(np.uint32)
    median = f32(12000)
    doublets = (scores >= median) if fraction == -1.0 else (scores >= n // 2)
    # batch and data-set-wide scores
    ds = np.full(total, -1.0, f32)
    order, singlets = call(scores, median, batch, fraction, threads, singlets_size=total, doublet_scores=ds)
    expected = np.full(total, 7, np.uint8)
    expected[batch] = np.where(doublets, 0, 1)
    assert (singlets == expected).all()
    expected_ds = np.full(total, -1.0, f32)
    expected_ds[batch] = scores
    assert (ds == expected_ds).all()
    # batch without data-set-wide scores
    order, singlets = call(scores, median, batch, fraction, threads, singlets_size=total)
    assert (singlets == expected).all()
    # no batch: doublet_scores is never written
    ds = np.full(n, -1.0, f32)
    order, singlets = call(scores, median, None, fraction, threads, doublet_scores=ds)
    assert (singlets == np.where(doublets, 0, 1)).all() and (ds == -1.0).all()


def test_call_batch_positions_and_no_cells():
    order, singlets = call([5.0, 1.0], 3.0, [7, 3], -1.0, singlets_size=10)
    assert singlets.tolist() == [7, 7, 7, 1, 7, 7, 7, 0, 7, 7]
    order, singlets = call([5.0, 1.0], 0.0, [7, 3], 0.5, singlets_size=10)
    assert singlets.tolist() == [7, 7, 7, 1, 7, 7, 7, 0, 7, 7]
    for fraction in (-1.0, 0.5):
        order, singlets = call([], 0.0, None, fraction, singlets_size=3)
        assert singlets.tolist() == [7, 7, 7]


@pytest.mark.parametrize("fraction", [1.5, -0.5, -2.0, float("nan"), float("inf")])
def test_call_refuses_fraction_outside_unit_interval(fraction):
    with pytest.raises(ValueError, match="^doublet_fraction must be -1 or between 0 and 1$"):
        call([1.0, 2.0], fraction=fraction)


def test_call_nan_scores_rank_lowest(rng):
    scores = rng.permutation(2000).astype(f32)
    scores[rng.choice(2000, 300, replace=False)] = np.nan
    order, singlets = call(scores, fraction=0.5)
    doublets = np.flatnonzero(singlets == 0)
    assert len(doublets) == 1000
    assert not np.isnan(scores[doublets]).any()
    assert scores[doublets].min() >= np.nanmax(scores[singlets == 1])


def test_call_num_doublets_is_clamped_to_num_cells():
    # float32(2**24 + 3) is 2**24 + 4: without the clamp the product indexes past the cells.
    n = 2**24 + 3
    scores = np.zeros(n, f32)
    order = np.empty(n, np.uint32)
    singlets = np.ones(n, np.uint8)
    db.call_doublets(scores, 0.0, np.zeros(0, np.uint32), order, singlets, np.zeros(0, f32), 1.0, 4)
    assert not singlets.any()
    assert order[-1] == n - 1


# ---- argument checks shared by the kernels ----------------------------------------------


def test_none_and_short_arrays_are_refused():
    u32 = np.zeros(4, np.uint32)
    i32 = np.zeros(4, np.int32)
    obs = np.zeros((4, 4), np.uint32)
    S = np.zeros((4, 4), f32)
    cases = [
        (lambda: db.compute_obs(u32, None, i32, obs, 1), "indices must be an array, not None"),
        (lambda: db.compute_obs(u32, i32, np.zeros(0, np.int32), obs, 1), "indptr must have at least one element"),
        (lambda: db.compute_obs(u32, i32, np.array([0, 5], np.int32), obs, 1),
         "indptr ends at 5, beyond the 4 elements of indices"),
        (lambda: db.compute_obs(u32, i32, np.array([0, 4], np.int32), np.zeros((3, 4), np.uint32), 1),
         r"obs has shape \(3, 4\), but \(4, 4\) is needed"),
        (lambda: db.compute_S(obs, u32, 10, None, 1), "S must be an array, not None"),
        (lambda: db.compute_S(obs, u32, 10, np.zeros((4, 3), f32), 1),
         r"S has shape \(4, 3\), but \(4, 4\) is needed"),
        (lambda: db.compute_cxds(i32, np.array([0, 1, 4], np.int32), S, np.zeros(1, f32), 1),
         "cxds_scores has 1 elements, but 2 are needed"),
        (lambda: db.compute_cxds(i32, None, S, np.zeros(1, f32), 1), "indptr must be an array, not None"),
        (lambda: db.call_doublets(np.zeros(4, f32), 0.0, None, u32, u32.view(np.uint8), np.zeros(0, f32), 0.5, 1),
         "batch_indices must be an array, not None"),
        (lambda: db.call_doublets(np.zeros(4, f32), 0.0, u32[:0], u32[:3], u32.view(np.uint8), u32[:0].view(f32),
                                  0.5, 1), "doublet_indices has 3 elements, but 4 are needed"),
        (lambda: db.call_doublets(np.zeros(4, f32), 0.0, u32[:0], u32, u32.view(np.uint8)[:3], u32[:0].view(f32),
                                  -1.0, 1), "singlets has 3 elements, but 4 are needed"),
        (lambda: db.call_doublets(np.zeros(4, f32), 0.0, u32[:2], u32, u32.view(np.uint8), u32[:0].view(f32),
                                  -1.0, 1), "batch_indices has 2 elements, but 4 are needed"),
        (lambda: db.simulate_doublets(i32, i32, None, i32, i32, 1, 0), "indptr must be an array, not None"),
    ]
    for fn, message in cases:
        with pytest.raises(ValueError, match="^" + message + "$"):
            fn()


def test_dispatch_and_binding_messages():
    i32, i64 = np.zeros(2, np.int32), np.zeros(2, np.int64)
    with pytest.raises(TypeError, match="^No matching signature found$"):
        db.compute_cxds(np.zeros(2, np.uint32), i32, np.zeros((2, 2), f32), np.zeros(1, f32), 1)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch, expected 'const int' but got 'long long'$"):
        db.compute_obs(np.zeros(2, np.uint32), i32, i64, np.zeros((2, 2), np.uint32), 1)
    with pytest.raises(TypeError, match=r"^Expected at least 7 arguments, got 1$"):
        db.simulate_doublets(i32)
    with pytest.raises(TypeError, match=r"^call_doublets\(\) takes exactly 8 positional arguments \(2 given\)$"):
        db.call_doublets(np.zeros(1, f32), 0.0)
    with pytest.raises(ValueError, match="^Buffer dtype mismatch, expected 'char' but got 'int'$"):
        db.call_doublets(np.zeros(1, f32), 0.0, np.zeros(0, np.uint32), np.zeros(1, np.uint32),
                         np.zeros(1, np.int32), np.zeros(0, f32), 0.5, 1)
    singlets = np.zeros(1, bool)
    db.call_doublets(np.zeros(1, f32), 1.0, np.zeros(0, np.uint32), np.zeros(1, np.uint32), singlets,
                     np.zeros(0, f32), -1, 1)
    assert singlets.tolist() == [True]
