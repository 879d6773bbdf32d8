import textwrap
import traceback

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import CAPSULES, INDEX_TYPES, THREAD_COUNTS, VARIANTS, VARIANT_IDS, load, no_asan, run_python

MOD = "korvel.x86_64_v2.screen"
NUM_GENES = 40
MT_GENES = np.zeros(NUM_GENES, np.uint8)
MT_GENES[[3, 17, 29]] = [1, 2, 255]  # any non-zero byte marks a gene


@pytest.fixture(scope="module")
def screen():
    return load(MOD)


# ---- independent reference --------------------------------------------------


def counts_of(data):
    """Each stored value as an unsigned 32-bit count (held in uint64)."""
    data = np.asarray(data)
    if data.dtype.kind == "f":
        x = data.astype(np.float64)
        ok = (x >= -(2.0**63)) & (x < 2.0**63)
        t = np.where(ok, np.trunc(np.where(ok, x, 0)), 0).astype(np.int64)
        return t.view(np.uint64) & 0xFFFFFFFF
    return data.astype(np.int64).view(np.uint64) & 0xFFFFFFFF if data.dtype.kind == "i" else data.astype(np.uint64) & 0xFFFFFFFF


def reference(data, indices, indptr, mt_genes):
    c = counts_of(data)
    cm = np.where(mt_genes[indices] != 0, c, 0).astype(np.uint64)
    cs = np.concatenate([[0], np.cumsum(c, dtype=np.uint64)]).astype(np.uint64)
    cms = np.concatenate([[0], np.cumsum(cm, dtype=np.uint64)]).astype(np.uint64)
    ip = indptr.astype(np.int64)
    row = ((cs[ip[1:]] - cs[ip[:-1]]) & 0xFFFFFFFF).astype(np.uint32)
    mt = ((cms[ip[1:]] - cms[ip[:-1]]) & 0xFFFFFFFF).astype(np.uint32)
    genes = np.diff(ip).astype(np.uint32)
    with np.errstate(divide="ignore", invalid="ignore"):
        frac = mt.astype(np.float32) / row.astype(np.float32)
    return row, genes, frac, mt


def reference_mask(row, mt, threshold):
    with np.errstate(divide="ignore", invalid="ignore"):
        frac = mt.astype(np.float32) / row.astype(np.float32)
        return ((row != 0) & (np.float32(threshold) >= frac)).astype(np.uint8)


def random_values(rng, dtype, n):
    """Counts with explicit zeros, wrap-around and (for floats) fractions, NaN, inf."""
    if np.dtype(dtype).kind == "f":
        v = rng.integers(0, 50, n).astype(np.float64) + rng.choice([0.0, 0.3, 0.9], n)
        # (also the edges of the int32 range, where a packed truncation gives up)
        special = np.array([-0.5, -1.5, np.nan, np.inf, -np.inf, 2.0**32 + 1.5, 1e30, 0.0, -(2.0**31), 2.0**31,
                            -(2.0**31) - 512, 3e9, -3e9])
        pick = rng.random(n) < 0.1
        v[pick] = rng.choice(special, pick.sum())
        return v.astype(dtype)
    info = np.iinfo(dtype)
    v = rng.integers(0, 50, n).astype(dtype)
    pick = rng.random(n) < 0.1
    v[pick] = rng.choice(np.array([info.min, info.max, 0], dtype=dtype), pick.sum())
    return v


def random_csr(rng, dtype, itype, num_cells=60, num_genes=NUM_GENES):
    """Rows with empty ones, duplicates and unsorted indices."""
    lengths = rng.integers(0, 20, num_cells)
    lengths[rng.random(num_cells) < 0.2] = 0
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(itype)
    indices = rng.integers(0, num_genes, int(indptr[-1])).astype(itype)
    return random_values(rng, dtype, int(indptr[-1])), indices, indptr


def to_csc(data, indices, indptr, num_genes=NUM_GENES):
    """The same stored entries by columns (duplicates kept)."""
    num_cells = len(indptr) - 1
    rows = np.repeat(np.arange(num_cells), np.diff(indptr.astype(np.int64)))
    order = np.argsort(indices, kind="stable")
    cindptr = np.concatenate([[0], np.cumsum(np.bincount(indices, minlength=num_genes))]).astype(indptr.dtype)
    return data[order], rows[order].astype(indices.dtype), cindptr


def metrics(fn, data, indices, indptr, mt_genes, num_cells, threads, extra=0):
    out = (np.full(num_cells + extra, 7, np.uint32), np.full(num_cells + extra, 7, np.uint32),
           np.full(num_cells + extra, 7.5, np.float32))
    assert fn(data, indices, indptr, mt_genes, *out, threads) is None
    return out


def bits(a):
    return np.asarray(a).view(np.uint32)


# ---- per-cell metrics -------------------------------------------------------


@pytest.mark.parametrize("dtype,itype", VARIANTS, ids=VARIANT_IDS)
def test_metrics_match_reference_and_agree_across_forms_and_threads(screen, rng, dtype, itype):
    data, indices, indptr = random_csr(rng, dtype, itype)
    n = len(indptr) - 1
    row, genes, frac, _ = reference(data, indices, indptr, MT_GENES)
    cdata, cindices, cindptr = to_csc(data, indices, indptr)
    for threads in THREAD_COUNTS:
        nc, ng, mf = metrics(screen.screen_metrics_csr, data, indices, indptr, MT_GENES, n, threads, extra=3)
        np.testing.assert_array_equal(nc[:n], row)
        np.testing.assert_array_equal(ng[:n], genes)
        np.testing.assert_array_equal(bits(mf[:n]), bits(frac))
        assert (nc[n:] == 7).all() and (ng[n:] == 7).all() and (mf[n:] == 7.5).all()

        cc = metrics(screen.screen_metrics_csc, cdata, cindices, cindptr, MT_GENES, n, threads)
        np.testing.assert_array_equal(cc[0], nc[:n])
        np.testing.assert_array_equal(cc[1], ng[:n])
        np.testing.assert_array_equal(bits(cc[2]), bits(mf[:n]))


def test_csc_matches_scipy_conversion(screen, rng):
    A = sp.random(300, 500, density=0.05, format="csr", dtype=np.float64, random_state=3)
    A.data = np.round(A.data * 20)
    mt = (rng.random(500) < 0.05).astype(np.uint8)
    C = A.tocsc()
    ref = reference(A.data, A.indices, A.indptr, mt)
    for threads in (1, 4, 600):
        nc, ng, mf = metrics(screen.screen_metrics_csc, C.data, C.indices, C.indptr, mt, 300, threads)
        np.testing.assert_array_equal(nc, ref[0])
        np.testing.assert_array_equal(ng, ref[1])
        np.testing.assert_array_equal(bits(mf), bits(ref[2]))


COUNT_CASES = [
    (np.float32, 2.9, 2), (np.float32, -0.5, 0), (np.float32, -1.5, 4294967295), (np.float32, np.nan, 0),
    (np.float32, np.inf, 0), (np.float64, -np.inf, 0), (np.float64, 2.0**32, 0), (np.float64, 2.0**32 + 1.5, 1),
    (np.float64, 1e19, 0), (np.float64, -(2.0**63) - 4096, 0), (np.float64, 2.0**62 + 2.0**31, 2**31),
    (np.int64, 2**32 + 1, 1), (np.int64, -1, 4294967295), (np.uint64, 2**64 - 1, 4294967295),
    (np.int32, -1, 4294967295), (np.uint32, 4294967295, 4294967295),
]


@pytest.mark.parametrize("dtype,value,count", COUNT_CASES)
@pytest.mark.parametrize("fn", ["screen_metrics_csr", "screen_metrics_csc"])
def test_count_rule(screen, fn, dtype, value, count):
    data = np.array([value, 0], dtype=dtype)  # the stored value and an explicit zero
    indices = np.array([0, 1], np.int32)
    if fn == "screen_metrics_csr":
        indptr = np.array([0, 2], np.int32)
    else:
        indices = np.array([0, 0], np.int32)
        indptr = np.array([0, 1, 2], np.int32)
    nc, ng, mf = metrics(getattr(screen, fn), data, indices, indptr, np.array([1, 0], np.uint8), 1, 1)
    assert nc[0] == count and ng[0] == 2
    assert np.isnan(mf[0]) if count == 0 else mf[0] == 1.0


@pytest.mark.parametrize("fn", ["screen_metrics_csr", "screen_metrics_csc"])
@pytest.mark.parametrize("threads", [1, 4])
def test_metric_wrap_and_empty_cells(screen, fn, threads):
    # cell 0: uint32 4294967295 + 2 wraps to 1; cell 1: mito 5 and -5 (as uint32) gives
    # total 0, mito 5, +inf; cell 2: empty; cell 3: explicit zeros only
    csr = (np.array([4294967295, 2, 5, 4294967291, 0, 0], np.uint32), np.array([1, 2, 0, 1, 1, 2], np.int64),
           np.array([0, 2, 4, 4, 6], np.int64))
    mt = np.array([1, 0, 0], np.uint8)
    args = csr if fn == "screen_metrics_csr" else to_csc(*csr, num_genes=3)
    nc, ng, mf = metrics(getattr(screen, fn), *args, mt, 4, threads)
    np.testing.assert_array_equal(nc, [1, 0, 0, 0])
    np.testing.assert_array_equal(ng, [2, 2, 0, 2])
    assert mf[0] == 0 and mf[1] == np.inf and np.isnan(mf[2]) and np.isnan(mf[3])


@pytest.mark.parametrize("threads", [1, 3])
def test_metrics_csc_edges(screen, threads):
    f = screen.screen_metrics_csc
    # no genes: every cell 0, 0, NaN
    nc, ng, mf = metrics(f, None, None, np.array([0], np.int32), None, 3, threads)
    assert (nc == 0).all() and (ng == 0).all() and np.isnan(mf).all()
    # no cells and nothing stored: returns, writes nothing
    ng = np.full(2, 9, np.uint32)
    f(np.zeros(0, np.float32), np.zeros(0, np.int32), np.zeros(5, np.int32), np.zeros(4, np.uint8), None, ng, None,
      threads)
    assert (ng == 0).all()  # cleared like any tail of num_genes_per_cell
    # num_genes_per_cell longer than num_counts: its tail is cleared on every path
    data, idx, ptr = to_csc(np.ones(4, np.int32), np.array([0, 1, 1, 2], np.int32), np.array([0, 2, 4], np.int32), 3)
    nc, ng, mf = np.zeros(2, np.uint32), np.full(4, 9, np.uint32), np.full(3, 9, np.float32)
    f(data, idx, ptr, np.zeros(3, np.uint8), nc, ng, mf, threads)
    np.testing.assert_array_equal(nc, [2, 2])
    np.testing.assert_array_equal(ng, [2, 2, 0, 0])
    assert mf[2] == 9


def test_metrics_csr_without_cells_and_with_none_data(screen):
    for threads in (0, 1, 4):
        screen.screen_metrics_csr(None, None, np.array([0], np.int32), None, None, None, None, threads)
    nc, ng, mf = metrics(screen.screen_metrics_csr, None, np.zeros(0, np.int32), np.zeros(4, np.int32), None, 3, 2)
    assert (nc == 0).all() and (ng == 0).all() and np.isnan(mf).all()


# ---- mitochondrial-fraction masks -------------------------------------------


THRESHOLDS = [0.0, 0.05, 0.25, 1.0, -0.1, np.inf, np.nan]


@pytest.mark.parametrize("dtype,itype", VARIANTS, ids=VARIANT_IDS)
def test_mito_masks_match_reference(screen, rng, dtype, itype):
    data, indices, indptr = random_csr(rng, dtype, itype)
    n = len(indptr) - 1
    row, _, _, mt = reference(data, indices, indptr, MT_GENES)
    cdata, cindices, cindptr = to_csc(data, indices, indptr)
    for threshold in THRESHOLDS:
        # A NaN threshold passes no cell, whatever the thread count.
        expected = reference_mask(row, mt, threshold)
        for threads in THREAD_COUNTS:
            mask = np.full(n + 2, 9, np.uint8)
            screen.mito_mask_csr(data, indices, indptr, MT_GENES, threshold, mask, threads)
            np.testing.assert_array_equal(mask[:n], expected)
            assert (mask[n:] == 9).all()
            cmask = np.full(n, 9, np.uint8)
            screen.mito_mask_csc(cdata, cindices, cindptr, MT_GENES, threshold, cmask, threads)
            np.testing.assert_array_equal(cmask, expected)


@pytest.mark.parametrize("fn", ["mito_mask_csr", "mito_mask_csc"])
@pytest.mark.parametrize("threads", [1, 4])
def test_mito_mask_rule(screen, fn, threads):
    # cell 0: 1 mito of 4; cell 1: mito 10 + (-1) gives total 9, fraction 10/9;
    # cell 2: 1 + (-1) wraps to 0; cell 3: empty; cell 4: values in (-1, 1) only
    csr = (np.array([1, 3, 10, -1, 1, -1, 0, 0], np.int32), np.array([0, 1, 0, 1, 0, 1, 0, 1], np.int32),
           np.array([0, 2, 4, 6, 6, 8], np.int32))
    args = csr if fn == "mito_mask_csr" else to_csc(*csr, num_genes=2)
    mt = np.array([True, False])
    out = {}
    for threshold in (0.25, 0.2499, 1.0, 2.0, np.inf):
        mask = np.full(6, 7, np.int8)
        getattr(screen, fn)(*args, mt, threshold, mask[:5] if fn == "mito_mask_csc" else mask, threads)
        out[threshold] = mask[:5].tolist()
        assert mask[5] == 7
    assert out[0.25] == [1, 0, 0, 0, 0]
    assert out[0.2499] == [0, 0, 0, 0, 0]
    assert out[1.0] == [1, 0, 0, 0, 0]
    assert out[2.0] == [1, 1, 0, 0, 0]
    assert out[np.inf] == [1, 1, 0, 0, 0]


def test_mito_mask_uint32_wrap_and_float_data(screen):
    mask = np.zeros(2, bool)
    screen.mito_mask_csr(np.array([2**31, 2**31, 3], np.uint32), np.array([0, 1, 1], np.int64),
                         np.array([0, 2, 3], np.int64), np.array([1, 0], np.uint8), 1.0, mask, 2)
    assert mask.tolist() == [False, True]
    # float data: 2.9 counts 2, -0.5 counts 0, NaN counts 0 -> fraction 2/2 in cell 0
    screen.mito_mask_csc(np.array([2.9, -0.5, np.nan], np.float32), np.array([0, 0, 1], np.int32),
                         np.array([0, 1, 3], np.int32), np.array([1, 0], np.uint8), 0.99, mask, 1)
    assert mask.tolist() == [False, False]


def test_mito_mask_csc_empty(screen):
    for threads in (1, 3):
        screen.mito_mask_csc(np.zeros(0), np.zeros(0, np.int32), np.zeros(4, np.int32), np.zeros(3, np.uint8), 0.5,
                             None, threads)
    mask = np.full(3, 9, np.uint8)
    screen.mito_mask_csc(None, None, np.zeros(1, np.int32), None, 0.5, mask, 4)
    assert (mask == 0).all()


# ---- MALAT1 masks -----------------------------------------------------------

MALAT1_FNS = ["malat1_mask_csr", "malat1_mask_csr_scan", "malat1_mask_csr_check"]


def malat1(screen, fn, rows, target, threads=1, itype=np.int32, extra=0):
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(itype)
    indices = np.array([i for r in rows for i in r], itype)
    mask = np.full(len(rows) + extra, 9, np.uint8)
    flags = getattr(screen, fn)(indices, indptr, target, mask, threads)
    return mask, flags


MALAT1_CASES = [
    # rows, target, mask of the binary search, mask of the scans, check flags
    ([[], [1, 5], [2, 3]], 5, [0, 1, 0], [0, 1, 0], (True, True)),
    ([[1, 2], [7, 9]], 10, [0, 0], [0, 0], (True, True)),
    ([[1, 2], [7, 9]], 0, [0, 0], [0, 0], (True, True)),
    ([[1, 4, 4, 6]], 4, [1], [1], (False, True)),
    ([[5, 1, 3]], 5, [0], [1], (False, False)),
    ([[4, 4, 2]], 2, [0], [1], (False, False)),
    ([[-1, 0], [3], [2]], -1, [1, 0, 0], [1, 0, 0], (True, True)),
]


@pytest.mark.parametrize("rows,target,binary,scan,flags", MALAT1_CASES)
@pytest.mark.parametrize("threads", [0, 1, 2, 7])
def test_malat1_cases(screen, rows, target, binary, scan, flags, threads):
    for fn in MALAT1_FNS:
        mask, got = malat1(screen, fn, rows, target, threads, np.int64, extra=2)
        assert mask[:len(rows)].tolist() == (binary if fn == "malat1_mask_csr" else scan)
        assert mask[len(rows):].tolist() == [9, 9]
        assert got == (flags if fn == "malat1_mask_csr_check" else None)


@pytest.mark.parametrize("kind", ["canonical", "duplicates", "unsorted"])
@pytest.mark.parametrize("itype", INDEX_TYPES)
@pytest.mark.parametrize("shape", [(400, 60), (40, 3000)], ids=["short-rows", "long-rows"])
def test_malat1_random_against_scipy(screen, rng, kind, itype, shape):
    A = sp.random(*shape, density=0.15, format="csr", random_state=int(rng.integers(1000)))
    n = shape[0]
    indices, indptr = A.indices.copy(), A.indptr
    if kind == "duplicates":  # still sorted, some repeats
        for r in range(0, n, 7):
            s, e = indptr[r], indptr[r + 1]
            if e - s >= 2:
                indices[s + 1] = indices[s]
    elif kind == "unsorted":
        for r in range(0, n, 5):
            rng.shuffle(indices[indptr[r]:indptr[r + 1]])
    B = sp.csr_matrix((np.ones(len(indices)), indices, indptr), shape=A.shape)
    scipy_flags = (bool(B.has_canonical_format), bool(B.has_sorted_indices))
    target = 17
    expected = np.array([target in indices[indptr[r]:indptr[r + 1]] for r in range(n)], np.uint8)
    assert 0 < expected.sum() < n
    indices, indptr = indices.astype(itype), indptr.astype(itype)
    for threads in THREAD_COUNTS:
        masks = {}
        for fn in MALAT1_FNS:
            masks[fn] = np.full(n, 9, np.uint8)
            flags = getattr(screen, fn)(indices, indptr, target, masks[fn], threads)
            if fn == "malat1_mask_csr_check":
                assert flags == scipy_flags
        np.testing.assert_array_equal(masks["malat1_mask_csr_scan"], expected)
        np.testing.assert_array_equal(masks["malat1_mask_csr_check"], expected)
        if kind != "unsorted":
            np.testing.assert_array_equal(masks["malat1_mask_csr"], expected)
        else:  # never 1 where the row lacks the column
            assert not (masks["malat1_mask_csr"] & ~expected.astype(bool)).any()


def test_malat1_without_cells(screen):
    for fn in MALAT1_FNS:
        for threads in (0, 1, 4):
            r = getattr(screen, fn)(np.zeros(0, np.int32), np.zeros(1, np.int32), 3, None, threads)
            assert r == ((True, True) if fn == "malat1_mask_csr_check" else None)


# ---- table, routing and binding ---------------------------------------------


def test_function_table(screen):
    keys2 = ["int|int", "int|long long", "unsigned int|int", "unsigned int|long long", "long long|int",
             "long long|long long", "unsigned long long|int", "unsigned long long|long long", "float|int",
             "float|long long", "double|int", "double|long long"]
    names = ["malat1_mask_csr", "malat1_mask_csr_check", "malat1_mask_csr_scan", "mito_mask_csr", "mito_mask_csc",
             "screen_metrics_csr", "screen_metrics_csc"]
    assert [k for k in vars(screen) if k in names] == names
    assert screen.__test__ == {}
    for name in names:
        f = getattr(screen, name)
        assert f.__module__ == MOD and f.__qualname__ == name
        assert list(f.__signatures__) == (["int", "long long"] if name.startswith("malat1") else keys2)
    sig = screen.screen_metrics_csr.__signatures__
    assert sig["unsigned long long|long long"].__qualname__ == (
        "screen_metrics_csr[const unsigned long long[::1],const long long[::1],const long long[::1]]")
    assert screen.mito_mask_csc.__signatures__["float|int"].__qualname__ == (
        "mito_mask_csc[const float[::1],const int[::1],const int[::1]]")
    assert screen.malat1_mask_csr.__signatures__["int"].__qualname__ == "malat1_mask_csr[const int[::1],const int[::1],int]"
    assert screen.malat1_mask_csr_scan.__signatures__["long long"].__qualname__ == (
        "malat1_mask_csr_scan[const long long[::1],const long long[::1],long long]")


def _metrics_args(data=np.zeros(2, np.float64), indices=np.zeros(2, np.int64), indptr=np.array([0, 2], np.int64)):
    return [data, indices, indptr, np.zeros(1, np.uint8), np.zeros(1, np.uint32), np.zeros(1, np.uint32),
            np.zeros(1, np.float32), 1]


AMBIGUOUS = "Function call with ambiguous argument types"
ROUTING_ERRORS = [
    ("screen_metrics_csr", _metrics_args(np.zeros(2, np.int16), np.zeros(2, np.int32)), TypeError, AMBIGUOUS),
    ("screen_metrics_csr", _metrics_args(np.zeros(2, np.int32), np.zeros(2, np.uint32)), TypeError, AMBIGUOUS),
    ("screen_metrics_csr", _metrics_args(np.zeros(2, np.int16), np.zeros(2, np.uint32)), TypeError, AMBIGUOUS),
    ("screen_metrics_csr", _metrics_args(np.zeros((2, 1)), np.zeros(2, np.int32)), TypeError, AMBIGUOUS),
    ("malat1_mask_csr", [np.zeros(1, np.uint32), np.zeros(2, np.int32), 0, np.zeros(1, np.uint8), 1], TypeError,
     "No matching signature found"),
    ("screen_metrics_csr", _metrics_args(np.zeros(2), np.zeros(2, np.int32), np.array([0, 2], np.int64)), ValueError,
     "Buffer dtype mismatch, expected 'const int' but got 'long long'"),
    ("malat1_mask_csr", [np.zeros(1, np.int32), np.array([0, 1], np.int32), 2**31, np.zeros(1, np.uint8), 1],
     OverflowError, None),
    ("malat1_mask_csr", [np.zeros(1, np.int32), np.array([0, 1], np.int32), 0, np.zeros(1, np.uint8), -1],
     OverflowError, "can't convert negative value to unsigned int"),
    ("mito_mask_csr", [np.zeros(1), np.zeros(1, np.int32), np.array([0, 1], np.int32), np.zeros(1, np.uint8), "x",
                       np.zeros(1, np.uint8), 1], TypeError, None),
    ("screen_metrics_csr", _metrics_args()[:7], TypeError,
     "screen_metrics_csr() takes exactly 8 positional arguments (7 given)"),
]


@pytest.mark.parametrize("name,args,exc,msg", ROUTING_ERRORS)
def test_routing_and_binding_errors(screen, name, args, exc, msg):
    with pytest.raises(exc) as info:
        getattr(screen, name)(*args)
    if msg is not None:
        assert str(info.value) == msg
    assert traceback.extract_tb(info.tb)[-1].name == f"{MOD}.{name}"


def test_keywords_writability_and_none(screen):
    names = ["data", "indices", "indptr", "mt_genes", "num_counts", "num_genes_per_cell", "mito_fraction",
             "num_threads"]
    args = _metrics_args(np.array([3.0, 1.0]), np.array([0, 0], np.int64))
    args[3][:] = 1
    screen.screen_metrics_csr(**dict(zip(names, args)))
    assert args[4][0] == 4 and args[6][0] == 1.0
    with pytest.raises(TypeError, match=r"^Expected at least 8 arguments, got 0$"):
        screen.screen_metrics_csr(**dict(zip(names[1:], args[1:])))
    ro = _metrics_args()
    ro[0].flags.writeable = False  # a read-only data array is accepted
    screen.screen_metrics_csr(*ro)
    ro[3].flags.writeable = False  # mt_genes is bound writable
    with pytest.raises(ValueError):
        screen.screen_metrics_csr(*ro)
    mask = np.zeros(1, np.uint8)
    mask.flags.writeable = False
    with pytest.raises(ValueError):
        screen.malat1_mask_csr(np.zeros(1, np.int32), np.array([0, 1], np.int32), 0, mask, 1)


# Arguments that would make a kernel read or write outside an array.
BAD_SIZES = [
    ("screen_metrics_csr", 2, None, "indptr must be an array, not None"),
    ("screen_metrics_csr", 2, np.zeros(0, np.int64), "indptr must have at least one element"),
    ("screen_metrics_csr", 2, np.array([0, 3], np.int64), "data has 2 elements, but 3 are needed"),
    ("screen_metrics_csr", 3, None, "mt_genes must be an array, not None"),
    ("screen_metrics_csr", 4, np.zeros(0, np.uint32), "num_counts has 0 elements, but 1 are needed"),
    ("screen_metrics_csr", 6, np.zeros(0, np.float32), "mito_fraction has 0 elements, but 1 are needed"),
    ("screen_metrics_csc", 4, None, "num_counts is empty, but the matrix stores entries"),
    ("screen_metrics_csc", 3, np.zeros(0, np.uint8), "mt_genes has 0 elements, but 1 are needed"),
    ("screen_metrics_csc", 5, np.zeros(0, np.uint32), "num_genes_per_cell has 0 elements, but 1 are needed"),
    ("screen_metrics_csc", 1, np.zeros(1, np.int64), "indices has 1 elements, but 2 are needed"),
]


@pytest.mark.parametrize("name,pos,value,msg", BAD_SIZES)
def test_refuses_arrays_too_short(screen, name, pos, value, msg):
    args = _metrics_args()
    args[pos] = value
    before = [a.copy() for a in args[4:7] if isinstance(a, np.ndarray)]
    for threads in (1, 2):
        args[7] = threads
        with pytest.raises(ValueError, match=f"^{msg}$"):
            getattr(screen, name)(*args)
    assert all((a == b).all() for a, b in zip([a for a in args[4:7] if isinstance(a, np.ndarray)], before))


@pytest.mark.parametrize("name,pos,msg", [
    ("mito_mask_csr", 5, "mito_mask must be an array, not None"),
    ("mito_mask_csc", 5, "mito_mask is empty, but the matrix stores entries"),
    ("malat1_mask_csr_check", 3, "MALAT1_mask must be an array, not None"),
    ("malat1_mask_csr", 0, "indices has 0 elements, but 2 are needed"),
])
def test_masks_refuse_arrays_too_short(screen, name, pos, msg):
    if name.startswith("malat1"):
        args = [np.zeros(2, np.int32), np.array([0, 2], np.int32), 0, np.zeros(1, np.uint8), 2]
        args[pos] = None if pos == 3 else np.zeros(0, np.int32)
    else:
        args = [np.zeros(2), np.zeros(2, np.int32), np.array([0, 2], np.int32), np.zeros(1, np.uint8), 0.5, None, 2]
    with pytest.raises(ValueError, match=f"^{msg}$"):
        getattr(screen, name)(*args)


# ---- loading against the shared core's table ----------------------------------

LOAD_PRELUDE = textwrap.dedent("""
    import ctypes, sys, types
    import korvel.x86_64_v2.corekit as real
    table = dict(real.__native_table__)
    fake = types.ModuleType(real.__name__)
    sys.modules[real.__name__] = fake
    B32, B64 = "get_thread_offset[const int[::1]]", "get_thread_offset[const long long[::1]]"
    A32, A64 = "__variant_0get_thread_offset", "__variant_1get_thread_offset"
""")


@pytest.mark.parametrize("case", ["aliases_only", "wrong_label", "missing", "no_table"])
def test_binding_against_shared_core_tables(case):
    load("korvel.x86_64_v2.corekit")
    body = {
        "aliases_only": """
            fake.__native_table__ = {A32: table[B32], A64: table[B64]}
            import numpy as np
            from korvel.x86_64_v2 import screen
            m = np.zeros(3, np.uint8)
            screen.malat1_mask_csr(np.array([1, 2, 2], np.int64), np.array([0, 1, 2, 3], np.int64), 2, m, 3)
            print(m.tolist())
        """,
        "wrong_label": """
            bad = make_capsule(ctypes.cast(ctypes.pythonapi.Py_Initialize, ctypes.c_void_p).value, "void (void)")
            fake.__native_table__ = {B32: bad, A32: table[B32], A64: table[B64]}
            try:
                from korvel.x86_64_v2 import screen
            except TypeError as e:
                print(type(e).__name__, e)
        """,
        "missing": """
            fake.__native_table__ = {B32: table[B32]}
            try:
                from korvel.x86_64_v2 import screen
            except ImportError as e:
                print(type(e).__name__, e)
        """,
        "no_table": """
            try:
                from korvel.x86_64_v2 import screen
            except AttributeError as e:
                print(type(e).__name__, "init korvel.x86_64_v2.screen" in "".join(__import__("traceback").format_tb(e.__traceback__)))
        """,
    }[case]
    out = run_python(CAPSULES + LOAD_PRELUDE + textwrap.dedent(body)).stdout.strip()
    expected = {
        "aliases_only": "[0, 1, 1]",
        "wrong_label": "TypeError C function korvel.x86_64_v2.corekit.get_thread_offset[const int[::1]] has wrong "
                       "signature (expected row_range (native_view, uint32_t const , uint32_t const ), got void (void))",
        "missing": "ImportError korvel.x86_64_v2.corekit does not export expected C function "
                   "__variant_1get_thread_offset",
        "no_table": "AttributeError True",
    }[case]
    assert out == expected


# ---- worker failures --------------------------------------------------------

MEMORY_SCRIPT = textwrap.dedent("""
    import resource, traceback
    import numpy as np
    from korvel.x86_64_v2 import screen
    name, threads = {name!r}, {threads}
    fn = getattr(screen, name)
    num_cells, num_genes = 1 << 24, 8
    indptr = np.arange(num_genes + 1, dtype=np.int64)
    indices = np.arange(num_genes, dtype=np.int64)
    data = np.ones(num_genes, np.float32)
    mt = np.ones(num_genes, np.uint8)
    if name == "screen_metrics_csc":
        outs = [np.full(num_cells, 7, np.uint32), np.full(num_cells, 7, np.uint32), np.full(num_cells, 7, np.float32)]
        args = [data, indices, indptr, mt, *outs, threads]
    else:
        outs = [np.full(num_cells, 7, np.uint8)]
        args = [data, indices, indptr, mt, 0.5, *outs, threads]
    small = [a[:64].copy() if isinstance(a, np.ndarray) and a.size == num_cells else a for a in args]
    fn(*small)  # starts the worker threads before the limit
    vm = [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize")][0]
    limit = vm + (16 << 20)  # far less than one counter array (64 MiB)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        fn(*args)
        result = "no error"
    except MemoryError as e:
        result = "MemoryError " + traceback.extract_tb(e.__traceback__)[-1].name
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(result, all(bool((o == 7).all()) for o in outs))
""")


@no_asan
@pytest.mark.parametrize("name", ["screen_metrics_csc", "mito_mask_csc"])
@pytest.mark.parametrize("threads", [1, 4])
def test_memory_error_leaves_outputs_untouched(name, threads):
    out = run_python(MEMORY_SCRIPT.format(name=name, threads=threads)).stdout.strip()
    assert out == f"MemoryError {MOD}.{name} True"
