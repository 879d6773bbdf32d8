"""harmonize: row normalisation, label transfer by neighbour votes, and the two
forms of harmony against a float64 NumPy model of the integration."""
import contextlib
import io
import re
import sys
import textwrap

import numpy as np
import pytest

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # then the BLAS keeps its own thread count, the same for every call
    threadpool_limits = None

from conftest import CAPSULES, NULL_ARRAY, assert_interrupt_reaches, load, readonly, run_python
from test_corekit_native import Pcg32, lemire

hm = load("korvel.x86_64_v3.harmonize")
f32 = np.float32


def bits(a):
    return np.asarray(a, np.float32).view(np.uint32)


# ---- module load -------------------------------------------------------------------


@pytest.mark.parametrize("change, expected", [
    ("import korvel.x86_64_v3.corekit as ck; t = ck.__native_table__; del t['__variant_3bin_count_nogil'], "
     "t['bin_count_nogil[const unsigned long long[::1]]']",
     "ImportError: korvel.x86_64_v3.corekit does not export expected C function __variant_3bin_count_nogil"),
    ("import korvel.x86_64_v3.corekit as ck; ck.__native_table__['randint'] = make_capsule(0x1000, 'int (void)')",
     "TypeError: C function korvel.x86_64_v3.corekit.randint has wrong signature "
     "(expected uint32_t (uint32_t const , uint64_t *), got int (void))"),
    ("import korvel.x86_64_v3.corekit, scipy.linalg.cython_blas as cb; del cb.__pyx_capi__['sgemv']",
     "ImportError: scipy.linalg.cython_blas does not export expected C function sgemv"),
    ("import builtins; del builtins.print", "NameError: name 'print' is not defined"),
])
def test_import_fails_on_missing_services(change, expected):
    proc = run_python(CAPSULES + textwrap.dedent(f"""
        import sys, warnings
        warnings.simplefilter("ignore")
        {change}
        try:
            import korvel.x86_64_v3.harmonize
        except Exception as e:
            sys.stderr.write(type(e).__name__ + ": " + str(e))
    """))
    assert proc.stderr.strip() == expected


# ---- row normalisation ---------------------------------------------------------------


def normalized_f32(x):
    """Rows scaled by 1 / sqrtf of their float32 sum of rounded squares, added left to right."""
    x = np.asarray(x, f32)
    total = np.zeros(len(x), f32)
    for j in range(x.shape[1]):
        total = (total + x[:, j] * x[:, j]).astype(f32)
    with np.errstate(divide="ignore", invalid="ignore"):
        return (f32(1) / np.sqrt(total))[:, None] * x


@pytest.mark.parametrize("threads, is_mac", [(0, False), (1, False), (1, True), (3, False), (0, True), (64, False)])
def test_normalize_rows_matches_float32_reference(rng, threads, is_mac):
    x = rng.normal(size=(301, 37)).astype(f32)
    x[5] = 0
    out = np.full_like(x, 7)
    hm.normalize_rows(readonly(x), out, threads, is_mac)
    assert np.array_equal(bits(out), bits(normalized_f32(x)))
    assert np.isnan(out[5]).all()
    np.testing.assert_allclose(np.linalg.norm(np.delete(out, 5, 0), axis=1), 1, rtol=1e-6)


def test_normalize_rows_example_in_place_and_empty():
    a = np.array([[3, 4], [1, 0]], f32)
    hm.normalize_rows(a, a, 2, False)
    assert np.array_equal(a, np.array([[0.6, 0.8], [1, 0]], f32))
    out = np.full((3, 2), 5, f32)
    hm.normalize_rows(np.empty((0, 2), f32), out, 4, True)
    assert (out == 5).all()


@pytest.mark.parametrize("args, error, text", [
    ((np.ones((2, 2)), np.ones((2, 2), f32), 1, False), ValueError, "expected 'const float' but got 'double'"),
    ((np.ones((2, 2), f32), readonly(np.ones((2, 2), f32)), 1, False), ValueError, "read-only"),
    ((np.ones((2, 2), f32), np.ones((1, 2), f32), 1, False), ValueError, "out has shape (1, 2), but (2, 2)"),
    ((np.ones((2, 2), f32), np.ones((2, 3), f32), 1, False), ValueError, "out has shape (2, 3)"),
    ((np.ones((2, 2), f32), None, 1, False), ValueError, "out must be an array"),
    ((np.ones(4, f32), np.ones(4, f32), 1, False), ValueError, "wrong number of dimensions (expected 2, got 1)"),
    ((np.ones((2, 2), f32), np.ones((2, 2), f32), -1, False), OverflowError, "can't convert negative value"),
    ((np.ones((2, 2), f32), np.ones((2, 2), f32), 1), TypeError,
     "normalize_rows() takes exactly 4 positional arguments (3 given)"),
])
def test_normalize_rows_errors(args, error, text):
    with pytest.raises(error, match=re.escape(text)):
        hm.normalize_rows(*args)


# ---- label transfer ----------------------------------------------------------------------


def vote_reference(neighbors, types, num_types):
    counts = np.stack([np.bincount(types[row], minlength=num_types) for row in neighbors])
    best = counts.argmax(1)
    rest = counts.copy()
    rest[np.arange(len(rest)), best] = -1
    second = rest.argmax(1)
    inv = f32(1) / f32(neighbors.shape[1])
    take = np.arange(len(counts))
    return best, counts[take, best].astype(f32) * inv, second, counts[take, second].astype(f32) * inv


def transfer(neighbors, types, num_types, threads, runner_up=True):
    n = len(neighbors)
    out = [np.full(n, 99, np.uint32), np.full(n, -1, f32)]
    out += [np.full(n, 99, np.uint32), np.full(n, -1, f32)] if runner_up else [np.empty(0, np.uint32), np.full(3, -1, f32)]
    hm.label_transfer(neighbors, types, num_types, *out, threads)
    return out


def test_label_transfer_matches_bincount_for_every_thread_count(rng):
    types = rng.integers(0, 12, 5000).astype(np.uint32)
    neighbors = rng.integers(0, 5000, (20000, 15)).astype(np.uint32)
    expected = vote_reference(neighbors, types, 12)
    serial = transfer(readonly(neighbors), readonly(types), 12, 1)
    for got, want in zip(serial, expected):
        assert np.array_equal(got, want)
    for threads in (0, 2, 7, 64):
        assert all(np.array_equal(a, b) for a, b in zip(transfer(neighbors, types, 12, threads), serial))


@pytest.mark.parametrize("votes, best, second", [
    ([0, 1, 3, 0, 0, 3, 1], 2, 5),   # tie: the lower code wins, the other is runner-up
    ([2, 5, 5], 1, 2),
    ([0, 0, 0, 9], 3, 0),            # unanimous: runner-up is type 0 with no votes
    ([9, 0, 0], 0, 1),
])
def test_label_transfer_ties_and_unanimity(votes, best, second):
    types = np.repeat(np.arange(len(votes)), votes).astype(np.uint32)
    neighbors = np.arange(len(types), dtype=np.uint32)[None, :].repeat(3, 0)
    got = transfer(neighbors, types, len(votes), 2)
    n = sum(votes)
    assert list(got[0]) == [best] * 3 and list(got[2]) == [second] * 3
    np.testing.assert_array_equal(got[1], f32(votes[best]) * (f32(1) / f32(n)))
    np.testing.assert_array_equal(got[3], f32(votes[second]) * (f32(1) / f32(n)))


def test_label_transfer_without_runner_up_and_without_neighbors():
    types = np.array([0, 1, 1], np.uint32)
    out = transfer(np.array([[0, 1, 2]], np.uint32), types, 2, 1, runner_up=False)
    assert out[0][0] == 1 and out[1][0] == f32(2) * (f32(1) / f32(3))
    assert out[2].size == 0 and (out[3] == -1).all()
    none = transfer(np.empty((4, 0), np.uint32), types, 3, 2)
    assert (none[0] == 0).all() and (none[2] == 1).all()
    assert np.isnan(none[1]).all() and np.isnan(none[3]).all()


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("neighbors, types, num_types, text", [
    ([[0, 1], [2, 3]], [0, 1, 0, 1], 1, "num_cell_types is 1, but at least 2 cell types are needed"),
    ([[0, 1], [2, 3]], [0, 1, 0, 1], 0, "num_cell_types is 0"),
    ([[0, 1], [2, 3]], [0, 1, 5, 1], 3, "original_cell_type_column holds 5, outside [0, 3)"),
    ([[0, 1], [2, 4]], [0, 1, 0, 1], 2, "neighbors holds 4, outside [0, 4)"),
])
def test_label_transfer_refuses_values_outside_their_range(neighbors, types, num_types, text, threads):
    neighbors = np.array(neighbors, np.uint32).repeat(50, 0)
    types = np.array(types, np.uint32)
    keep = types.copy()
    with pytest.raises(ValueError, match=re.escape(text)) as info:
        transfer(neighbors, types, num_types, threads)
    assert np.array_equal(types, keep)
    assert "korvel.x86_64_v3.harmonize.label_transfer" in [t.name for t in info.traceback]


@pytest.mark.parametrize("threads", [1, 4])
def test_label_transfer_bad_neighbor_leaves_earlier_cells_written(rng, threads):
    """The refusal comes as the offending cell is voted on: serially the
    cells before it hold their results and the rest are untouched; a team
    leaves every cell either voted or untouched."""
    types = rng.integers(0, 4, 30).astype(np.uint32)
    neighbors = rng.integers(0, 30, (40, 5)).astype(np.uint32)
    expected = vote_reference(neighbors, types, 4)
    neighbors[25, 2] = 30
    out = [np.full(40, 99, np.uint32), np.full(40, -1, f32), np.full(40, 99, np.uint32), np.full(40, -1, f32)]
    with pytest.raises(ValueError, match=re.escape("neighbors holds 30, outside [0, 30)")):
        hm.label_transfer(neighbors, types, 4, *out, threads)
    voted = out[0] != 99
    assert not voted[25]
    if threads == 1:
        assert voted.tolist() == [True] * 25 + [False] * 15
    for got, want, fill in zip(out, expected, (99, -1, 99, -1)):
        assert np.array_equal(got[voted], want[voted]) and (got[~voted] == fill).all()


@pytest.mark.parametrize("short", [0, 1, 2, 3])
def test_label_transfer_refuses_short_outputs(short):
    out = [np.zeros(5, np.uint32), np.zeros(5, f32), np.zeros(5, np.uint32), np.zeros(5, f32)]
    out[short] = out[short][:4]
    with pytest.raises(ValueError, match="has 4 elements, but 5 are needed"):
        hm.label_transfer(np.zeros((5, 2), np.uint32), np.zeros(1, np.uint32), 2, *out, 1)


# ---- harmony: a float64 model -------------------------------------------------------------------


def unit(m):
    return m / np.linalg.norm(m, axis=1, keepdims=True)


def cell_order(n, seed):
    gen, order = Pcg32(seed), np.zeros(n, np.int64)
    for j in range(n):
        r = lemire(j + 1, gen)
        order[j] = order[r]
        order[r] = j
    return order


class Model:
    """harmony in float64: soft k-means with the diversity penalty, blocks of
    the shuffled cells updated in chunks that each see E and O without their
    own cells, and a ridge regression per cluster solved by np.linalg.solve."""

    def __init__(self, PCs, Z, Y, labels, B, *, theta, tau, alpha, sigma, block_proportion, chunk, seed):
        self.PCs, self.Z = PCs.astype(float), Z.astype(float)
        self.labels, self.B, self.alpha, self.sigma, self.chunk = labels.astype(int), B, alpha, sigma, chunk
        N, K = len(Z), len(Y)
        self.onehot = np.eye(B)[self.labels]
        self.Nb = self.onehot.sum(0)
        self.Pr = self.Nb / N
        self.theta = theta * (1 - np.exp(-self.Nb / (K * tau)) ** 2) if tau else np.full(B, float(theta))
        R = np.exp(2 / sigma * (self.Z @ Y.astype(float).T - 1))
        self.R = R / R.sum(1, keepdims=True)
        self.E, self.O = np.outer(self.Pr, self.R.sum(0)), self.onehot.T @ self.R
        self.Y = unit(Y.astype(float))
        self.order = cell_order(N, seed)
        self.block = min(int(np.ceil(f32(N) * f32(block_proportion))), N)

    def metrics(self):
        R, E, O = self.R, self.E, self.O
        kmeans = 2 * (R * (1 - self.Z @ self.Y.T)).sum()
        entropy = self.sigma * (R * np.log(R)).sum()
        diversity = self.sigma * (self.theta[:, None] * O * np.log((E + O + 1) / (E + 1))).sum()
        return kmeans + entropy + diversity, kmeans, entropy, diversity

    def clustering_iteration(self):
        self.Y = unit(self.R.T @ self.Z)
        for start in range(0, len(self.order), self.block):
            block = self.order[start:start + self.block]
            dE, dO = 0, 0
            for c0 in range(0, len(block), self.chunk):
                idx = block[c0:c0 + self.chunk]
                old = self.R[idx]
                old_O = self.onehot[idx].T @ old
                e = self.E - np.outer(self.Pr, old.sum(0))
                o = self.O - old_O
                ratio = ((e + 1) / (e + o + 1)) ** self.theta[:, None]
                new = np.exp(2 / self.sigma * (self.Z[idx] @ self.Y.T - 1)) * ratio[self.labels[idx]]
                new /= new.sum(1, keepdims=True)
                self.R[idx] = new
                dE = dE + np.outer(self.Pr, new.sum(0) - old.sum(0))
                dO = dO + self.onehot[idx].T @ new - old_O
            self.E, self.O = self.E + dE, self.O + dO

    def correct(self):
        Z = self.PCs.copy()
        for k in range(self.R.shape[1]):
            inc = (self.O[:, k] >= self.Nb * f32(1e-5)) & (self.Nb > 0)
            cells = inc[self.labels]
            X = np.hstack([self.onehot[cells][:, inc], np.ones((cells.sum(), 1))])
            w = self.R[cells, k][:, None]
            A = X.T @ (w * X) + np.diag(np.r_[self.alpha * self.E[inc, k], 0])
            coef = np.linalg.solve(A, X.T @ (w * self.PCs[cells]))
            offsets = np.zeros((self.B, Z.shape[1]))
            offsets[inc] = coef[:-1]
            Z -= self.R[:, [k]] * offsets[self.labels]
        self.Z = Z

    def run(self, iterations, clustering_iterations):
        for it in range(iterations):
            if it:
                self.Z = unit(self.Z)
            for _ in range(clustering_iterations):
                self.clustering_iteration()
            self.last_metrics = self.metrics()
            self.correct()
        return self


def make_data(rng, N=2000, d=16, B=3, types=6, K=10, batch_of_type=None):
    """Cells of a few types, each batch shifted; Z the unit rows, Y random cells."""
    centers = rng.normal(size=(types, d)) * 2.5
    t = rng.integers(0, types, N)
    labels = rng.integers(0, B, N) if batch_of_type is None else np.asarray(batch_of_type)[t]
    PCs = (centers[t] + rng.normal(size=(B, d))[labels] + rng.normal(size=(N, d))).astype(f32)
    Z = normalized_f32(PCs)
    Y = Z[rng.choice(N, K, replace=False)].copy()
    return PCs, Z, Y, labels.astype(np.uint32)


SETTINGS = dict(max_clustering_iterations=3, block_proportion=0.05, tolerance=-1e30, early_stopping=False,
                clustering_tolerance=1e-5, theta=2.0, tau=0.0, alpha=0.2, sigma=0.1, chunk_size=64, seed=7,
                verbose=False)


def run(fn, PCs, Z0, Y0, labels, B, threads=None, **kw):
    """Runs harmony (threads given) or harmony_original on copies; returns Z, Y, R."""
    s = {**SETTINGS, **kw}
    Z, Y = Z0.copy(), Y0.copy()
    R = np.full((len(Z), len(Y)), -1, f32)
    args = [PCs, Z, Y, R, labels, B, s.pop("max_iterations", 1), *s.values()]
    fn(*args, *([] if threads is None else [threads]))
    return Z, Y, R


def model_of(PCs, Z0, Y0, labels, B, iterations, chunk=None, **kw):
    s = {**SETTINGS, **kw}
    m = Model(PCs, Z0, Y0, labels, B, theta=s["theta"], tau=s["tau"], alpha=s["alpha"], sigma=s["sigma"],
              block_proportion=s["block_proportion"], chunk=chunk or s["chunk_size"], seed=s["seed"])
    return m.run(iterations, s["max_clustering_iterations"])


def assert_close(got, model):
    Z, Y, R = got
    np.testing.assert_allclose(R, model.R, rtol=1e-3, atol=2e-6)
    np.testing.assert_allclose(Y, model.Y, rtol=1e-3, atol=2e-6)
    np.testing.assert_allclose(Z, model.Z, rtol=1e-3, atol=1e-4)


@pytest.fixture(scope="module")
def data():
    return make_data(np.random.default_rng(2024))


@pytest.mark.parametrize("iterations", [1, 2])
@pytest.mark.parametrize("kw", [{}, {"tau": 5.0, "chunk_size": 37}, {"block_proportion": 1.0, "theta": 0.5}],
                         ids=["plain", "tau-short-chunks", "one-block"])
def test_harmony_matches_the_model(data, iterations, kw):
    got = run(hm.harmony, *data, 3, threads=4, max_iterations=iterations, **kw)
    assert_close(got, model_of(*data, 3, iterations, **kw))


def test_harmony_excludes_a_batch_from_clusters_without_its_cells():
    # Batch 2 holds cells of the first two types only: the clusters of the
    # others have (almost) none of its cells and leave them uncorrected.
    rng = np.random.default_rng(5)
    PCs, Z0, Y0, labels = make_data(rng, N=1500, types=4, K=4, batch_of_type=[2, 2, 0, 1])
    labels[rng.random(1500) < 0.3] = 0
    labels = labels.astype(np.uint32)
    Y0 = normalized_f32(np.stack([PCs[labels == b].mean(0) for b in (2, 0, 1)] + [PCs[:5].mean(0)]))
    model = model_of(PCs, Z0, Y0, labels, 3, 1, sigma=0.05)
    assert (model.O < model.Nb[:, None] * 1e-5).any()
    assert_close(run(hm.harmony, PCs, Z0, Y0, labels, 3, threads=3, sigma=0.05), model)


def test_harmony_objective_in_the_progress_line(data, capsys):
    run(hm.harmony, *data, 3, threads=2, verbose=True)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("Initialization is complete: objective = ")
    assert lines[2] == "Failed to converge after 1 iteration"
    numbers = [float(x) for x in re.findall(r"-?\d+\.\d\d", lines[1])]
    assert lines[1].startswith("Completed 1 of 1 iteration: objective = ")
    np.testing.assert_allclose(numbers, model_of(*data, 3, 1).last_metrics, rtol=1e-4, atol=0.01)


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
def test_a_nan_objective_reads_as_python_formats_it(data, form, capsys):
    # An infinity makes the objective the processor's NaN of invalid arithmetic,
    # which is negative; Python spells every NaN "nan".
    PCs, Z0, Y0, labels = data
    Z0 = Z0.copy()
    Z0[3, 0] = np.inf
    run(getattr(hm, form), PCs, Z0, Y0, labels, 3, threads=2 if form == "harmony" else None, max_iterations=2,
        early_stopping=True, verbose=True)
    out = capsys.readouterr().out
    nan = f"{float('-nan'):.2f}"
    assert out.splitlines()[:2] == [f"Initialization is complete: objective = {nan}",
                                    f"Clustering iteration 1: objective = {nan} (k-means error = {nan}, "
                                    f"entropy term = {nan}, diversity penalty = {nan})"]


def test_harmony_is_bit_identical_for_every_thread_count(data):
    with threadpool_limits(1, "blas") if threadpool_limits else contextlib.nullcontext():
        results = [run(hm.harmony, *data, 3, threads=t, max_iterations=2, chunk_size=50) for t in (1, 2, 8, 100)]
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert np.array_equal(bits(a), bits(b))


def test_harmony_seed_fixes_the_result(data):
    a, b = (run(hm.harmony, *data, 3, threads=3) for _ in range(2))
    c = run(hm.harmony, *data, 3, threads=3, seed=8)
    assert all(np.array_equal(x, y) for x, y in zip(a, b))
    assert not np.array_equal(a[2], c[2])
    np.testing.assert_allclose(a[0], c[0], atol=0.05)


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
def test_no_iterations_leave_initial_assignments(data, form, capsys):
    PCs, Z0, Y0, labels = data
    Z, Y, R = run(getattr(hm, form), *data, 3, threads=2 if form == "harmony" else None, max_iterations=0,
                  verbose=True)
    assert np.array_equal(Z, Z0)
    assert np.array_equal(bits(Y), bits(normalized_f32(Y0)))
    model = Model(PCs, Z0, Y0, labels, 3, theta=2, tau=0, alpha=0.2, sigma=0.1, block_proportion=0.05, chunk=64,
                  seed=7)
    np.testing.assert_allclose(R, model.R, rtol=1e-4, atol=1e-7)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 2 and out[1] == "Failed to converge after 0 iterations"
    init = float(out[0].rsplit(" ", 1)[1])
    np.testing.assert_allclose(init, model.metrics()[0], rtol=1e-4)


def test_one_batch_changes_nothing_but_rounding(data):
    PCs, Z0, Y0, _ = data
    one = np.zeros(len(PCs), np.uint32)
    for fn, threads in ((hm.harmony, 3), (hm.harmony_original, None)):
        Z, _, _ = run(fn, PCs, Z0, Y0, one, 1, threads=threads)
        np.testing.assert_allclose(Z, PCs, atol=2e-5)


def test_without_a_penalty_the_singular_systems_correct_nothing(data):
    # alpha = 0 leaves every cluster's ridge system singular: no cluster moves a cell.
    for fn, threads in ((hm.harmony, 3), (hm.harmony_original, None)):
        Z, _, R = run(fn, *data, 3, threads=threads, alpha=0.0)
        assert np.array_equal(Z, data[0]) and np.isfinite(R).all()


def test_intercept_never_moves_the_cells(data):
    PCs, Z0, Y0, labels = data
    shift = np.linspace(-3, 3, PCs.shape[1]).astype(f32)
    Z, _, R = run(hm.harmony, PCs, Z0, Y0, labels, 3, threads=2)
    Z2, _, R2 = run(hm.harmony, PCs + shift, Z0, Y0, labels, 3, threads=2)
    assert np.array_equal(R, R2)
    np.testing.assert_allclose(Z2 - shift, Z, atol=2e-4)


def test_an_empty_batch_is_left_out(data):
    # Batch 3 has no cells: it weighs nothing and its (empty) system is skipped.
    a = run(hm.harmony, *data, 3, threads=2, max_iterations=2)
    b = run(hm.harmony, *data, 4, threads=2, max_iterations=2)
    c = run(hm.harmony_original, *data, 4, max_iterations=2)
    assert all(np.isfinite(x).all() for x in b + c)
    for x, y in zip(a, b):
        np.testing.assert_allclose(x, y, rtol=1e-5, atol=1e-6)


# ---- the serial form ------------------------------------------------------------------------


@pytest.mark.parametrize("kw", [{"block_proportion": 0.02}, {"block_proportion": 0.2, "tau": 3.0}])
def test_harmony_original_updates_whole_blocks(data, kw):
    # Each block leaves E and O as a whole: the model with one chunk per block.
    got = run(hm.harmony_original, *data, 3, max_iterations=2, **kw)
    block = int(np.ceil(f32(2000) * f32(kw["block_proportion"])))
    assert_close(got, model_of(*data, 3, 2, chunk=block, **kw))


def test_the_two_forms_agree_when_blocks_fit_in_a_chunk(data):
    serial = run(hm.harmony_original, *data, 3, max_iterations=2, chunk_size=100)
    parallel = run(hm.harmony, *data, 3, threads=4, max_iterations=2, chunk_size=100)
    for a, b in zip(serial, parallel):
        np.testing.assert_allclose(a, b, rtol=1e-3, atol=1e-5)


# ---- loops, tests and messages ----------------------------------------------------------------------


def tiny(rng, n=40):
    PCs = rng.normal(size=(n, 3)).astype(f32)
    PCs[: n // 2] += 3
    labels = (np.arange(n) % 2).astype(np.uint32)
    Z = normalized_f32(PCs)
    return PCs, Z, Z[[0, n - 1]].copy(), labels


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
def test_messages_of_a_long_run(rng, form, capsys):
    data = tiny(rng)
    run(getattr(hm, form), *data, 2, threads=2 if form == "harmony" else None, max_iterations=1500,
        max_clustering_iterations=1, chunk_size=8, verbose=True)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1502
    assert out[1].startswith("Completed 1 of 1,500 iterations: objective = ")
    assert re.fullmatch(r"Completed 1,000 of 1,500 iterations: objective = -?\d+\.\d\d \(k-means error = -?\d+\.\d\d, "
                        r"entropy term = -?\d+\.\d\d, diversity penalty = -?\d+\.\d\d\)", out[1000])
    assert out[-1] == "Failed to converge after 1,500 iterations"


class StopAfter(io.StringIO):
    """A stdout that fails once it has seen `count` lines starting with `prefix`."""

    def __init__(self, prefix, count):
        super().__init__()
        self.prefix, self.count = prefix, count

    def write(self, text):
        super().write(text)
        if sum(line.startswith(self.prefix) for line in self.getvalue().splitlines()) >= self.count:
            raise RuntimeError("enough")
        return len(text)


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
def test_unlimited_runs_count_without_a_limit_and_print_errors_end_the_call(rng, form, monkeypatch):
    stdout = StopAfter("Completed", 3)
    monkeypatch.setattr(sys, "stdout", stdout)
    with pytest.raises(RuntimeError, match="enough") as info:
        run(getattr(hm, form), *tiny(rng), 2, threads=2 if form == "harmony" else None, max_iterations=2147483647,
            max_clustering_iterations=1, verbose=True)
    lines = stdout.getvalue().splitlines()
    assert [line.split(":")[0] for line in lines[1:]] == ["Completed 1 iteration", "Completed 2 iterations",
                                                          "Completed 3 iterations"]
    assert f"korvel.x86_64_v3.harmonize.{form}" in [t.name for t in info.traceback]


@pytest.mark.parametrize("form", ["harmony", "harmony_original"])
def test_early_stopping_window_and_convergence(data, form, capsys):
    threads = 2 if form == "harmony" else None
    run(getattr(hm, form), *data, 3, threads=threads, max_iterations=10, max_clustering_iterations=3,
        early_stopping=True, clustering_tolerance=1e9, tolerance=1e9, verbose=True)
    out = capsys.readouterr().out.splitlines()
    # Three clustering iterations always run; the huge tolerance then stops the run at once.
    assert [line.split(":")[0] for line in out] == [
        "Initialization is complete", "Clustering iteration 1", "Clustering iteration 2", "Clustering iteration 3",
        "Completed 1 of 10 iterations", "Reached convergence after 1 iteration"]
    run(getattr(hm, form), *data, 3, threads=threads, max_iterations=1, max_clustering_iterations=20,
        early_stopping=True, clustering_tolerance=1e9, verbose=True)
    out = capsys.readouterr().out.splitlines()
    assert [line.split(":")[0] for line in out[1:6]] == [f"Clustering iteration {i}" for i in range(1, 5)] + [
        "Completed 1 of 1 iteration"]


# ---- errors ------------------------------------------------------------------------------------------


def harmony_args(data, **kw):
    PCs, Z, Y, labels = data
    R = np.zeros((len(Z), len(Y)), f32)
    return {"PCs": PCs, "Z": Z.copy(), "Y": Y.copy(), "R": R, "batch_labels": labels, "num_batches": 3,
            "max_iterations": 1, **SETTINGS, "num_threads": 2, **kw}


@pytest.mark.parametrize("change, error, text", [
    ({"num_threads": 0}, ValueError, NULL_ARRAY),
    ({"num_batches": 0}, ValueError, NULL_ARRAY),
    ({"Z": np.zeros((0, 16), f32)}, ValueError, NULL_ARRAY),
    ({"Y": np.zeros((0, 16), f32)}, ValueError, NULL_ARRAY),
    ({"block_proportion": 0.0}, ValueError, NULL_ARRAY),
    ({"block_proportion": -0.5}, ValueError, "block_proportion must be positive"),
    ({"chunk_size": 0}, ValueError, "chunk_size must be at least 1"),
    ({"num_batches": 2}, ValueError, "batch_labels holds 2, outside [0, 2)"),
    ({"num_batches": 2001}, ValueError, "num_batches is 2001, more than the 2000 cells"),
    ({"R": np.zeros((2000, 9), f32)}, ValueError, "R has shape (2000, 9), but (2000, 10) is needed"),
    ({"PCs": np.zeros((1999, 16), f32)}, ValueError, "PCs has shape (1999, 16)"),
    ({"Y": np.zeros((10, 15), f32)}, ValueError, "Y has shape (10, 15)"),
    ({"batch_labels": np.zeros(10, np.uint32)}, ValueError, "batch_labels has 10 elements, but Z has 2000 rows"),
    ({"R": None}, ValueError, "R must be an array, not None"),
    ({"batch_labels": np.zeros(2000, np.int32)}, ValueError, "expected 'const unsigned int' but got 'int'"),
    ({"Z": readonly(np.zeros((2000, 16), f32))}, ValueError, "read-only"),
    ({"seed": -1}, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
])
def test_harmony_refuses_bad_arguments_before_writing(data, change, error, text):
    args = harmony_args(data, **change)
    for name in ("harmony", "harmony_original"):
        a = {k: v for k, v in args.items() if name == "harmony" or k != "num_threads"}
        if name == "harmony_original" and "num_threads" in change:
            continue
        before = {k: v.copy() for k, v in a.items() if isinstance(v, np.ndarray)}
        with pytest.raises(error, match=re.escape(text)) as info:
            getattr(hm, name)(**a)
        assert all(np.array_equal(before[k], a[k]) for k in before)
        assert f"korvel.x86_64_v3.harmonize.{name}" in [t.name for t in info.traceback]


def test_argument_counts():
    with pytest.raises(TypeError, match=re.escape("harmony() takes exactly 20 positional arguments (19 given)")):
        hm.harmony(*range(19))
    with pytest.raises(TypeError, match=re.escape("harmony_original() takes exactly 19 positional arguments (20 given)")):
        hm.harmony_original(*range(20))
    with pytest.raises(TypeError, match=re.escape("label_transfer() takes exactly 8 positional arguments (1 given)")):
        hm.label_transfer(1)


def test_harmony_refuses_batch_counts_that_miss_cells():
    # A counting entry that fails quietly (it only reports on the console)
    # leaves counts that do not add up: the run must not go on with them.
    proc = run_python(CAPSULES + textwrap.dedent("""
        import ctypes, warnings
        import numpy as np
        warnings.simplefilter("ignore")
        import korvel.x86_64_v3.corekit as ck

        class View(ctypes.Structure):
            _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_int64), ("owner", ctypes.c_void_p),
                        ("shape", ctypes.c_int64 * 2), ("strides", ctypes.c_int64 * 2)]

        @ctypes.CFUNCTYPE(None, View, View, ctypes.c_uint32)
        def fails_quietly(values, counts, num_threads):
            ctypes.memset(counts.data, 0, 4 * counts.size)

        table = ck.__native_table__
        label = "void (native_view, native_view, uint32_t)"
        address = ctypes.cast(fails_quietly, ctypes.c_void_p).value
        for key in ("__variant_1bin_count_nogil", "bin_count_nogil[const unsigned int[::1]]"):
            table[key] = make_capsule(address, label)
        import korvel.x86_64_v3.harmonize as hm
        rng = np.random.default_rng(0)
        Z = rng.random((50, 3), dtype=np.float32)
        Z0 = Z.copy()
        try:
            hm.harmony(Z, Z, Z[:4].copy(), np.zeros((50, 4), np.float32), np.zeros(50, np.uint32), 1, 1, 1, 0.5,
                       1e-4, False, 1e-5, 2.0, 0.0, 0.2, 0.1, 8, 0, False, 2)
        except MemoryError:
            print("MemoryError")
    """))
    assert proc.stdout.strip() == "MemoryError"


def test_keyboard_interrupt_stops_harmony():
    assert_interrupt_reaches(
        """
        import korvel.x86_64_v3.harmonize as hm
        rng = np.random.default_rng(0)
        PCs = rng.normal(size=(20000, 20)).astype(np.float32)
        Z = PCs / np.linalg.norm(PCs, axis=1, keepdims=True)
        Y = Z[:20].copy()
        R = np.empty((20000, 20), np.float32)
        labels = (np.arange(20000) % 3).astype(np.uint32)
        """,
        "hm.harmony(PCs, Z.copy(), Y.copy(), R, labels, 3, 1000, 5, 0.05, -1e30, False, 1e-5, 2.0, 0.0, 0.2, 0.1, "
        "256, 0, False, 2)",
        "korvel.x86_64_v3.harmonize.harmony", repeats=1)
