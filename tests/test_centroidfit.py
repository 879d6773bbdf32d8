"""centroidfit: Lloyd k-means with random and scalable k-means++ starts and
empty-cluster relocation, checked against a Python PCG32 model, NumPy and
scikit-learn."""
import contextlib
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.linalg.blas import sgemm

from conftest import CAPSULES, NULL_ARRAY, assert_interrupt_reaches, load, no_asan, readonly, run_python
from pcg32 import INC, MULT, Pcg32

cf = load("korvel.x86_64_v3.centroidfit")
F32 = np.float32
U32_MAX = 2**32 - 1


# ---- an independent PCG32 model --------------------------------------------------

M64 = (1 << 64) - 1


def uniform(rng):
    """The shared core's random_uniform: one draw rounded to float32, times 2^-32."""
    return F32(rng.next()) * F32(2.0**-32)


def f32_sq_dists(A, b):
    """Squared distances of A's rows to b, summed left to right in float32."""
    t = (A - b).astype(F32)
    return np.cumsum(t * t, axis=1, dtype=F32)[:, -1]


def first_uniforms(seed, salts):
    """random_uniform's first value of every stream srand(seed + salt)."""
    state = (np.uint64(seed) + salts) * np.uint64(MULT) + np.uint64((INC * MULT + INC) & M64)
    x = (((state >> np.uint64(18)) ^ state) >> np.uint64(27)) & np.uint64(0xFFFFFFFF)
    rot = state >> np.uint64(59)
    x = ((x >> rot) | (x << ((np.uint64(32) - rot) & np.uint64(31)))) & np.uint64(0xFFFFFFFF)
    return x.astype(F32) * F32(2.0**-32)


def weighted_pick(X, cand, count, k, seed):
    """The start's last step: one candidate uniformly, then k - 1 by weights
    count x squared distance to the nearest pick so far."""
    S, rows, count = len(cand), X[cand], np.asarray(count).astype(F32)
    rng = Pcg32((seed - 2) & M64)
    chosen = [cand[rng.randint(S)]]
    w = count * f32_sq_dists(rows, X[chosen[0]])
    for _ in range(1, k):
        u, inv = uniform(rng), F32(1) / np.cumsum(w, dtype=F32)[-1]
        p = 0
        while p + 1 < S:
            u = F32(u - F32(inv * w[p]))
            if not u >= 0:
                break
            p += 1
        w[p] = 0
        chosen.append(cand[p])
        w = np.where(w <= (m := f32_sq_dists(rows, X[cand[p]]) * count), w, m)
    return X[chosen]


class TooFewDistinct(Exception):
    pass


def scalable_start(X, k, init_iters, oversampling, chunk, seed, *, covered_stop=False, max_passes=5000):
    """The scalable start's passes as plainly as they can be written: a first
    candidate; pass 0; then per pass the distances to the candidates the pass
    before added (SciPy's sgemm per chunk, phi summed by chunk), the draws,
    and the stop test; then counts and the weighted pick. `covered_stop`: a
    pass that draws nothing while phi is not above 0 ends the passes when the
    candidates hold k distinct rows, and refuses when they hold fewer."""
    n, d = X.shape
    l = F32(k) * F32(oversampling)
    first = Pcg32((seed - 1) & M64).randint(n)
    cand, nearest = [first], np.zeros(n, np.int64)
    dist, norms = f32_sq_dists(X, X[first]), f32_row_norms(X)
    phi = f32_sum(0, dist)
    cells = np.arange(n, dtype=np.uint64)

    def sample(r):
        salts = cells if r == 0 else (cells * np.uint64(r)) & np.uint64(0xFFFFFFFF)
        taken = np.flatnonzero(first_uniforms(seed, salts) <= dist * F32(l / phi))
        dist[taken] = 0
        nearest[taken] = len(cand) + np.arange(len(taken))
        cand.extend(taken)
        return len(taken)

    with np.errstate(all="ignore"):
        added, passes = sample(0), 1
        while passes <= max_passes:
            if added:
                s = len(cand) - added
                new, sums = X[cand[s:]], []
                for b in range(0, n, chunk):
                    e = min(n, b + chunk)
                    tile = np.tile(norms[cand[s:]], (e - b, 1))
                    tile = sgemm(-2.0, new.T, X[b:e].T, 1.0, tile.T, trans_a=True).T
                    q, m = dist[b:e] - norms[b:e], tile.min(1)
                    nearer = m < q
                    dist[b:e] = np.where(nearer, m, q) + norms[b:e]
                    nearest[b:e] = np.where(nearer, s + tile.argmin(1), nearest[b:e])
                    sums.append(f32_sum(0, dist[b:e]))
                phi = f32_sum(0, sums)
            added = sample(passes)
            if added == 0 and covered_stop and not phi > 0:
                if len(np.unique(X[cand], axis=0)) >= k:
                    break
                raise TooFewDistinct
            if added == 0 and (phi == 0 or np.isnan(phi)):
                raise TooFewDistinct
            passes += 1
            if (passes == init_iters and len(cand) >= k) or len(cand) == n:
                break
        else:
            raise RuntimeError(f"more than {max_passes} passes")
        return weighted_pick(X, cand, np.bincount(nearest, minlength=len(cand)), k, seed)


def completed_start(X, k, seed):
    """The scalable start when the sampling passes take no cell: every cell
    becomes a candidate (the first one drawn, then the rest in ascending
    order), each nearest to itself, and weighted k-means++ picks k of them."""
    n = len(X)
    first = Pcg32((seed - 1) & M64).randint(n)
    return weighted_pick(X, [first] + [i for i in range(n) if i != first], np.ones(n), k, seed)


@contextlib.contextmanager
def deadline(seconds):
    """Turns a call that never ends into a failure: SIGALRM raises at the
    kernel's next signal poll."""
    def expire(signum, frame):
        raise TimeoutError(f"still running after {seconds} s")
    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def random_init_cells(num_cells, num_clusters, seed):
    """The cells the random start copies, in order."""
    rng, used, cells = Pcg32(seed), set(), []
    while len(cells) < num_clusters:
        c = rng.randint(num_cells)
        if c not in used:
            used.add(c)
            cells.append(c)
    return cells


# ---- helpers ----------------------------------------------------------------------


def blobs(rng, n, k, d, spread=30.0):
    centers = rng.normal(0, spread, (k, d)).astype(F32)
    return (centers[rng.integers(0, k, n)] + rng.normal(0, 1, (n, d))).astype(F32)


def fit(X, k, *, barbar=False, iters=30, tol=1e-4, chunk=256, seed=7, is_mac=False, threads=1, norms=True,
        init_iters=5, oversampling=2.0, labels=None):
    n, d = X.shape
    out = dict(labels=np.zeros(n, np.uint32) if labels is None else labels, C=np.full((k, d), -1, F32),
               C_new=np.full((k, d), -1, F32), sizes=np.empty(k, np.uint32), min_d=np.empty(n, F32),
               norms=np.empty(n if norms else 0, F32))
    it = cf.centroidfit(X, out["labels"], out["C"], out["C_new"], out["sizes"], out["min_d"], out["norms"], barbar,
                        init_iters, iters, tol, oversampling, chunk, seed, is_mac, threads)
    out["iterations"] = it
    out["final"], out["before"] = (out["C"], out["C_new"]) if it % 2 == 0 else (out["C_new"], out["C"])
    return out


def sq_dists(X, C):
    X, C = X.astype(np.float64), C.astype(np.float64)
    return (X * X).sum(1)[:, None] - 2 * X @ C.T + (C * C).sum(1)[None, :]


def f32_row_norms(X):
    """Squared row norms summed left to right in float32."""
    return np.cumsum(X * X, axis=1, dtype=F32)[:, -1]


def f32_sum(start, values):
    return np.cumsum(np.concatenate([[F32(start)], values]).astype(F32), dtype=F32)[-1]


# ---- module load ------------------------------------------------------------------


def test_binds_the_v3_corekit():
    run_python("import sys, warnings; warnings.simplefilter('ignore'); import korvel.x86_64_v3.centroidfit as m; "
               "assert 'korvel.x86_64_v3.corekit' in sys.modules and 'korvel.x86_64_v2.corekit' not in sys.modules; "
               "assert [n for n in dir(m) if not n.startswith('__')] == ['centroidfit'] and m.__test__ == {}")


def test_import_fails_on_a_bad_corekit_table_and_succeeds_once_it_is_sound():
    # One interpreter: a failed load leaves nothing behind that a later import trips over.
    proc = run_python(CAPSULES + textwrap.dedent("""
        import importlib, warnings
        warnings.simplefilter("ignore")
        import korvel.x86_64_v3.corekit as ck
        table = ck.__native_table__
        saved = dict(table)
        table["partial_distances"] = make_capsule(0x1000, "void (void)")
        del table["min_heap_replace_top"]
        for fix in ("partial_distances", "min_heap_replace_top", None):
            try:
                importlib.import_module("korvel.x86_64_v3.centroidfit")
                print("loaded")
            except (ImportError, TypeError) as e:
                print(type(e).__name__ + ": " + str(e))
            if fix:
                table[fix] = saved[fix]
    """))
    assert proc.stdout.splitlines() == [
        "TypeError: C function korvel.x86_64_v3.corekit.partial_distances has wrong signature (expected "
        "void (float const *, float const *, float const *, float *, uint32_t const , uint32_t const , "
        "uint32_t const , uint32_t const ), got void (void))",
        "ImportError: korvel.x86_64_v3.corekit does not export expected C function min_heap_replace_top",
        "loaded",
    ]


# ---- random start and Lloyd iterations ---------------------------------------------


def test_random_start_follows_the_stream_and_lloyd_matches_sklearn(rng):
    KMeans = pytest.importorskip("sklearn.cluster").KMeans
    X = blobs(rng, 3000, 12, 8)
    one = fit(X, 12, iters=1, seed=123)
    cells = random_init_cells(3000, 12, 123)
    assert one["iterations"] == 1
    np.testing.assert_array_equal(one["C"], X[cells])  # the initial centroids stay in `centroids`

    ours = fit(X, 12, iters=50, tol=0.0, seed=123)
    km = KMeans(12, init=X[cells].astype(np.float64), n_init=1, algorithm="lloyd", max_iter=ours["iterations"],
                tol=0.0).fit(X.astype(np.float64))
    np.testing.assert_array_equal(ours["labels"], km.labels_)
    np.testing.assert_allclose(ours["final"], km.cluster_centers_, rtol=1e-4, atol=1e-3)
    np.testing.assert_array_equal(ours["sizes"], np.bincount(km.labels_, minlength=12))


def test_outputs_describe_the_final_assignment(rng):
    X = blobs(rng, 2000, 9, 6)
    r = fit(X, 9, iters=3)
    D = sq_dists(X, r["final"])
    np.testing.assert_array_equal(r["labels"], D.argmin(1))
    np.testing.assert_array_equal(r["sizes"], np.bincount(r["labels"], minlength=9))
    partial = D - (X.astype(np.float64) ** 2).sum(1)[:, None]
    np.testing.assert_allclose(r["min_d"], partial.min(1), rtol=1e-4, atol=0.05)
    np.testing.assert_array_equal(r["norms"], f32_row_norms(X))
    without = fit(X, 9, iters=3, norms=False)
    for key in ("labels", "C", "C_new", "sizes", "min_d"):
        np.testing.assert_array_equal(without[key], r[key])


def test_stop_rule_and_the_exchange_of_centroid_arrays(rng):
    X = blobs(rng, 1500, 6, 5, spread=4.0)
    tol = 1e-3
    stopped = fit(X, 6, iters=0, tol=tol)["iterations"]
    assert stopped >= 2
    runs = [fit(X, 6, iters=i, tol=tol) for i in range(1, stopped + 1)]
    centroids = [runs[0]["before"]] + [r["final"] for r in runs]  # after 0, 1, ... updates
    for i, r in enumerate(runs, start=1):
        assert r["iterations"] == i
        np.testing.assert_array_equal(r["before"], centroids[i - 1])
    # Totals of the assignments of iterations 1, 2, ...: each is made against
    # the centroids of the update before it.
    totals = [sq_dists(X, c).min(1).sum() for c in centroids[:-1]]
    expected = next(i for i in range(2, len(totals) + 1) if totals[i - 2] * tol > totals[i - 2] - totals[i - 1])
    assert expected == stopped
    assert fit(X, 6, iters=stopped + 3, tol=tol)["iterations"] == stopped


# ---- the same result for every formulation and team --------------------------------


@pytest.mark.parametrize("barbar", [False, True], ids=["random", "barbar"])
def test_formulations_and_teams_are_bit_identical(rng, barbar):
    # 4 chunks (the last one shorter) and tiles of 174 centroids (the last shorter).
    X = blobs(rng, 5000, 40, 7, spread=3.0)
    ref = fit(X, 400, barbar=barbar, chunk=1500, iters=4, tol=0.0)
    for threads, is_mac in [(1, True), (2, False), (7, False), (0, True), (U32_MAX, False)]:
        r = fit(X, 400, barbar=barbar, chunk=1500, iters=4, tol=0.0, threads=threads, is_mac=is_mac)
        for key in ("iterations", "labels", "C", "C_new", "sizes", "min_d", "norms"):
            np.testing.assert_array_equal(r[key], ref[key], err_msg=f"{key}, {threads} threads, is_mac {is_mac}")


# ---- ties and relocation -------------------------------------------------------------


@pytest.mark.parametrize("chunk", [3, 200_000], ids=["one tile", "one centroid per tile"])
@pytest.mark.parametrize("threads, is_mac", [(1, False), (2, True)])
def test_identical_centroids_tie_low_and_the_farthest_cell_fills_the_empty_one(chunk, threads, is_mac):
    cells = random_init_cells(12, 3, seed=5)
    X = np.zeros((12, 2), F32)
    X[:, 0] = np.arange(12, dtype=F32) * 0.25
    X[cells[1]] = X[cells[2]]  # initial centroids 1 and 2 coincide
    C0 = X[cells]
    r = fit(X, 3, iters=1, chunk=chunk, seed=5, threads=threads, is_mac=is_mac)
    np.testing.assert_array_equal(r["C"], C0)
    D = sq_dists(X, C0)
    labels = D.argmin(1)  # first minimum: lower cluster on ties
    assert not (labels == 2).any()
    own = D[np.arange(12), labels]
    far = int(np.flatnonzero(own == own.max())[0])  # the lowest cell among the farthest
    np.testing.assert_array_equal(r["C_new"][2], X[far])
    for c in (0, 1):
        members = [i for i in range(12) if labels[i] == c and i != far]
        np.testing.assert_allclose(r["C_new"][c], X[members].mean(0), rtol=1e-6)


@pytest.mark.parametrize("is_mac", [False, True], ids=["serial", "parallel"])
def test_relocation_fails_when_every_cell_sits_on_its_centroid(is_mac):
    rows = np.arange(5, dtype=F32)[:, None] * np.ones((1, 3), F32)
    X = np.repeat(rows, 400, axis=0)
    with pytest.raises(ValueError) as info:
        fit(X, 1000, iters=5, is_mac=is_mac, threads=2 if is_mac else 1)
    assert str(info.value) == ("num_clusters (1,000) is greater than the number of cells with distinct principal "
                               "component loadings (5); decrease num_clusters")
    names = [e.name for e in info.traceback]
    assert ("korvel.x86_64_v3.centroidfit.relocate_empty_clusters" in names) is not is_mac


def test_parallel_relocation_failure_divides_and_keeps_the_arrays():
    rows = np.array([[0, 0], [4, 0], [0, 4]], F32)
    X = np.repeat(rows, 3, axis=0)  # 9 cells, 3 distinct rows
    cells = random_init_cells(9, 6, seed=11)
    out = dict(labels=np.zeros(9, np.uint32), C=np.empty((6, 2), F32), C_new=np.full((6, 2), 9, F32),
               sizes=np.empty(6, np.uint32), min_d=np.empty(9, F32), norms=np.empty(9, F32))
    with pytest.raises(ValueError, match="num_clusters \\(6\\)"):
        cf.centroidfit(X, out["labels"], out["C"], out["C_new"], out["sizes"], out["min_d"], out["norms"], False, 0,
                       5, 0.0, 1.0, 4, 11, True, 3)
    np.testing.assert_array_equal(out["C"], X[cells])  # not exchanged, initial centroids kept
    filled = out["sizes"] > 0
    np.testing.assert_array_equal(out["C_new"][filled], X[cells][filled])  # sums divided by sizes


# ---- scalable k-means++ start ----------------------------------------------------------


def test_scalable_start_picks_rows_of_X_as_good_as_kmeans_plusplus(rng):
    kmeans_plusplus = pytest.importorskip("sklearn.cluster").kmeans_plusplus
    X = blobs(rng, 4000, 25, 10, spread=6.0)
    r = fit(X, 25, barbar=True, iters=1, seed=3)
    C0 = r["C"]
    rows = {tuple(x) for x in X}
    assert all(tuple(c) in rows for c in C0)
    inertia = sq_dists(X, C0).min(1).sum()
    theirs = np.mean([sq_dists(X, kmeans_plusplus(X, 25, random_state=s)[0]).min(1).sum() for s in range(5)])
    assert inertia < 1.5 * theirs


@pytest.mark.parametrize("X, k, message", [
    (np.ones((50, 3), F32), 4, "all cells have the same principal component loadings"),
    (np.repeat(np.arange(5, dtype=F32)[:, None] * np.ones((1, 2), F32), 40, axis=0), 8,
     "num_clusters (8) is greater than the number of cells with distinct principal component loadings; "
     "decrease num_clusters"),
], ids=["identical rows", "five distinct rows"])
@pytest.mark.parametrize("threads, is_mac", [(1, False), (3, True)])
def test_scalable_start_errors(X, k, message, threads, is_mac):
    with pytest.raises(ValueError) as info:
        fit(X, k, barbar=True, chunk=16, threads=threads, is_mac=is_mac)
    assert str(info.value) == message
    entry = "centroidfit_barbar_init_parallel" if is_mac else "centroidfit_barbar_init"
    assert "korvel.x86_64_v3.centroidfit." + entry in [e.name for e in info.traceback]


TEAMS = [(1, False), (1, True), (3, True)]  # serial; parallel with one and with three threads


@pytest.mark.parametrize("n, d, k, oversampling, chunk, init_iters", [
    # 0 or 1 passes asked for: the passes go on until every cell is a candidate
    (60, 2, 4, 0.5, 16, 0), (60, 2, 4, 0.5, 16, 1),
    # fewer than 4 candidates after 2 passes on some seeds: the passes go on
    (60, 2, 4, 0.5, 16, 2), (60, 2, 4, 0.5, 16, 5),
    (500, 6, 10, 2.0, 64, 2), (500, 6, 10, 2.0, 64, 5),
])
def test_scalable_start_follows_its_passes(n, d, k, oversampling, chunk, init_iters):
    X = np.random.default_rng(n + d).normal(size=(n, d)).astype(F32)
    for seed in (1, 2, 3):
        expected = scalable_start(X, k, init_iters, oversampling, chunk, seed)
        for threads, is_mac in TEAMS:
            r = fit(X, k, barbar=True, iters=1, init_iters=init_iters, oversampling=oversampling, chunk=chunk,
                    seed=seed, threads=threads, is_mac=is_mac)
            np.testing.assert_array_equal(r["C"], expected, err_msg=f"seed {seed}, {threads} threads, is_mac {is_mac}")


@pytest.mark.parametrize("X, k, init_iters, oversampling, chunk, as_written", [
    # 16 distinct rows, all candidates before the fifth pass: phi is 0
    (np.random.default_rng(0).integers(0, 4, (60, 2)).astype(F32), 6, 5, 1.0, 16, TooFewDistinct),
    # 60 distinct rows, ten cells each: the BLAS kernel's rounding leaves
    # covered cells at distances of either sign (phi below 0, the passes go
    # on) or at exactly 0 (phi is 0), by the CPU's kernel
    (np.repeat(np.random.default_rng(0).normal(size=(60, 2)).astype(F32), 10, axis=0), 4, 1, 0.5, 256,
     (RuntimeError, TooFewDistinct)),
], ids=["grid", "repeated rows"])
def test_passes_that_cover_every_distinct_row_end_without_error(X, k, init_iters, oversampling, chunk, as_written):
    with pytest.raises(as_written):
        scalable_start(X, k, init_iters, oversampling, chunk, 42, max_passes=300)
    expected = scalable_start(X, k, init_iters, oversampling, chunk, 42, covered_stop=True)
    for threads, is_mac in TEAMS:
        r = fit(X, k, barbar=True, iters=1, init_iters=init_iters, oversampling=oversampling, chunk=chunk, seed=42,
                threads=threads, is_mac=is_mac)
        np.testing.assert_array_equal(r["C"], expected)
    assert len(np.unique(expected, axis=0)) == k
    r = fit(X, k, barbar=True, iters=20, init_iters=init_iters, oversampling=oversampling, chunk=chunk, seed=42)
    np.testing.assert_array_equal(r["labels"], sq_dists(X, r["final"]).argmin(1))
    assert (r["sizes"] > 0).all()


# Passes that would not end, or not for hours: cell 0 keeps its one draw, with
# l = 0.3 below 1 (and nothing is ever drawn with l = 3e-9); rounding noise
# keeps drawing repeated rows; covering 100,000 cells takes about 1e10
# distance terms.
RUNAWAYS = {
    "cell 0": ("blobs", 3, 5, 0.1),
    "nothing drawn": ("blobs", 3, 5, 1e-9),
    "nothing drawn, 0 passes": ("blobs", 3, 0, 1e-9),
    "repeated rows": ("repeated", 4, 1, 0.5),
    "large": ("large", 50, 1, 2.0),
}

RUN_RUNAWAYS = """
import sys
import numpy as np
from korvel.x86_64_v3 import centroidfit as cf
data, results = np.load(sys.argv[1]), {}
for name, (source, k, init_iters, oversampling) in CASES.items():
    X = data[source]
    n, d = X.shape
    for threads, is_mac in ((1, False), (3, True)):
        out = [np.zeros(n, np.uint32), np.empty((k, d), np.float32), np.empty((k, d), np.float32),
               np.empty(k, np.uint32), np.empty(n, np.float32), np.empty(n, np.float32)]
        cf.centroidfit(X, *out, True, init_iters, 1, 1e-4, oversampling, 256, 42, is_mac, threads)
        results[f"{name}/{threads}"] = out[1]
np.savez(sys.argv[2], **results)
"""


def test_passes_that_would_run_away_end_with_every_cell_a_candidate(tmp_path):
    rng = np.random.default_rng(0)
    centers = np.array([[0, 0], [10, 0], [0, 10]], F32)
    data = dict(blobs=(centers[rng.integers(0, 3, 600)] + rng.normal(0, 1, (600, 2))).astype(F32),
                repeated=np.repeat(np.random.default_rng(1).normal(size=(60, 2)).astype(F32), 10, axis=0),
                large=np.random.default_rng(2).normal(size=(100_000, 30)).astype(F32))
    # The literal passes over the repeated rows run away, or end once every
    # row is covered, by the BLAS kernel's rounding (covered cells at
    # distances of either sign, or at exactly 0); the kernel's own passes end
    # either way, as checked below.
    try:
        scalable_start(data["repeated"], 4, 1, 0.5, 256, 42, covered_stop=True, max_passes=1000)
    except RuntimeError as e:
        assert "passes" in str(e)
    np.savez(tmp_path / "in.npz", **data)
    subprocess.run([sys.executable, "-c", f"CASES = {RUNAWAYS!r}\n" + RUN_RUNAWAYS, str(tmp_path / "in.npz"),
                    str(tmp_path / "out.npz")], check=True, timeout=10, env=os.environ)
    results = np.load(tmp_path / "out.npz")
    for name, (source, k, init_iters, oversampling) in RUNAWAYS.items():
        X, C = data[source], results[f"{name}/1"]
        np.testing.assert_array_equal(results[f"{name}/3"], C, err_msg=name)
        if oversampling == 1e-9:
            np.testing.assert_array_equal(C, completed_start(X, k, 42), err_msg=name)
        rows = {tuple(x) for x in X}
        assert all(tuple(c) in rows for c in C) and len(np.unique(C, axis=0)) == k, name


def test_a_short_candidate_set_of_few_distinct_rows_is_refused():
    # Two distinct rows: the passes cover both, then find every cell at
    # distance 0 with fewer than 3 candidates.
    X = np.repeat(np.array([[0, 0], [1, 1]], F32), 50, axis=0)
    with deadline(60), pytest.raises(ValueError, match=r"^num_clusters \(3\) is greater than the number of cells "
                                                       r"with distinct principal component loadings; decrease"):
        fit(X, 3, barbar=True, init_iters=3, oversampling=0.5, chunk=16)


def test_scalable_start_with_one_cluster_and_few_passes(rng):
    X = blobs(rng, 300, 4, 3)
    for init_iters in (0, 1, 2):
        r = fit(X, 1, barbar=True, iters=1, init_iters=init_iters, chunk=64)
        assert tuple(r["C"][0]) in {tuple(x) for x in X}
        np.testing.assert_array_equal(r["sizes"], [300])


# ---- argument checks ---------------------------------------------------------------------


def arguments(**change):
    n, d, k = 20, 3, 4
    X = np.arange(n * d, dtype=F32).reshape(n, d) % 7
    a = dict(X=X, cluster_labels=np.zeros(n, np.uint32), centroids=np.empty((k, d), F32),
             centroids_new=np.empty((k, d), F32), num_cells_per_cluster=np.empty(k, np.uint32),
             min_distances=np.empty(n, F32), cell_norms=np.empty(n, F32), centroidfit_barbar=False,
             num_init_iterations=3, num_centroidfit_iterations=3, tolerance=1e-4, oversampling_factor=2.0,
             chunk_size=8, seed=1, is_mac=False, num_threads=1)
    a.update(change)
    return a


def bad(value, row, col):
    X = arguments()["X"].copy()
    X[row, col] = value
    return X


@pytest.mark.parametrize("change, error, message", [
    (dict(chunk_size=0), ValueError, "chunk_size must be at least 1"),
    (dict(centroids=np.empty((21, 3), F32), centroids_new=np.empty((21, 3), F32),
          num_cells_per_cluster=np.empty(21, np.uint32)), ValueError, "num_clusters (21) is greater than num_cells (20)"),
    (dict(centroidfit_barbar=True, oversampling_factor=0.0), ValueError, "oversampling_factor must be above 0"),
    (dict(centroidfit_barbar=True, oversampling_factor=float("nan")), ValueError, "oversampling_factor must be above 0"),
    (dict(centroidfit_barbar=True, oversampling_factor=-1.0), ValueError, "oversampling_factor must be above 0"),
    (dict(X=bad(np.nan, 5, 1)), ValueError, "X holds a non-finite value (NaN or infinity) in row 5"),
    (dict(X=bad(-np.inf, 19, 2), is_mac=True, num_threads=3), ValueError,
     "X holds a non-finite value (NaN or infinity) in row 19"),
    (dict(X=None), ValueError, "X must be an array, not None"),
    (dict(cell_norms=None), ValueError, "cell_norms must be an array, not None"),
    (dict(cluster_labels=np.zeros(19, np.uint32)), ValueError, "cluster_labels has 19 elements, but 20 are needed"),
    (dict(min_distances=np.zeros(5, F32)), ValueError, "min_distances has 5 elements, but 20 are needed"),
    (dict(cell_norms=np.zeros(5, F32)), ValueError, "cell_norms has 5 elements, but 20 are needed"),
    (dict(num_cells_per_cluster=np.zeros(3, np.uint32)), ValueError,
     "num_cells_per_cluster has 3 elements, but 4 are needed"),
    (dict(centroids_new=np.empty((4, 2), F32)), ValueError, "centroids_new has shape (4, 2), but centroids has (4, 3)"),
    (dict(X=np.zeros((20, 2), F32)), ValueError, "got differing extents in dimension 0 (got 2 and 3)"),
    (dict(X=np.zeros((20, 0), F32), centroids=np.empty((4, 0), F32), centroids_new=np.empty((4, 0), F32)),
     ValueError, "X and centroids must have at least one column"),
    (dict(X=np.zeros((0, 3), F32), centroids=np.empty((0, 3), F32), centroids_new=np.empty((0, 3), F32)),
     ValueError, NULL_ARRAY),
    (dict(centroidfit_barbar=True, centroids=np.empty((0, 3), F32), centroids_new=np.empty((0, 3), F32)),
     ValueError, "num_clusters must be at least 1 with the scalable k-means++ start"),
    (dict(X=np.zeros((20, 3), np.float64)), ValueError,
     "Buffer dtype mismatch, expected 'const float' but got 'double'"),
    (dict(cluster_labels=np.zeros(20, np.int32)), ValueError,
     "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
    (dict(min_distances=readonly(np.zeros(20, F32))), ValueError, "buffer source array is read-only"),
    (dict(centroids=np.empty((3, 4), F32).T), ValueError, "ndarray is not C-contiguous"),
    (dict(chunk_size=-1), OverflowError, "can't convert negative value to unsigned int"),
    (dict(seed=2**64), OverflowError, "int too big to convert"),
])
def test_argument_errors(change, error, message):
    with pytest.raises(error) as info:
        cf.centroidfit(**arguments(**change))
    assert str(info.value) == message


def test_read_only_X_and_wrong_argument_count():
    a = arguments(X=readonly(arguments()["X"]))
    assert cf.centroidfit(**a) >= 1
    with pytest.raises(TypeError, match=r"^centroidfit\(\) takes exactly 16 positional arguments \(15 given\)$"):
        cf.centroidfit(*list(a.values())[:15])


def test_no_clusters_with_the_random_start_fails_after_the_row_norms():
    a = arguments(centroids=np.empty((0, 3), F32), centroids_new=np.empty((0, 3), F32),
                  num_cells_per_cluster=np.empty(0, np.uint32), cell_norms=np.full(20, -1, F32))
    with pytest.raises(ValueError, match=NULL_ARRAY):
        cf.centroidfit(**a)
    np.testing.assert_array_equal(a["cell_norms"], f32_row_norms(a["X"]))


@pytest.mark.parametrize("threads, is_mac", [(1, False), (4, True)])
def test_a_label_that_no_distance_replaces_is_checked(threads, is_mac):
    # Two opposite cells, |x|^2 = 0.4 FLT_MAX each: the cell opposite the one
    # centroid has the partial distance 3 |x|^2, which overflows, and keeps
    # the caller's label.
    X = np.full((2, 4), np.sqrt(0.1 * np.finfo(F32).max), F32)
    X[1] *= -1
    labels = np.full(2, 77, np.uint32)
    with pytest.raises(ValueError, match=r"cluster_labels holds 77, outside \[0, 1\)"):
        fit(X, 1, labels=labels, chunk=8, threads=threads, is_mac=is_mac)


@pytest.mark.parametrize("barbar", [False, True], ids=["random", "barbar"])
@pytest.mark.parametrize("threads, is_mac", [(1, False), (3, True)])
@pytest.mark.parametrize("scale, offset", [(1e19, 0.0), (1e13, 1e19)], ids=["spread", "offset"])
def test_squared_norms_beyond_float32_are_refused(barbar, threads, is_mac, scale, offset):
    # The random start used to return with every cell in cluster 0; data far
    # from the origin passed the scalable start's own check the same way.
    X = (np.random.default_rng(2).normal(size=(600, 2)) * scale + offset).astype(F32)
    with pytest.raises(ValueError, match="^the squared distances between cells exceed the float32 range; scale X "
                                         "down$"):
        fit(X, 3, barbar=barbar, threads=threads, is_mac=is_mac)


@pytest.mark.parametrize("barbar", [False, True], ids=["random", "barbar"])
def test_large_values_within_float32_still_cluster(barbar):
    X = blobs(np.random.default_rng(3), 600, 3, 2) * F32(1e15)
    r = fit(X, 3, barbar=barbar, iters=20)
    np.testing.assert_array_equal(r["labels"], sq_dists(X, r["final"]).argmin(1))
    assert len(np.unique(r["labels"])) == 3


@no_asan
def test_scratch_beyond_memory_is_a_memory_error():
    X = np.ones((4096, 1024), F32)
    with pytest.raises(MemoryError):
        fit(X, 4096, chunk=1, iters=1)


@pytest.mark.parametrize("threads, is_mac", [(1, False), (4, True)], ids=["serial", "parallel"])
def test_interrupt_stops_the_iterations(threads, is_mac):
    setup = """
        from korvel.x86_64_v3 import centroidfit as cf
        rng = np.random.default_rng(0)
        X = rng.normal(size=(4000, 8)).astype(np.float32)
        k = 50
        args = [np.zeros(4000, np.uint32), np.empty((k, 8), np.float32), np.empty((k, 8), np.float32),
                np.empty(k, np.uint32), np.empty(4000, np.float32), np.empty(4000, np.float32)]
    """
    # A negative tolerance and no iteration limit: only an interrupt ends it.
    assert_interrupt_reaches(setup, f"cf.centroidfit(X, *args, False, 0, 0, -1.0, 1.0, 64, 1, {is_mac}, {threads})",
                             "korvel.x86_64_v3.centroidfit.centroidfit", tries=3, interval=0.2, repeats=1)


# Ctrl-C from another process (a serial call holds the interpreter lock
# throughout) about 0.6 s into a scalable start of about 16,000 candidates
# per pass, whose first pass alone takes seconds even on a team. The killer
# prints when it sent the signal (the monotonic clock is the machine's), and
# the next call after the interrupt must run as the one before it.
INTERRUPT_THE_START = """
import os, signal, subprocess, sys, time, traceback
import numpy as np
from korvel.x86_64_v3 import centroidfit as cf

signal.signal(signal.SIGINT, signal.default_int_handler)  # may be ignored in a background job
KILLER = ("import os, signal, sys, time; time.sleep(0.5); t = time.monotonic(); "
          "os.kill(int(sys.argv[1]), signal.SIGINT); print(t)")

def start(X, k, oversampling):
    n, d = X.shape
    out = [np.zeros(n, np.uint32), np.empty((k, d), np.float32), np.empty((k, d), np.float32),
           np.empty(k, np.uint32), np.empty(n, np.float32), np.empty(n, np.float32)]
    cf.centroidfit(X, *out, True, 5, 1, 1e-4, oversampling, 256, 0, {is_mac}, {threads})
    return out[1]

small = np.random.default_rng(1).normal(size=(2000, 8)).astype(np.float32)
before = start(small, 20, 2.0)
X = np.random.default_rng(0).normal(size=(100_000, 50)).astype(np.float32)
killer = subprocess.Popen([sys.executable, "-c", KILLER, str(os.getpid())], stdout=subprocess.PIPE, text=True)
try:
    start(X, 2000, 8.0)
except KeyboardInterrupt as exc:
    answered = time.monotonic()
    names = [f.f_code.co_name for f, _ in traceback.walk_tb(exc.__traceback__)]
else:
    raise AssertionError("the call ended before the signal")
print(answered - float(killer.communicate()[0]))
print(" ".join(names))
assert start(small, 20, 2.0).tobytes() == before.tobytes()
"""


@pytest.mark.parametrize("threads, is_mac", [(1, False), (2, False), (8, False), (1, True)])
def test_ctrl_c_during_the_scalable_start_reaches_the_caller_at_once(threads, is_mac):
    # Serial: the start polls within its passes. On a team: the team records
    # the interrupt, the start re-raises it with its traceback entry and the
    # team records it again, and it stays KeyboardInterrupt.
    proc = run_python(INTERRUPT_THE_START.format(threads=threads, is_mac=is_mac), attach=False, timeout=120)
    latency, names = proc.stdout.split("\n")[:2]
    entry = "centroidfit_barbar_init" if threads == 1 and not is_mac else "centroidfit_barbar_init_parallel"
    assert "korvel.x86_64_v3.centroidfit." + entry in names.split()
    assert float(latency) < 1.0
