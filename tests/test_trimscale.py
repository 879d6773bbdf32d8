"""calc_trimscale: trimmed-mean-of-log-ratio factors scaled to a geometric
mean of 1 and multiplied by the library sizes."""
import numpy as np
import pytest
from scipy.stats import rankdata

from conftest import THREAD_COUNTS, load

ts = load("korvel.x86_64_v2.trimscale")
calc = ts.calc_trimscale
f32 = np.float32

X_TYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64]
L_TYPES = [np.int64, np.uint64, np.float32, np.float64]


def run(X, lib, *, lr=0.3, st=0.05, cutoff=-1e10, ref=0, threads=1):
    out = np.full(X.shape[0], -7.0, np.float32)
    calc(X, lr, st, cutoff, ref, out, lib, threads)
    return out


def reference_factors(X, lib, ref, lr_trim, s_trim, cutoff):
    """Unscaled factors, float32 throughout, ranks from SciPy."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return _reference_factors(X, lib, ref, lr_trim, s_trim, cutoff)


def _reference_factors(X, lib, ref, lr_trim, s_trim, cutoff):
    Xf = X.astype(np.float64).astype(f32) if X.dtype == np.float64 else X.astype(f32)
    L = lib.astype(f32)
    ref_f = Xf[ref]
    inv_ref = f32(1) / L[ref]
    lnr = np.log2(ref_f * inv_ref)
    factors = []
    for s in range(X.shape[0]):
        inv = f32(1) / L[s]
        irl = L[ref] / L[s]
        keep = (X[ref] != 0) & (X[s] != 0)
        if X.dtype.kind == "f":
            keep &= ~np.isnan(X[ref]) & ~np.isnan(X[s])
        c, r = Xf[s][keep], ref_f[keep]
        logR = np.log2((c / r) * irl)
        absE = (np.log2(c * inv) + lnr[keep]) * f32(0.5)
        sel = f32(cutoff) < absE
        logR, absE, c, r = logR[sel], absE[sel], c[sel], r[sel]
        n = logR.size
        if not np.any(np.abs(logR) >= f32(1e-6)):
            factors.append(f32(1))
            continue
        tl, tsum = int(f32(n) * f32(lr_trim)), int(f32(n) * f32(s_trim))
        rl, ra = rankdata(logR), rankdata(absE)
        used = (rl >= tl + 1) & (rl <= n - tl) & (ra >= tsum + 1) & (ra <= n - tsum)
        var = (f32(1) / r[used] + f32(1) / c[used]) - (inv + inv_ref)
        acc = f32(0)
        tw = f32(0)
        for lr_, v in zip(logR[used], var):
            tw = f32(tw + f32(1) / v)
            acc = f32(acc + lr_ / v)
        factors.append(f32(1) if tw == 0 or np.isnan(tw) else np.exp2(acc / tw))
    return np.array(factors, f32)


def finish(factors, lib):
    total = f32(0)
    for v in factors:
        total = f32(total + np.log(v))
    scale = np.exp((f32(-1) / f32(len(factors))) * total)
    return lib.astype(f32) * (scale * factors)


def nb_counts(rng, samples, genes, dtype=np.int32):
    mu = rng.gamma(0.6, 20.0, genes)
    size_factor = rng.uniform(0.5, 2.0, samples)
    X = rng.negative_binomial(2, 2 / (2 + mu[None, :] * size_factor[:, None]))
    return X.astype(dtype)


def test_worked_example():
    X = np.array([[10, 20, 30, 0, 5, 7, 9, 11], [12, 18, 33, 4, 0, 8, 10, 13]], np.int32)
    lib = np.array([100, 110], np.int64)
    out = run(X, lib, lr=0.3, st=0.05, cutoff=-1e10)
    factor = (out[1] / f32(110)) / (out[0] / f32(100))
    assert factor == pytest.approx(1.0181, abs=2e-4)
    expected = finish(reference_factors(X, lib, 0, 0.3, 0.05, -1e10), lib)
    np.testing.assert_allclose(out, expected, rtol=2e-6)
    assert out[0] * out[1] == pytest.approx(100 * 110, rel=1e-5)


@pytest.mark.parametrize("x_type", X_TYPES)
@pytest.mark.parametrize("l_type", L_TYPES)
def test_all_variants_agree_on_integer_data(x_type, l_type):
    rng = np.random.default_rng(7)
    X = nb_counts(rng, 12, 400)
    lib = X.sum(1).astype(np.int64)
    want = run(X, lib)
    got = run(X.astype(x_type), lib.astype(l_type))
    np.testing.assert_array_equal(got, want)


def test_thread_counts_are_bit_identical(rng):
    X = nb_counts(rng, 37, 3000)
    lib = X.sum(1).astype(np.float64)
    base = run(X, lib, threads=1)
    for nt in THREAD_COUNTS + (36, 37, 38, 4_000_000_000):
        np.testing.assert_array_equal(run(X, lib, threads=nt), base, err_msg=f"num_threads={nt}")


@pytest.mark.parametrize("dtype", [np.int64, np.float32, np.float64])
def test_against_numpy_reference(rng, dtype):
    X = nb_counts(rng, 20, 2000, dtype)
    lib = X.astype(np.float64).sum(1)
    for ref, lr, st, cutoff in [(0, 0.3, 0.05, -1e10), (5, 0.25, 0.1, -20.0), (19, 0.1, 0.0, -15.0)]:
        want = finish(reference_factors(X, lib, ref, lr, st, cutoff), lib)
        np.testing.assert_allclose(run(X, lib, lr=lr, st=st, cutoff=cutoff, ref=ref, threads=4), want, rtol=5e-5)


def factors_of(X, lib, **kw):
    out = run(X, lib, **kw)
    return out / lib.astype(f32)


@pytest.mark.parametrize(
    "case, X, lib, kw, expected",
    [
        ("one sample", [[3, 0, 5]], [9], {}, [9.0]),
        ("identical samples", [[3, 4, 5]] * 3, [12, 12, 12], {}, [12.0] * 3),
        ("nothing shared with the reference", [[1, 0, 2, 0], [0, 3, 0, 4]], [3, 7], {}, [3.0, 7.0]),
        ("NaN cutoff", [[1, 2, 3], [3, 1, 2]], [6, 6], {"cutoff": float("nan")}, [6.0, 6.0]),
        ("everything at or below cutoff", [[1, 2, 3], [3, 1, 2]], [6, 6], {"cutoff": 0.0}, [6.0, 6.0]),
        ("trim 0.5 with even n", [[1, 2, 3, 4], [4, 1, 3, 2]], [10, 10], {"lr": 0.5}, [10.0, 10.0]),
        ("trim 1 or more", [[1, 2, 3, 4], [4, 1, 3, 2]], [10, 10], {"lr": 1.0}, [10.0, 10.0]),
        ("negative trim -2", [[1, 2, 3, 4], [4, 1, 3, 2]], [10, 10], {"lr": -0.5}, [10.0, 10.0]),
    ],
)
def test_cases_that_give_factor_one(case, X, lib, kw, expected):
    out = run(np.array(X, np.int32), np.array(lib, np.int64), **kw)
    np.testing.assert_array_equal(out, np.array(expected, f32), err_msg=case)


def test_single_retained_gene_and_ties():
    # one shared gene: the factor is 2**logR (up to rounding), the reference gets 1
    X = np.array([[4, 0], [8, 5]], np.int32)
    lib = np.array([1, 1], np.float32)
    out = run(X, lib, lr=0.0, st=0.0)
    assert out[1] / out[0] == pytest.approx(2.0, rel=1e-6)
    # every used gene with the same log ratio x gives 2**x
    X = np.array([[1, 2, 3, 4, 5], [2, 4, 6, 8, 10]], np.float64)
    out = run(X, np.array([1.0, 1.0]), lr=0.2, st=0.0)
    assert out[1] / out[0] == pytest.approx(2.0, rel=1e-6)


def test_zero_library_size_and_nan_counts():
    X = np.array([[5, 6, 7], [5, 6, 7], [9, 1, 4]], np.float64)
    lib = np.array([18.0, 0.0, 14.0])
    out = run(X, lib)
    assert out[1] == 0.0 and np.isfinite(out).all()
    # NaN and -0.0 counts drop a gene like a zero does
    Y = np.array([[1, 2, 3, 4], [2, 3, 5, 9]], np.float64)
    Z = Y.copy()
    Z[1, 3], Z[0, 3] = np.nan, -0.0
    np.testing.assert_array_equal(run(Z, np.array([10.0, 19.0])), run(np.ascontiguousarray(Y[:, :3]), np.array([10.0, 19.0])))
    # a library size of 0 for the reference makes every factor 1
    out = run(Y, np.array([0.0, 19.0]))
    assert out[0] == 0.0 and out[1] == f32(19.0)


def test_input_checks_leave_output_untouched():
    X = np.ones((3, 4), np.int32)
    lib = np.ones(3, np.int64)
    out = np.full(3, 5.0, np.float32)
    for bad in [np.ones((0, 4), np.int32), np.ones((3, 0), np.int32)]:
        with pytest.raises(ValueError):
            calc(bad, 0.3, 0.05, -1e10, 0, out, lib, 1)
    with pytest.raises(ValueError, match="ref_sample"):
        calc(X, 0.3, 0.05, -1e10, 3, out, lib, 1)
    with pytest.raises(ValueError, match="trimscale"):
        calc(X, 0.3, 0.05, -1e10, 0, out[:2], lib, 1)
    with pytest.raises(ValueError, match="library_size"):
        calc(X, 0.3, 0.05, -1e10, 0, out, None, 1)
    with pytest.raises(ValueError, match="X"):
        calc["int|long long"](None, 0.3, 0.05, -1e10, 0, out, lib, 1)
    assert (out == 5.0).all()


def test_binding_rules():
    X = np.ones((3, 4), np.int32)
    lib = np.ones(3, np.int64)
    out = np.zeros(3, np.float32)
    X.setflags(write=False)
    calc(X, 0.3, 0.05, -1e10, 0, out, lib, 1)  # read-only X is fine
    ro = lib.copy()
    ro.setflags(write=False)
    with pytest.raises(ValueError):
        calc(X, 0.3, 0.05, -1e10, 0, out, ro, 1)
    with pytest.raises(ValueError):
        calc(np.asfortranarray(np.ones((3, 4), np.int32)), 0.3, 0.05, -1e10, 0, out, lib, 1)
    with pytest.raises(TypeError, match="Function call with ambiguous argument types"):
        calc(X, 0.3, 0.05, -1e10, 0, out, lib.astype(np.int32), 1)
    with pytest.raises(TypeError, match=r"^Expected at least 8 arguments, got 3$"):
        calc(X, 0.3, 0.05)
    for name, args in [("ref_sample", (X, 0.3, 0.05, -1e10, -1, out, lib, 1)),
                       ("num_threads", (X, 0.3, 0.05, -1e10, 0, out, lib, -2))]:
        with pytest.raises(OverflowError, match="can't convert negative value to unsigned int"):
            calc(*args)
    v = calc["int|float"]
    a, b = np.zeros(3, np.float32), np.zeros(3, np.float32)
    v(X, 0.3, 0.05, -1e10, 0, a, lib.astype(np.float32), 1)
    calc(X, 0.3, 0.05, -1e10, 0, b, lib.astype(np.float32), 1)
    np.testing.assert_array_equal(a, b)
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        v(X.astype(np.int64), 0.3, 0.05, -1e10, 0, a, lib.astype(np.float32), 1)
    # ref_sample 2.9 truncates to 2
    calc(X, 0.3, 0.05, -1e10, 2.9, a, lib, 1)
