"""normalize: per-cell totals, scaling and float32 log1p of CSR and CSC counts."""
import textwrap

import numpy as np
import pytest

from conftest import C_NAMES, THREAD_COUNTS, VALUE_TYPES, VARIANTS, VARIANT_IDS, load, no_asan, readonly, run_python

MOD = "korvel.x86_64_v2.normalize"
TWO63 = 1 << 63


@pytest.fixture(scope="module")
def nm():
    return load(MOD)


def bits(a):
    return np.asarray(a, np.float32).view(np.uint32)


# ---- independent reference --------------------------------------------------


def f32_of_int(n):
    """The float32 nearest to the Python int n (ties to even), by rounding to
    odd at 53 bits first so the second rounding is exact."""
    m = abs(n)
    if m >= 1 << 53:
        shift = m.bit_length() - 53
        r = m >> shift
        if m & ((1 << shift) - 1):
            r |= 1
        m = r << shift
    return np.float32(float(m) if n >= 0 else -float(m))


def f32_of_ints(a):
    a = np.asarray(a)
    small = (a > -(2**53)) & (a < 2**53) if a.dtype.kind != "u" else a < 2**53
    out = a.astype(np.float64).astype(np.float32)
    for i in np.flatnonzero(~small):
        out[i] = f32_of_int(int(a[i]))
    return out


def counts_of(data):
    """Stored values as wrapping uint64 counts."""
    data = np.asarray(data)
    if data.dtype.kind == "i":
        return data.astype(np.int64).view(np.uint64)
    if data.dtype.kind == "u":
        return data.astype(np.uint64)
    x = data.astype(np.float64)
    out = np.full(x.shape, TWO63, np.uint64)
    with np.errstate(invalid="ignore"):
        pos = (x >= 0) & (x < 2.0**64)
        neg = (x < 0) & (x >= -(2.0**63))
    out[pos] = np.trunc(x[pos]).astype(np.uint64)
    out[neg] = (-np.trunc(x[neg])).astype(np.uint64)
    out[neg] = np.uint64(0) - out[neg]
    return out


def scale_of(data):
    data = np.asarray(data)
    return f32_of_ints(data) if data.dtype.kind in "iu" else data.astype(np.float32)


LG = [np.uint32(v).view(np.float32) for v in (0x3F2AAAAA, 0x3ECCCE13, 0x3E91E9EE, 0x3E789E26)]
LN2_HI, LN2_LO = np.uint32(0x3F317180).view(np.float32), np.uint32(0x3717F7D1).view(np.float32)


def log1p_model(x):
    """The float32 log1p sequence, one NumPy float32 operation per step."""
    x = np.asarray(x, np.float32)
    one, two, half = np.float32(1), np.float32(2), np.float32(0.5)
    lg1, lg2, lg3, lg4 = LG
    with np.errstate(all="ignore"):
        u = x + one
        iu = u.view(np.uint32) + np.uint32(0x004AFB0D)
        dk = ((iu >> np.uint32(23)).astype(np.int32) - np.int32(127)).astype(np.float32)
        f = ((iu & np.uint32(0x007FFFFF)) + np.uint32(0x3F3504F3)).view(np.float32) - one
        c = (x - (u - one)) / u
        s = f / (f + two)
        z = s * s
        w = z * z
        R = (w * lg4 + lg2) * w + (w * lg3 + lg1) * z
        hfsq = (f * f) * half
        return ((((hfsq + R) * s + (c + dk * LN2_LO)) - hfsq) + f) + dk * LN2_HI


def seq_sum(values):
    """float32 sum from +0.0, one addition at a time."""
    return np.add.accumulate(np.concatenate([np.zeros(1, np.float32), np.asarray(values, np.float32)]))[-1]


def reference(values, cells, num_cells, mask, method):
    """row_sums and normalized values of stored values `values` (in storage
    order) belonging to cells `cells`."""
    cells = np.asarray(cells, np.int64)
    row_sums = np.zeros(num_cells, np.uint64)
    np.add.at(row_sums, cells, counts_of(values))
    sel = np.ones(num_cells, bool) if mask is None or len(mask) == 0 else np.asarray(mask)[:num_cells].view(np.uint8) != 0
    n = np.float32(sel.sum())
    with np.errstate(all="ignore"):
        if method == 0:
            factor = np.float32(10000)
        else:
            factor = f32_of_int(sum(int(v) for v in row_sums[sel]) % 2**64) / n
        isf = factor / f32_of_ints(row_sums)
        out = log1p_model(scale_of(values) * isf[cells])
        if method == 2:
            new_row_sums = np.zeros(num_cells, np.float32)
            order = np.argsort(cells, kind="stable")
            bounds = np.searchsorted(cells[order], np.arange(num_cells + 1))
            for c in range(num_cells):
                new_row_sums[c] = seq_sum(out[order[bounds[c]:bounds[c + 1]]])
            new_factor = seq_sum(new_row_sums[sel]) / n
            out = (new_factor / new_row_sums)[cells] * out
    return row_sums, out


# ---- matrices ---------------------------------------------------------------


class Matrix:
    """One count matrix in both layouts (canonical: sorted, no duplicates)."""

    def __init__(self, rows, cols, values, num_cells, num_genes, itype=np.int32):
        rows, cols, values = np.asarray(rows, np.int64), np.asarray(cols, np.int64), np.asarray(values)
        self.num_cells, self.values_dtype = num_cells, values.dtype
        r = np.lexsort((cols, rows))
        c = np.lexsort((rows, cols))
        self.csr = (values[r], cols[r].astype(itype),
                    np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=num_cells))]).astype(itype))
        self.csc = (values[c], rows[c].astype(itype),
                    np.concatenate([[0], np.cumsum(np.bincount(cols, minlength=num_genes))]).astype(itype))
        self.csr_cells = rows[r]
        self.csc_to_csr = np.argsort(np.lexsort((cols[c], rows[c])))  # csc position -> csr position

    def arrays(self, layout):
        return self.csr if layout == "csr" else self.csc

    def cells(self, layout):
        return self.csr_cells if layout == "csr" else self.csc[1].astype(np.int64)


def random_matrix(rng, dtype, itype=np.int32, num_cells=60, num_genes=40, density=0.3):
    stored = rng.random((num_cells, num_genes)) < density
    stored[5] = False  # a cell without stored elements
    rows, cols = np.nonzero(stored)
    n = rows.size
    kind = np.dtype(dtype).kind
    if kind == "f":
        values = rng.gamma(1.0, 6.0, n)
        values[rng.random(n) < 0.05] *= -0.3
    else:
        values = rng.integers(0, 40, n)
        if kind == "i":
            values[rng.random(n) < 0.05] *= -1
    values[rng.random(n) < 0.05] = 0  # explicit zeros
    return Matrix(rows, cols, values.astype(dtype), num_cells, num_genes, itype)


def run(nm, layout, data, indices, indptr, mask, num_cells, method, threads, out_fill=np.nan, sums_fill=7):
    out = np.full(data.size, out_fill, np.float32)
    row_sums = np.full(num_cells, sums_fill, np.uint64)
    getattr(nm, f"normalize_{layout}")(data, indices, indptr, mask, out, row_sums, num_cells, method, threads)
    return row_sums, out


def random_mask(rng, n):
    return rng.choice(np.array([0, 1, 255], np.uint8), n, p=[0.3, 0.4, 0.3])


# ---- the worked example -----------------------------------------------------

WORKED = {
    0: [0x40FA61DC, 0x410EC3C1, 0x41135DF7],
    1: [0x3F0F42FB, 0x3F96DE2B, 0x3FB17218],
    2: [0x3F00C1E3, 0x3F8797EF, 0x3FC7F8DF],
}


@pytest.mark.parametrize("method", [0, 1, 2])
@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("threads", [1, 2])
def test_worked_example(nm, method, layout, threads):
    m = Matrix([0, 0, 1], [0, 1, 0], np.array([1, 3, 2], np.int32), 2, 2)
    data, indices, indptr = m.arrays(layout)
    row_sums, out = run(nm, layout, data, indices, indptr, None, 2, method, threads)
    assert row_sums.tolist() == [4, 2]
    got = bits(out) if layout == "csr" else bits(out)[np.argsort(m.csc_to_csr)]
    assert got.tolist() == WORKED[method]


# ---- the float32 log1p ------------------------------------------------------


def log1p_via_kernel(nm, x):
    """log1p of every float32 x through the public kernel: each x sits in a
    cell with -x and 10000 (and 2^63 - |x| where one of x, -x counts 2^63 and
    the other |x|), so every cell totals 10000 and method 0 scales by exactly 1."""
    x = np.asarray(x, np.float32)
    with np.errstate(invalid="ignore"):
        extra = (np.abs(x) > np.float32(2.0**63)) & (np.abs(x) < np.float32(2.0**64))
    per_cell = [x, -x, np.full_like(x, 10000)]
    fix = np.where(extra, np.float32(2.0**63) - np.abs(np.where(extra, x, 0)), np.nan).astype(np.float32)
    values = np.stack(per_cell + [fix], axis=1)
    keep = np.ones(values.shape, bool)
    keep[:, 3] = extra
    counts = keep.sum(axis=1)
    data = values[keep]
    indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    row_sums, out = run(nm, "csr", data, np.zeros(data.size, np.int64), indptr, None, x.size, 0, 4)
    assert (row_sums == 10000).all()
    return out[indptr[:-1]]


def stratified_floats(rng, n):
    """Random float32 bit patterns over every exponent: x >= 0, -1 < x < 0 and x < -1."""
    pos = rng.integers(0, 0x7F800000, n, dtype=np.uint32)
    neg_small = rng.integers(0x80000001, 0xBF800000, n // 4, dtype=np.uint32)
    neg_big = rng.integers(0xBF800001, 0xFF800000, n // 8, dtype=np.uint32)
    return np.concatenate([pos, neg_small, neg_big]).view(np.float32)


def test_log1p_matches_float32_model_bit_for_bit(nm, rng):
    x = stratified_floats(rng, 1_000_000)
    got = log1p_via_kernel(nm, x)
    want = log1p_model(x)
    diff = np.flatnonzero(bits(got) != bits(want))
    assert diff.size == 0, (x[diff[:5]], got[diff[:5]], want[diff[:5]])


@pytest.mark.parametrize(
    "x, expected",
    [
        (0.0, 0x00000000),
        (-0.0, 0x00000000),
        (1.0, 0x3F317218),
        (-2.0, 0x43317218),
        (-1.0, None),
        (np.inf, None),
        (-np.inf, None),
        (np.nan, None),
        (np.uint32(1).view(np.float32), 0x00000001),  # subnormals come back unchanged
        (np.uint32(0x807FFFFF).view(np.float32), 0x807FFFFF),
        (np.float32(1e-10), np.float32(1e-10).view(np.uint32)),
    ],
)
def test_log1p_special_values(nm, x, expected):
    got = log1p_via_kernel(nm, np.array([x], np.float32))
    if expected is None:
        assert np.isnan(got[0])
    else:
        assert int(bits(got)[0]) == int(expected)


def test_log1p_within_one_ulp_of_correct_rounding(nm, rng):
    x = stratified_floats(rng, 1_000_000)
    x = x[x >= 0]
    got = log1p_via_kernel(nm, x)
    correct = np.log1p(x.astype(np.float64)).astype(np.float32)
    ulps = np.abs(bits(got).astype(np.int64) - bits(correct).astype(np.int64))
    assert ulps.max() <= 1


# ---- every variant against the reference ------------------------------------


@pytest.mark.parametrize("dtype, itype", VARIANTS, ids=VARIANT_IDS)
@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("method", [0, 1, 2])
@pytest.mark.parametrize("masked", [False, True])
def test_variants_match_reference(nm, rng, dtype, itype, layout, method, masked):
    m = random_matrix(rng, dtype, itype)
    mask = random_mask(rng, m.num_cells) if masked else None
    data, indices, indptr = m.arrays(layout)
    want_sums, want = reference(data, m.cells(layout), m.num_cells, mask, method)
    assert np.isfinite(want).all()
    for threads in (1, 4):
        row_sums, out = run(nm, layout, data, indices, indptr, mask, m.num_cells, method, threads)
        assert (row_sums == want_sums).all()
        assert (bits(out) == bits(want)).all()


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("method", [0, 1, 2])
def test_thread_counts_give_identical_results(nm, rng, layout, method):
    m = random_matrix(rng, np.float32, np.int64, num_cells=300, num_genes=100)
    mask = random_mask(rng, m.num_cells)
    results = [run(nm, layout, *m.arrays(layout), mask, m.num_cells, method, t) for t in THREAD_COUNTS]
    for row_sums, out in results[1:]:
        assert (row_sums == results[0][0]).all()
        assert (bits(out) == bits(results[0][1])).all()


@pytest.mark.parametrize("dtype", VALUE_TYPES)
@pytest.mark.parametrize("method", [0, 1, 2])
def test_csc_equals_csr_on_canonical_matrix(nm, rng, dtype, method):
    m = random_matrix(rng, dtype, num_cells=80, num_genes=50)
    mask = random_mask(rng, m.num_cells)
    csr_sums, csr_out = run(nm, "csr", *m.csr, mask, m.num_cells, method, 3)
    csc_sums, csc_out = run(nm, "csc", *m.csc, mask, m.num_cells, method, 3)
    assert (csr_sums == csc_sums).all()
    assert (bits(csr_out)[m.csc_to_csr] == bits(csc_out)).all()


# ---- edge cases -------------------------------------------------------------


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("threads", [1, 4])
def test_cell_with_zero_total(nm, layout, threads):
    # cell 1 holds only explicit zeros; cell 4 holds +1 and -1 (total 0)
    m = Matrix([0, 0, 1, 1, 2, 3, 4, 4], [0, 2, 1, 3, 0, 2, 1, 3], np.array([3, 1, 0, 0, 5, 2, 1, -1], np.int32), 5, 4)
    data, indices, indptr = m.arrays(layout)
    cells = m.cells(layout)
    zero_cells = np.isin(cells, [1, 4])
    for method in (0, 1):
        row_sums, out = run(nm, layout, data, indices, indptr, None, 5, method, threads)
        assert row_sums.tolist() == [4, 0, 5, 2, 0]
        assert np.isnan(out[zero_cells]).all() and np.isfinite(out[~zero_cells]).all()
    # method 2: a screened zero-total cell spoils every value, an unscreened one only its own
    _, out = run(nm, layout, data, indices, indptr, None, 5, 2, threads)
    assert np.isnan(out).all()
    mask = np.array([1, 0, 1, 1, 0], np.uint8)
    _, out = run(nm, layout, data, indices, indptr, mask, 5, 2, threads)
    assert np.isnan(out[zero_cells]).all() and np.isfinite(out[~zero_cells]).all()
    assert (bits(out) == bits(reference(data, cells, 5, mask, 2)[1])).all()


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("threads", [1, 4])
def test_mask_selecting_no_cell(nm, rng, layout, threads):
    m = random_matrix(rng, np.int32)
    mask = np.zeros(m.num_cells, np.uint8)
    want_sums, want0 = reference(m.arrays(layout)[0], m.cells(layout), m.num_cells, None, 0)
    for method in (1, 2):
        row_sums, out = run(nm, layout, *m.arrays(layout), mask, m.num_cells, method, threads)
        assert (row_sums == want_sums).all() and np.isnan(out).all()
    _, out = run(nm, layout, *m.arrays(layout), mask, m.num_cells, 0, threads)  # method 0 ignores the mask
    assert (bits(out) == bits(want0)).all()


@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_mask_forms(nm, rng, layout):
    m = random_matrix(rng, np.float64)
    base = random_mask(rng, m.num_cells)
    res = lambda mask: run(nm, layout, *m.arrays(layout), mask, m.num_cells, 2, 3)[1]
    assert (bits(res(None)) == bits(res(np.zeros(0, np.uint8)))).all()
    want = bits(res(base))
    for mask in (base != 0, (base != 0).astype(np.int8), np.where(base != 0, 1, 0).astype(np.uint8)):
        assert (bits(res(mask)) == want).all()


@pytest.mark.parametrize(
    "indptr, threads",
    [([0, 5, 5, 6, 10], 2), ([0, 0, 0, 9], 3), ([0, 0, 0, 9], 8), ([0, 1, 1, 1, 1, 1, 2], 5)],
)
@pytest.mark.parametrize("method", [0, 1, 2])
def test_csr_uneven_row_ranges(nm, indptr, threads, method):
    indptr = np.array(indptr, np.int32)
    num_cells, nnz = indptr.size - 1, int(indptr[-1])
    data = np.arange(1, nnz + 1, dtype=np.uint32)
    mask = np.ones(num_cells, np.uint8)
    mask[0] = 0
    cells = np.repeat(np.arange(num_cells), np.diff(indptr))
    want_sums, want = reference(data, cells, num_cells, mask, method)
    row_sums, out = run(nm, "csr", data, np.zeros(nnz, np.int32), indptr, mask, num_cells, method, threads)
    assert (row_sums == want_sums).all() and (bits(out) == bits(want)).all()


@pytest.mark.parametrize("num_elements, num_cells", [(10, 6), (5, 4), (5, 40), (4, 4)])
@pytest.mark.parametrize("method", [0, 1, 2])
def test_csc_element_blocks_smaller_than_team(nm, num_elements, num_cells, method):
    cells = np.arange(num_elements, dtype=np.int64)[::-1] % num_cells
    data = np.linspace(0.5, 9.5, num_elements)
    want_sums, want = reference(data, cells, num_cells, None, method)
    for threads in (1, 4, 16):
        row_sums, out = run(nm, "csc", data, cells, None, None, num_cells, method, threads)
        assert (row_sums == want_sums).all() and (bits(out) == bits(want)).all()


@pytest.mark.parametrize("threads", [1, 4])
def test_csc_clears_whole_row_sums(nm, threads):
    data, cells = np.array([2, 3, 4], np.int64), np.array([1, 0, 1], np.int64)
    row_sums, out = np.full(6, 99, np.uint64), np.zeros(3, np.float32)
    nm.normalize_csc(data, cells, None, None, out, row_sums, 2, 1, threads)
    assert row_sums.tolist() == [3, 6, 0, 0, 0, 0]


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("method", [0, 1, 2])
def test_no_cells_or_no_elements(nm, layout, method):
    for threads in (0, 1, 4):
        # no cells
        out = np.full(0, 5, np.float32)
        row_sums = np.zeros(0, np.uint64)
        empty = np.zeros(0, np.int64)
        getattr(nm, f"normalize_{layout}")(empty.astype(np.float32), empty, np.zeros(1, np.int64), None, out,
                                           row_sums, 0, method, threads)
        # cells without stored elements: totals 0, outputs untouched
        row_sums = np.full(3, 9, np.uint64)
        getattr(nm, f"normalize_{layout}")(empty.astype(np.float32), empty, np.zeros(4, np.int64), None, None,
                                           row_sums, 3, method, threads)
        assert row_sums.tolist() == [0, 0, 0]


def test_stored_value_conversions(nm):
    # one cell per stored value (CSC: every element its own cell)
    values = np.array([2.9, 0.5, -0.5, -3.7, np.nan, np.inf, -np.inf, 1e39, 2.0**63, -(2.0**63), 2.0**64, 1e19])
    expected = [2, 0, 0, 2**64 - 3, TWO63, TWO63, TWO63, TWO63, TWO63, TWO63, TWO63, 10**19]
    cells = np.arange(values.size, dtype=np.int32)
    for threads in (1, 4):
        row_sums, out = run(nm, "csc", values, cells, None, None, values.size, 0, threads)
        assert [int(v) for v in row_sums] == expected
        assert np.isnan(out[[4, 5, 6, 7]]).all()  # NaN, +-inf and beyond-float32 scale to NaN


def count_model(v):
    """A float's count: truncated toward zero and wrapped to uint64 within
    [-2**63, 2**64), else 2**63."""
    v = float(v)
    if not -(2.0**63) <= v < 2.0**64:
        return TWO63
    return int(v) % 2**64


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_stored_value_conversions_in_blocks(nm, dtype):
    # The cells are counted 32 at a time: the odd values inside whole blocks,
    # at every lane, and in the tail.
    with np.errstate(over="ignore"):  # 1e39 is infinite in float32
        values = np.array([2.9, 0.5, -0.5, -3.7, np.nan, np.inf, -np.inf, 1e39, 2.0**63, -(2.0**63), 2.0**64, 1e19,
                           2.0**31, -(2.0**31), 3e9, -3e9, 7.0]).astype(dtype)
    values = np.concatenate([np.roll(values, k) for k in range(4)])
    cells = np.arange(values.size, dtype=np.int32)
    for threads in (1, 4):
        row_sums, _ = run(nm, "csc", values, cells, None, None, values.size, 0, threads)
        assert [int(v) for v in row_sums] == [count_model(v) for v in values]


def test_signed_counts_and_large_unsigned(nm):
    # int32 5 and -2 in one cell: total 3, and -2 scales below -1 to a finite value
    row_sums, out = run(nm, "csr", np.array([5, -2], np.int32), np.zeros(2, np.int32), np.array([0, 2], np.int32),
                        None, 1, 0, 1)
    assert row_sums.tolist() == [3] and int(bits(out)[1]) == 0x433A401B
    # uint64 counts at and above 2^63 convert to float32 correctly rounded
    data = np.array([2**63 + 2**39 + 1, 2**64 - 1, 2**63 + 2**40 - 1, 3, 2**63 - 2**38], np.uint64)
    m = Matrix([0, 0, 1, 1, 2], [0, 1, 0, 1, 0], data, 3, 2)
    for layout in ("csr", "csc"):
        for method in (0, 1, 2):
            want_sums, want = reference(m.arrays(layout)[0], m.cells(layout), 3, None, method)
            row_sums, out = run(nm, layout, *m.arrays(layout), None, 3, method, 2)
            assert (row_sums == want_sums).all() and (bits(out) == bits(want)).all()


@pytest.mark.parametrize("layout", ["csr", "csc"])
def test_outputs_are_assigned_not_added_to(nm, rng, layout):
    m = random_matrix(rng, np.int64)
    a = run(nm, layout, *m.arrays(layout), None, m.num_cells, 2, 3, out_fill=0, sums_fill=0)
    b = run(nm, layout, *m.arrays(layout), None, m.num_cells, 2, 3, out_fill=-7, sums_fill=2**64 - 1)
    assert (a[0] == b[0]).all() and (bits(a[1]) == bits(b[1])).all()


def test_csr_ignores_indices(nm, rng):
    m = random_matrix(rng, np.float32)
    data, indices, indptr = m.csr
    a = run(nm, "csr", data, indices, indptr, None, m.num_cells, 1, 3)
    b = run(nm, "csr", data, np.zeros(0, np.int32), indptr, None, m.num_cells, 1, 3)
    assert (bits(a[1]) == bits(b[1])).all()


# ---- binding and routing ----------------------------------------------------


def test_function_table(nm):
    keys = [f"{C_NAMES[d]}|{C_NAMES[i]}" for d, i in VARIANTS]
    for name in ("normalize_csr", "normalize_csc"):
        fn = getattr(nm, name)
        assert list(fn.__signatures__) == keys
        assert fn["float|long long"].__qualname__ == (
            f"{name}[const float[::1],const long long[::1],const long long[::1]]")
        assert fn["double", "int"] is fn.__signatures__["double|int"]


def example_args(dtype=np.int32, itype=np.int32, ptype=None):
    return [np.array([1, 3, 2], dtype), np.array([0, 1, 0], itype), np.array([0, 2, 3], ptype or itype), None,
            np.zeros(3, np.float32), np.zeros(2, np.uint64), 2, 1, 2]


@pytest.mark.parametrize("name", ["normalize_csr", "normalize_csc"])
@pytest.mark.parametrize(
    "change, exc, message",
    [
        ({1: np.zeros(3, np.uint32)}, TypeError, "Function call with ambiguous argument types"),
        ({0: np.zeros(3, np.int16)}, TypeError, "Function call with ambiguous argument types"),
        ({0: np.zeros((3, 1), np.int32)}, TypeError, "Function call with ambiguous argument types"),
        ({2: np.array([0, 2, 3], np.int64)}, ValueError, "Buffer dtype mismatch, expected 'const int' but got 'long long'"),
        ({3: np.ones(2, np.int16)}, ValueError, "Buffer dtype mismatch, expected 'char' but got 'short'"),
        ({3: readonly(np.ones(2, np.uint8))}, ValueError, "read-only"),
        ({8: -1}, OverflowError, "can't convert negative value to unsigned int"),
        ({6: -1}, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
        ({7: 2**32}, OverflowError, "value too large to convert to unsigned int"),
    ],
)
def test_binding_errors(nm, name, change, exc, message):
    args = example_args()
    for k, v in change.items():
        args[k] = v
    with pytest.raises(exc, match=message.replace("(", r"\(").replace(")", r"\)")):
        getattr(nm, name)(*args)
    assert not args[4].any() and not args[5].any()


@pytest.mark.parametrize("name", ["normalize_csr", "normalize_csc"])
def test_call_forms(nm, name):
    fn = getattr(nm, name)
    with pytest.raises(TypeError, match=r"^Expected at least 9 arguments, got 1$"):
        fn(np.zeros(3, np.int32))
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes exactly 9 positional arguments \(8 given\)$"):
        fn(*example_args()[:8])
    # int32 data with int64 indices picks "int|long long": an int32 indptr is refused by that variant
    with pytest.raises(ValueError, match="expected 'const long long' but got 'int'"):
        fn(*example_args(np.int32, np.int64, np.int32))
    # keywords route as positions do; read-only inputs are accepted
    pos = example_args(np.float64, np.int32)
    fn(*pos)
    kw = example_args(np.float64, np.int32)
    names = ["data", "indices", "indptr", "SCREEN_column", "normalized_data", "row_sums", "num_cells",
             "method_number", "num_threads"]
    kw[0], kw[1], kw[2] = readonly(kw[0]), readonly(kw[1]), readonly(kw[2])
    fn(**dict(zip(names, kw)))
    assert (bits(kw[4]) == bits(pos[4])).all() and (kw[5] == pos[5]).all()
    fn(*example_args()[:3], None, *example_args()[4:6], 2.9, 1.7, 2.2)  # floats truncate


# ---- refused calls (nothing written) ----------------------------------------


@pytest.mark.parametrize("layout", ["csr", "csc"])
@pytest.mark.parametrize("threads", [1, 2])
def test_unknown_method_is_refused(nm, layout, threads):
    args = example_args()
    args[4][:] = 5
    args[5][:] = 5
    args[7], args[8] = 3, threads
    with pytest.raises(ValueError, match="^method_number must be 0, 1 or 2$"):
        getattr(nm, f"normalize_{layout}")(*args)
    assert (args[4] == 5).all() and (args[5] == 5).all()


@pytest.mark.parametrize(
    "layout, change, name",
    [
        ("csr", {2: np.array([0, 2], np.int32)}, "indptr"),
        ("csr", {2: None}, "indptr"),
        ("csr", {0: np.array([1, 3], np.int32)}, "data"),
        ("csr", {4: np.zeros(2, np.float32)}, "normalized_data"),
        ("csr", {5: None}, "row_sums"),
        ("csr", {3: np.ones(1, np.uint8)}, "SCREEN_column"),
        ("csc", {1: np.array([0, 1], np.int32)}, "indices"),
        ("csc", {4: None}, "normalized_data"),
        ("csc", {5: np.zeros(1, np.uint64)}, "row_sums"),
        ("csc", {3: np.ones(1, np.uint8)}, "SCREEN_column"),
    ],
)
@pytest.mark.parametrize("threads", [1, 2])
def test_arrays_too_short_are_refused(nm, layout, change, name, threads):
    args = example_args()
    args[8] = threads
    for k, v in change.items():
        args[k] = v
    with pytest.raises(ValueError, match=f"^{name} (must be an array|has .* elements)"):
        getattr(nm, f"normalize_{layout}")(*args)
    for out in (args[4], args[5]):
        assert out is None or not out.any()


def test_csr_longer_indptr_visits_num_cells_rows(nm, rng):
    m = random_matrix(rng, np.int32)
    data, indices, indptr = m.csr
    longer = np.concatenate([indptr, indptr[-1:] + [0, 3, 9]]).astype(indptr.dtype)
    padded = np.concatenate([data, np.full(9, 5, data.dtype)])
    want = run(nm, "csr", padded, indices, longer, None, m.num_cells, 1, 1)
    for threads in (2, 5):
        got = run(nm, "csr", padded, indices, longer, None, m.num_cells, 1, threads)
        assert (got[0] == want[0]).all() and (bits(got[1]) == bits(want[1])).all()


# ---- loading and worker failures (fresh interpreters) -----------------------

LOAD_PRELUDE = textwrap.dedent("""
    import sys, types
    import korvel.x86_64_v2.corekit as real
    table = dict(real.__native_table__)
    fake = types.ModuleType(real.__name__)
    sys.modules[real.__name__] = fake
    B32, B64 = "get_thread_offset[const int[::1]]", "get_thread_offset[const long long[::1]]"
    aliases = sorted(k for k in table if k.endswith("get_thread_offset") and "[" not in k and k != "get_thread_offset")
""")


@pytest.mark.parametrize("case", ["aliases_only", "missing"])
def test_loading_against_shared_core_table(case):
    load("korvel.x86_64_v2.corekit")
    body = {
        "aliases_only": """
            fake.__native_table__ = {a: table[a] for a in aliases}
            import numpy as np
            from korvel.x86_64_v2 import normalize
            out, rs = np.zeros(3, np.float32), np.zeros(2, np.uint64)
            normalize.normalize_csr(np.array([1, 3, 2], np.int32), None, np.array([0, 2, 3], np.int32), None,
                                    out, rs, 2, 1, 2)
            print(rs.tolist())
        """,
        "missing": """
            fake.__native_table__ = {B32: table[B32]}
            try:
                from korvel.x86_64_v2 import normalize
            except ImportError as e:
                print(type(e).__name__, e, aliases[1])
        """,
    }[case]
    out = run_python(LOAD_PRELUDE + textwrap.dedent(body)).stdout.strip()
    if case == "aliases_only":
        assert out == "[4, 2]"
    else:
        msg, alias = out.rsplit(" ", 1)
        assert msg == f"ImportError korvel.x86_64_v2.corekit does not export expected C function {alias}"


MEMORY_SCRIPT = textwrap.dedent("""
    import resource, traceback
    import numpy as np
    from korvel.x86_64_v2 import normalize
    num_cells = 1 << 24
    data = np.array([1.5, 2.0, 3.0, 4.0], np.float64)
    cells = np.array([0, 1, 2, num_cells - 1], np.int64)
    normalize.normalize_csc(data, cells % 8, None, None, np.zeros(4, np.float32), np.zeros(8, np.uint64), 8, 0, 4)
    out, row_sums = np.full(4, 7, np.float32), np.full(num_cells, 7, np.uint64)
    vm = [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize")][0]
    resource.setrlimit(resource.RLIMIT_AS, (vm + (16 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        normalize.normalize_csc(data, cells, None, None, out, row_sums, num_cells, 1, 4)
        print("no error")
    except MemoryError as e:
        # the last thread's block went straight into row_sums; nothing was normalised
        print("MemoryError", traceback.extract_tb(e.__traceback__)[-1].name, (out == 7).all(),
              int(row_sums[num_cells - 1]), int(row_sums[:num_cells - 1].sum()))
""")


@no_asan
def test_scatter_worker_memory_error():
    out = run_python(MEMORY_SCRIPT).stdout.strip()
    assert out == f"MemoryError {MOD}.normalize_csc True 4 0"
