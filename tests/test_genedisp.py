"""genedisp: per-gene means, variances, stored-entry counts and clipped sums."""
import array
import inspect
import re
import textwrap

import numpy as np
import pytest

from conftest import CAPSULES, C_NAMES, INDEX_TYPES, NULL_ARRAY, THREAD_COUNTS, VARIANTS, VARIANT_IDS, load, no_asan, run_python

MOD = "korvel.x86_64_v2.genedisp"
FUNCTIONS = ("gene_mean_and_variance_csr", "gene_mean_and_variance_csc", "clipped_sum_csr", "clipped_sum_csc")


@pytest.fixture(scope="module")
def gd():
    return load(MOD)


# ---- independent NumPy reference ----------------------------------------------


def to_u64(x):
    """Stored values as the unsigned 64-bit integers that are summed."""
    x = np.asarray(x)
    if x.dtype.kind == "i":
        return x.astype(np.int64).view(np.uint64)
    if x.dtype.kind == "u":
        return x.astype(np.uint64)
    out = np.full(x.shape, 1 << 63, np.uint64)
    with np.errstate(invalid="ignore"):
        low = (x >= -(2.0**63)) & (x < 2.0**63)
        high = (x >= 2.0**63) & (x < 2.0**64)
    out[low] = np.trunc(x[low]).astype(np.int64).view(np.uint64)
    out[high] = np.trunc(x[high]).astype(np.uint64)
    return out


def gene_totals(values, genes, G, clip=None):
    """Per-gene (S, Q, n) modulo 2^64; with `clip`, n counts the values above it."""
    S, Q, n = (np.zeros(G, np.uint64) for _ in range(3))
    if clip is None:
        keep = np.ones(len(values), bool)
        np.add.at(n, genes, np.uint64(1))
    else:
        keep = ~(values.astype(np.float32) > clip[genes])
        np.add.at(n, genes[~keep], np.uint64(1))
    np.add.at(S, genes[keep], values[keep])
    np.add.at(Q, genes[keep], values[keep] * values[keep])
    return S, Q, n


def mean_var(S, Q, num_cells):
    with np.errstate(all="ignore"):
        inv_n = np.float32(1) / np.float32(np.uint64(num_cells))
        inv_pairs = np.float64(1) / np.float64((num_cells * (num_cells - 1)) % 2**64)
        mean = S.astype(np.float32) * inv_n
        Sd = S.astype(np.float64)
        var = ((Q.astype(np.float64) * np.float64(num_cells) - Sd * Sd) * inv_pairs).astype(np.float32)
    return mean, var


def clipped(S, Q, N, clip):
    with np.errstate(all="ignore"):
        nc = N.astype(np.float32) * clip
        return nc + S.astype(np.float32), nc * clip + Q.astype(np.float32)


def csr_entries(indptr, rows):
    """Positions of the stored entries of `rows`, in order, repeats included."""
    ip = indptr.astype(np.int64)
    return np.concatenate([np.arange(ip[r], ip[r + 1]) for r in rows] + [np.zeros(0, np.int64)])


def same(a, b):
    """Equal bit for bit up to NaN payloads."""
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype
    np.testing.assert_array_equal(a, b)
    both = ~np.isnan(a.astype(np.float64)) if a.dtype.kind == "f" else np.ones(a.shape, bool)
    if a.dtype.kind == "f":
        np.testing.assert_array_equal(np.signbit(a[both]), np.signbit(b[both]))


# ---- test matrices -------------------------------------------------------------


class Matrix:
    """A cells-by-genes matrix in CSR and CSC form, with explicit zeros."""

    def __init__(self, rows, cols, values, n_cells, n_genes):
        self.n_cells, self.n_genes = n_cells, n_genes
        order = np.lexsort((cols, rows))
        self.rows, self.cols, self.values = rows[order], cols[order], values[order]
        self.indptr = np.searchsorted(self.rows, np.arange(n_cells + 1)).astype(np.int64)
        corder = np.lexsort((self.rows, self.cols))
        self.csc_order = corder
        self.csc_indptr = np.searchsorted(self.cols[corder], np.arange(n_genes + 1)).astype(np.int64)

    def csr(self, dtype, itype):
        return self.values.astype(dtype), self.cols.astype(itype), self.indptr.astype(itype)

    def csc(self, dtype, itype):
        o = self.csc_order
        return self.values[o].astype(dtype), self.rows[o].astype(itype), self.csc_indptr.astype(itype)


def random_matrix(rng, n_cells=300, n_genes=60, big=True, fractions=False):
    """Negative-binomial counts with skewed row lengths and a few heavy genes."""
    lengths = np.minimum(rng.lognormal(1.5, 1.1, n_cells).astype(np.int64), n_genes)
    lengths[rng.random(n_cells) < 0.1] = 0
    rows = np.repeat(np.arange(n_cells), lengths)
    weights = rng.pareto(1.0, n_genes) + 0.05
    cols = np.concatenate([rng.choice(n_genes, k, replace=False, p=weights / weights.sum()) for k in lengths]
                          + [np.zeros(0, np.int64)])
    values = rng.negative_binomial(2, 0.3, len(rows)).astype(np.float64)  # zeros stay as explicit zeros
    if big:  # values whose squares and sums wrap modulo 2^64
        values[rng.random(len(values)) < 0.03] = 2.0**31 - 1
    if fractions:
        values += np.floor(rng.random(len(values)) * 10) / 10  # fractions are cut off
    return Matrix(rows, cols, values, n_cells, n_genes)


@pytest.fixture(scope="module")
def matrix():
    return random_matrix(np.random.default_rng(2024))


@pytest.fixture(scope="module")
def matrix_frac():
    return random_matrix(np.random.default_rng(2024), fractions=True)


# ---- calls with fresh outputs --------------------------------------------------


def mv_csr(gd, data, indices, indptr, cells, num_cells, G, threads, fill=-7):
    mean, var = np.full(G, fill, np.float32), np.full(G, fill, np.float32)
    nnz = np.full(G, 77, np.uint32)
    assert gd.gene_mean_and_variance_csr(data, indices, indptr, cells, num_cells, G, mean, var, nnz, threads) is None
    return mean, var, nnz


def mv_csc(gd, data, indices, indptr, mask, num_cells, G, threads):
    mean, var, nnz = np.full(G, -7, np.float32), np.full(G, -7, np.float32), np.full(G, 77, np.uint32)
    assert gd.gene_mean_and_variance_csc(data, indices, indptr, mask, num_cells, G, mean, var, nnz, threads) is None
    return mean, var, nnz


def cs_csr(gd, data, indices, indptr, num_cells, G, cells, clip, threads):
    s, q = np.full(G, -7, np.float32), np.full(G, -7, np.float32)
    assert gd.clipped_sum_csr(data, indices, indptr, num_cells, G, cells, clip, s, q, threads) is None
    return s, q


def cs_csc(gd, data, indices, indptr, mask, clip, threads):
    G = len(indptr) - 1
    s, q = np.full(G, -7, np.float32), np.full(G, -7, np.float32)
    assert gd.clipped_sum_csc(data, indices, indptr, mask, clip, s, q, threads) is None
    return s, q


def for_all_threads(fn):
    """fn(threads) for every thread count; all results identical; returns one."""
    first = fn(THREAD_COUNTS[0])
    for t in THREAD_COUNTS[1:]:
        for a, b in zip(first, fn(t)):
            same(a, b)
    return first


# ---- module, function objects and dispatch -------------------------------------


def test_function_objects(gd):
    keys = [f"{C_NAMES[d]}|{C_NAMES[i]}" for d, i in VARIANTS]
    for name in FUNCTIONS:
        f = getattr(gd, name)
        assert list(f.__signatures__) == keys
        assert f.__name__ == f.__qualname__ == name
        assert f.__module__ == MOD
        for d, i in VARIANTS:
            v = f[C_NAMES[d], C_NAMES[i]]
            assert v is f[f"{C_NAMES[d]}|{C_NAMES[i]}"]
            assert v.__qualname__ == f"{name}[const {C_NAMES[d]}[::1],const {C_NAMES[i]}[::1],const {C_NAMES[i]}[::1]]"
            assert v.__module__ == MOD and v.__signatures__ is None and v.__defaults__ == ()
        params = inspect.signature(f).parameters
        assert f.__defaults__ == () and f.__code__.co_varnames[:len(params)] == tuple(params)
    assert len(inspect.signature(gd.clipped_sum_csc).parameters) == 8
    assert list(vars(gd))[-1] == "__test__" and gd.__test__ == {}
    assert load(MOD) is gd


def _ro(a):
    a = np.array(a)
    a.setflags(write=False)
    return a


F64, I32, I64 = np.zeros(3), np.zeros(3, np.int32), np.zeros(3, np.int64)
IP32, IP64 = np.array([0, 3], np.int32), np.array([0, 3], np.int64)
OUT = np.zeros(4, np.float32)
CNT = np.zeros(4, np.uint32)


def mv_args(data=F64, indices=I32, indptr=IP32, **over):
    args = dict(data=data, indices=indices, indptr=indptr, cell_indices=None, num_cells=1, num_dataset_genes=4,
                mean=OUT.copy(), var=OUT.copy(), nonzero_count=CNT.copy(), num_threads=1)
    args.update(over)
    return args


@pytest.mark.parametrize(
    "call, exc, message",
    [
        # dispatch
        (lambda gd: gd.gene_mean_and_variance_csr(*mv_args(indices=np.zeros(3, np.uint32)).values()), TypeError,
         "Function call with ambiguous argument types"),
        (lambda gd: gd.gene_mean_and_variance_csr(*mv_args(data=[1.0, 2.0]).values()), TypeError,
         "Function call with ambiguous argument types"),
        (lambda gd: gd.gene_mean_and_variance_csr(*mv_args(data=np.zeros(3, np.float16)).values()), TypeError,
         "Function call with ambiguous argument types"),
        (lambda gd: gd.clipped_sum_csc(np.zeros((2, 2)), I32, IP32, None, OUT, OUT, OUT, 1), TypeError,
         "Function call with ambiguous argument types"),
        (lambda gd: gd.clipped_sum_csc([1], [2], IP32, None, OUT, OUT, OUT, 1), TypeError,
         "Function call with ambiguous argument types"),
        (lambda gd: gd.gene_mean_and_variance_csr(data=F64), TypeError, "Expected at least 10 arguments, got 0"),
        (lambda gd: gd.clipped_sum_csc(F64), TypeError, "Expected at least 8 arguments, got 1"),
        # binding: counts and keywords
        (lambda gd: gd.gene_mean_and_variance_csr(*mv_args().values(), 1), TypeError,
         "gene_mean_and_variance_csr() takes exactly 10 positional arguments (11 given)"),
        (lambda gd: gd.gene_mean_and_variance_csr(*list(mv_args().values())[:9]), TypeError,
         "gene_mean_and_variance_csr() takes exactly 10 positional arguments (9 given)"),
        (lambda gd: gd.gene_mean_and_variance_csr(F64, I32, IP32, **{k: v for k, v in list(mv_args().items())[3:9]}),
         TypeError, "gene_mean_and_variance_csr() takes exactly 10 positional arguments (9 given)"),
        (lambda gd: gd.gene_mean_and_variance_csr(F64, **mv_args()), TypeError,
         "gene_mean_and_variance_csr() got multiple values for keyword argument 'data'"),
        (lambda gd: gd.gene_mean_and_variance_csr(**mv_args(cells=None)), TypeError,
         "gene_mean_and_variance_csr() got an unexpected keyword argument 'cells'"),
        # binding: buffers ('int' and 'long long' variants chosen by indices)
        (lambda gd: gd.gene_mean_and_variance_csr(**mv_args(indptr=IP64)), ValueError,
         "Buffer dtype mismatch, expected 'const int' but got 'long long'"),
        (lambda gd: gd.gene_mean_and_variance_csr(**mv_args(indices=I64)), ValueError,
         "Buffer dtype mismatch, expected 'const long long' but got 'int'"),
        (lambda gd: gd.gene_mean_and_variance_csr(**mv_args(cell_indices=np.zeros(1, np.int32))), ValueError,
         "Buffer dtype mismatch, expected 'const long long' but got 'int'"),
        (lambda gd: gd.gene_mean_and_variance_csr(**mv_args(mean=np.zeros(4))), ValueError,
         "Buffer dtype mismatch, expected 'float' but got 'double'"),
        (lambda gd: gd.gene_mean_and_variance_csr(**mv_args(mean=np.zeros((2, 2), np.float32))), ValueError,
         "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (lambda gd: gd.gene_mean_and_variance_csr(**mv_args(mean=np.zeros(8, np.float32)[::2])), ValueError,
         "ndarray is not C-contiguous"),
        (lambda gd: gd.gene_mean_and_variance_csr(**mv_args(mean=_ro(OUT))), ValueError, "read-only"),
        (lambda gd: gd.clipped_sum_csc(F64, I32, IP32, _ro(np.ones(3, bool)), OUT, OUT, OUT, 1), ValueError,
         "read-only"),
        (lambda gd: gd.clipped_sum_csc(F64, I32, IP32, np.ones(3, np.int16), OUT, OUT, OUT, 1), ValueError,
         "Buffer dtype mismatch, expected 'char' but got 'short'"),
        (lambda gd: gd.clipped_sum_csc["float|long long"](F64, I64, IP64, None, OUT, OUT, OUT, 1), ValueError,
         "Buffer dtype mismatch, expected 'const float' but got 'double'"),
        # binding: scalars
        (lambda gd: gd.gene_mean_and_variance_csr(**mv_args(num_threads=-1)), OverflowError,
         "can't convert negative value to unsigned int"),
        (lambda gd: gd.gene_mean_and_variance_csr(**mv_args(num_cells=-1)), OverflowError,
         "can't convert negative value to unsigned PY_LONG_LONG"),
        (lambda gd: gd.gene_mean_and_variance_csr(**mv_args(num_dataset_genes=2**32)), OverflowError, ""),
        (lambda gd: gd.gene_mean_and_variance_csr(**mv_args(num_cells=2**64)), OverflowError, ""),
        (lambda gd: gd.gene_mean_and_variance_csr(**mv_args(num_threads="2")), TypeError, "an integer is required"),
    ],
)
def test_dispatch_and_binding_errors(gd, call, exc, message):
    with pytest.raises(exc) as info:
        call(gd)
    assert type(info.value) is exc
    assert message in str(info.value)


def test_binding_failure_names_the_function_and_writes_nothing(gd):
    args = mv_args(num_threads=-1)
    with pytest.raises(OverflowError) as info:
        gd.gene_mean_and_variance_csr(**args)
    assert f"{MOD}.gene_mean_and_variance_csr" in [e.name for e in info.traceback]
    assert not args["mean"].any() and not args["nonzero_count"].any()


def test_accepted_arguments(gd):
    # None data names "int" and binds empty; a read-only input is fine; 4.9 threads bind as 4
    mean, var, nnz = mv_csr(gd, None, np.zeros(0, np.int32), None, None, 3, 2, 4.9)
    same(mean, np.zeros(2, np.float32))
    same(nnz, np.zeros(2, np.uint32))
    ro = dict(data=_ro([1.0, 2.0]), indices=_ro(np.array([0, 1], np.int64)), indptr=_ro(np.array([0, 2], np.int64)))
    mean, var, nnz = mv_csr(gd, *ro.values(), _ro(np.array([0, 0])), 2, 2, np.uint8(2))
    same(mean, np.array([1, 2], np.float32))
    s, q = cs_csc(gd, *ro.values(), None, _ro(np.full(1, 1.5, np.float32)), 1)
    same(s, np.array([2.5], np.float32))
    # a non-NumPy buffer names its type; any writable one-byte mask binds
    s2, _ = cs_csc(gd, array.array("f", [1.0, 2.0]), array.array("q", [0, 1]), ro["indptr"], None,
                   np.full(1, 1.5, np.float32), 1)
    same(s2, s)
    for mask in (None, np.zeros(0, bool), np.ones(2, bool), np.ones(2, np.int8), np.ones(2, np.uint8)):
        same(cs_csc(gd, *ro.values(), mask, np.full(1, 1.5, np.float32), 1)[0], s)


@pytest.mark.parametrize(
    "keys, outcome",
    [
        ({"numbered": True, "bracketed": False}, "ok"),
        ({"numbered": False, "bracketed": True}, "ok"),
        ({"numbered": True, "bracketed": True, "bad_label": "get_thread_offset[const int[::1]]"},
         "TypeError: C function korvel.x86_64_v2.corekit.get_thread_offset[const int[::1]] has wrong signature"),
        ({"numbered": True, "bracketed": True, "drop": ["get_thread_offset[const long long[::1]]",
                                                        "__variant_1get_thread_offset"]},
         "ImportError: korvel.x86_64_v2.corekit does not export expected C function __variant_1get_thread_offset"),
    ],
)
def test_binds_get_thread_offset_from_corekit(keys, outcome):
    proc = run_python(CAPSULES + textwrap.dedent(f"""
        import ctypes, sys, types
        import numpy as np
        import korvel.x86_64_v2.corekit as real
        keys = {keys!r}
        table = {{}}
        wanted = ("get_thread_offset[const int[::1]]", "get_thread_offset[const long long[::1]]",
                  "__variant_0get_thread_offset", "__variant_1get_thread_offset")
        for k, cap in real.__native_table__.items():
            if k not in wanted:
                continue
            if (k.startswith("__variant_") and keys["numbered"]) or (k.endswith("]") and keys["bracketed"]):
                table[k] = cap
        for k in keys.get("drop", []):
            table.pop(k, None)
        if "bad_label" in keys:
            table[keys["bad_label"]] = make_capsule(0x1000, "row_range (native_view)")
        fake = types.ModuleType("korvel.x86_64_v2.corekit")
        fake.__native_table__ = table
        sys.modules["korvel.x86_64_v2.corekit"] = fake
        try:
            from korvel.x86_64_v2 import genedisp as gd
        except (ImportError, TypeError) as e:
            print(type(e).__name__ + ": " + str(e))
            raise SystemExit
        # both index widths run their parallel regions through the bound entries
        for it in (np.int32, np.int64):
            s = np.zeros(3, np.float32); q = s.copy()
            gd.clipped_sum_csc(np.ones(6), np.arange(6, dtype=it), np.array([0, 2, 4, 6], it), None,
                               np.full(3, 9, np.float32), s, q, 3)
            assert s.tolist() == [2, 2, 2], s
        print("ok")
    """))
    assert proc.stdout.strip().startswith(outcome), proc.stdout


# ---- results against the reference ---------------------------------------------


@pytest.mark.parametrize("dtype, itype", VARIANTS, ids=VARIANT_IDS)
def test_variants_match_reference_for_every_thread_count(gd, dtype, itype, matrix, matrix_frac):
    m = matrix_frac if np.dtype(dtype).kind == "f" else matrix
    rng = np.random.default_rng(7)
    G, n = m.n_genes, m.n_cells
    data, indices, indptr = m.csr(dtype, itype)
    cdata, cindices, cindptr = m.csc(dtype, itype)
    values = to_u64(data)
    cells = rng.choice(n, 120, replace=True)  # repeats count once per listing
    mask = (rng.random(n) < 0.4).view(np.uint8)
    clip = rng.choice(np.array([0, 1, 2.5, 4, 7, 30, 2.0**31], np.float32), G)

    # CSR over all stored entries, then over a cell list
    S, Q, N = gene_totals(values, indices.astype(np.int64), G)
    mean, var = mean_var(S, Q, n)
    got = for_all_threads(lambda t: mv_csr(gd, data, indices, indptr, None, n, G, t))
    same(got[0], mean), same(got[1], var), same(got[2], N.astype(np.uint32))
    pos = csr_entries(indptr, cells)
    S, Q, N = gene_totals(values[pos], indices[pos].astype(np.int64), G)
    mean, var = mean_var(S, Q, len(cells))
    got = for_all_threads(lambda t: mv_csr(gd, data, indices, indptr, cells, len(cells), G, t))
    same(got[0], mean), same(got[1], var), same(got[2], N.astype(np.uint32))
    # CSC over all stored entries, then under a mask
    col = np.repeat(np.arange(G), np.diff(m.csc_indptr))
    S, Q, N = gene_totals(to_u64(cdata), col, G)
    mean, var = mean_var(S, Q, n)
    got = for_all_threads(lambda t: mv_csc(gd, cdata, cindices, cindptr, None, n, G, t))
    same(got[0], mean), same(got[1], var), same(got[2], N.astype(np.uint32))
    keep = mask[cindices] != 0
    S, Q, N = gene_totals(to_u64(cdata)[keep], col[keep], G)
    mean, var = mean_var(S, Q, int(mask.sum()))
    got = for_all_threads(lambda t: mv_csc(gd, cdata, cindices, cindptr, mask, int(mask.sum()), G, t))
    same(got[0], mean), same(got[1], var), same(got[2], N.astype(np.uint32))

    # clipped sums: CSR all rows and a cell list, CSC all and masked
    S, Q, N = gene_totals(values, indices.astype(np.int64), G, clip)
    want = clipped(S, Q, N, clip)
    for got in (for_all_threads(lambda t: cs_csr(gd, data, indices, indptr, n, G, None, clip, t)),
                for_all_threads(lambda t: cs_csc(gd, cdata, cindices, cindptr, None, clip, t))):
        same(got[0], want[0]), same(got[1], want[1])
    S, Q, N = gene_totals(values[pos], indices[pos].astype(np.int64), G, clip)
    want = clipped(S, Q, N, clip)
    got = for_all_threads(lambda t: cs_csr(gd, data, indices, indptr, len(cells), G, cells, clip, t))
    same(got[0], want[0]), same(got[1], want[1])
    S, Q, N = gene_totals(to_u64(cdata)[keep], col[keep], G, clip)
    want = clipped(S, Q, N, clip)
    got = for_all_threads(lambda t: cs_csc(gd, cdata, cindices, cindptr, mask, clip, t))
    same(got[0], want[0]), same(got[1], want[1])


@pytest.mark.parametrize("itype", INDEX_TYPES)
def test_csr_on_a_cell_subset_equals_csc_with_the_matching_mask(gd, matrix, itype):
    rng = np.random.default_rng(3)
    G, n = matrix.n_genes, matrix.n_cells
    data, indices, indptr = matrix.csr(np.uint32, itype)
    cdata, cindices, cindptr = matrix.csc(np.uint32, itype)
    cells = np.sort(rng.choice(n, 90, replace=False))
    mask = np.isin(np.arange(n), cells)
    clip = rng.choice(np.array([1, 3, 8], np.float32), G)
    for t in (1, 4):
        for a, b in zip(mv_csr(gd, data, indices, indptr, cells, len(cells), G, t),
                        mv_csc(gd, cdata, cindices, cindptr, mask, len(cells), G, t)):
            same(a, b)
        for a, b in zip(cs_csr(gd, data, indices, indptr, len(cells), G, cells, clip, t),
                        cs_csc(gd, cdata, cindices, cindptr, mask, clip, t)):
            same(a, b)


def one_gene_each(values, dtype, itype=np.int64):
    """CSR and CSC arrays of a 1-cell matrix whose gene g stores values[g]."""
    G = len(values)
    data = np.array(values, dtype)
    csr = (data, np.arange(G, dtype=itype), np.array([0, G], itype))
    csc = (data, np.zeros(G, itype), np.arange(G + 1, dtype=itype))
    return csr, csc


CONVERSIONS = [(-1.0, 2**64 - 1), (0.4, 0), (2.9, 2), (-1.5, 2**64 - 1), (-0.5, 0), (float("nan"), 2**63),
               (float("inf"), 2**63), (float("-inf"), 2**63), (1.5e19, None), (3e19, 2**63), (-1e19, 2**63)]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_float_conversion_table(gd, dtype):
    stored = [v for v, _ in CONVERSIONS]
    # 1.5e19 lies in [2^63, 2^64): its integer value in the variant's own precision
    expected = np.array([int(dtype(v)) if e is None else e for v, e in CONVERSIONS], np.uint64)
    G = len(stored)
    csr, csc = one_gene_each(stored, dtype)
    S, Q = expected, expected * expected
    for num_cells in (1, 2):
        mean, var = mean_var(S, Q, num_cells)
        for t in (1, 3):
            got = mv_csr(gd, *csr, None, num_cells, G, t)
            same(got[0], mean), same(got[1], var), same(got[2], np.ones(G, np.uint32))
            got = mv_csc(gd, *csc, None, num_cells, G, t)
            same(got[0], mean), same(got[1], var), same(got[2], np.ones(G, np.uint32))
    # the clip test sees the converted integer: only 0.4, 2.9 and -0.5 stay below 2.5
    clip = np.full(G, 2.5, np.float32)
    want_s = np.array([2 if v == 2.9 else 0 if e == 0 else 2.5 for v, e in zip(stored, expected)], np.float32)
    for got in (cs_csr(gd, *csr, 1, G, None, clip, 1), cs_csc(gd, *csc, None, clip, 2)):
        same(got[0], want_s)
        same(got[1], want_s * want_s)


@pytest.mark.parametrize(
    "dtype, values, clip, want_sum, want_sq",
    [
        (np.int32, [1, 2, 3, 7], 2.5, 8, 17.5),
        (np.int32, [3, 1], 3.0, 4, 10),                     # equal to the clip value: not clipped
        (np.float32, [2.9], 2.5, 2, 4),                       # truncated first, then below
        (np.float32, [3.2], 2.5, 2.5, 6.25),
        (np.float64, [-0.5], 2.5, 0, 0),
        (np.float64, [-1.5, float("nan")], 2.5, 5, 12.5),
        (np.int32, [-1], 2.5, 2.5, 6.25),                     # 2^64 - 1 exceeds every smaller clip value
        (np.int64, [0, 1, 5], -1.0, -3, 3),                   # negative clip: every entry, zeros too
        (np.int32, [1, 2], float("nan"), float("nan"), float("nan")),
        (np.int32, [1, 2], float("inf"), float("nan"), float("nan")),
        (np.uint64, [2**24 + 1], 2.0**24, 2.0**24, float(np.float32((2**24 + 1) ** 2))),  # compared as float32
        (np.uint64, [2**32], 2.0**33, 2.0**32, 0),            # square wraps to 0
        (np.int32, [], 2.5, 0, 0),
    ],
)
def test_clipping_cases(gd, dtype, values, clip, want_sum, want_sq):
    data = np.array(values, dtype)
    k = len(values)
    clip_val = np.array([clip, 1.0], np.float32)  # the second gene is empty
    want = (np.array([want_sum, 0], np.float32), np.array([want_sq, 0], np.float32))
    for itype in INDEX_TYPES:
        rows = (data, np.zeros(k, itype), np.array(np.r_[0, np.arange(1, k + 1)], itype))  # one entry per cell
        cols = (data, np.arange(k, dtype=itype), np.array([0, k, k], itype))
        for t in (1, 2, 5):
            for got in (cs_csr(gd, *rows, k, 2, None, clip_val, t),
                        cs_csr(gd, *rows, k, 2, np.arange(k), clip_val, t) if k else want,
                        cs_csc(gd, *cols, None, clip_val, t)):
                same(got[0], want[0]), same(got[1], want[1])


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "dtype, values, rows, mask, num_cells, want",
    [
        (np.int32, [1, 2, 3], [0, 1, 2], None, 3, (2.0, 1.0, 3)),
        (np.int32, [1, 2, 3], [0, 1, 2], [1, 0, 1], 2, (2.0, 2.0, 2)),
        (np.float32, [2.9, 0.4], [0, 1], None, 4, (0.5, 1.0, 2)),
        (np.int32, [0, 0], [0, 1], None, 3, (0.0, 0.0, 2)),   # explicit zeros are counted
        (np.int32, [4, 5], [0, 1], [0, 0], 3, (0.0, 0.0, 0)), # all masked out: not the unmasked result
        (np.int32, [], [], None, 2, (0.0, 0.0, 0)),
        (np.int32, [3], [0], None, 1, (3.0, NAN, 1)),          # one cell: Q n - S^2 = 0 times infinity
        (np.int32, [1, 2], [0, 1], None, 1, (3.0, -INF, 2)),
        (np.int32, [], [], None, 0, (NAN, NAN, 0)),
        (np.int32, [2], [0], None, 0, (INF, -INF, 1)),
        (np.int32, [-1], [0], None, 2, (2.0**63, -(2.0**127), 1)),
        (np.float64, [NAN], [0], None, 2, (2.0**62, -(2.0**125), 1)),
    ],
)
def test_mean_and_variance_cases(gd, dtype, values, rows, mask, num_cells, want):
    """One gene (plus an empty one) over cells 0..2."""
    k = len(values)
    data = np.array(values, dtype)
    want = tuple(np.array([w, z], t) for w, z, t in zip(want, (0 if num_cells else NAN, 0 if num_cells > 1 else NAN,
                                                             0), (np.float32, np.float32, np.uint32)))
    for itype in INDEX_TYPES:
        indptr = np.searchsorted(np.array(rows), np.arange(4)).astype(itype)
        csr = (data, np.zeros(k, itype), indptr)
        csc = (data, np.array(rows, itype), np.array([0, k, k], itype))
        m = None if mask is None else np.array(mask, np.uint8)
        cells = None if mask is None else np.flatnonzero(m)
        for t in (1, 2, 3):
            got = mv_csc(gd, *csc, m, num_cells, 2, t)
            for a, b in zip(got, want):
                same(a, b)
            if mask is None and num_cells == 3:
                got = mv_csr(gd, *csr, None, 3, 2, t)
                for a, b in zip(got, want):
                    same(a, b)
            if cells is not None and len(cells):
                got = mv_csr(gd, *csr, cells, len(cells), 2, t)
                for a, b in zip(got, want):
                    same(a, b)


def test_repeated_cells_count_per_listing(gd):
    csr = (np.array([5, 7], np.int64), np.array([0, 1], np.int32), np.array([0, 1, 2], np.int32))
    for t in (1, 2):
        mean, var, nnz = mv_csr(gd, *csr, np.array([0, 0, 1]), 3, 2, t)
        same(nnz, np.array([2, 1], np.uint32))
        same(mean, np.array([10, 7], np.float32) * np.float32(1 / np.float32(3)))
        s, q = cs_csr(gd, *csr, 3, 2, np.array([0, 0, 1]), np.array([6, 6], np.float32), t)
        same(s, np.array([10, 6], np.float32)), same(q, np.array([50, 36], np.float32))


# ---- paths, sizes and failures -------------------------------------------------


def test_gene_mean_csr_nonzero_count_tail(gd):
    """The serial path zeroes nonzero_count's whole length; the parallel path only G entries."""
    csr = (np.ones(4), np.array([0, 1, 0, 1], np.int32), np.array([0, 2, 4], np.int32))
    nnz = np.full(5, 9, np.uint32)
    gd.gene_mean_and_variance_csr(*csr, None, 2, 2, np.zeros(5, np.float32), np.zeros(5, np.float32), nnz, 1)
    assert nnz.tolist() == [2, 2, 0, 0, 0]
    nnz[:] = 9
    gd.gene_mean_and_variance_csr(*csr, None, 2, 2, np.zeros(5, np.float32), np.zeros(5, np.float32), nnz, 3)
    assert nnz.tolist() == [2, 2, 9, 9, 9]
    nnz[:] = 9
    gd.gene_mean_and_variance_csc(np.ones(4), np.array([0, 1, 0, 1], np.int32), np.array([0, 2, 4], np.int32),
                                  None, 2, 2, np.zeros(5, np.float32), np.zeros(5, np.float32), nnz, 3)
    assert nnz.tolist() == [2, 2, 9, 9, 9]


def test_no_genes(gd):
    empty_rows = (np.zeros(0), np.zeros(0, np.int32), np.zeros(4, np.int32))
    out = np.full(2, 5, np.float32)
    # serial paths and both CSC kernels: the empty internal array cannot be created
    for call in (
        lambda: gd.gene_mean_and_variance_csr(*empty_rows, None, 3, 0, out, out, np.zeros(2, np.uint32), 4),
        lambda: gd.gene_mean_and_variance_csr(*empty_rows, np.array([0, 1]), 2, 0, out, out,
                                              np.zeros(2, np.uint32), 1),
        lambda: gd.clipped_sum_csr(*empty_rows, 1, 0, None, out, out, out, 4),
        lambda: gd.gene_mean_and_variance_csc(np.zeros(0), np.zeros(0, np.int32), np.zeros(1, np.int32), None, 3,
                                              0, out, out, np.zeros(2, np.uint32), 4),
        lambda: gd.clipped_sum_csc(np.zeros(0), np.zeros(0, np.int32), np.zeros(1, np.int32), None, out, out, out, 4),
    ):
        with pytest.raises(ValueError, match=NULL_ARRAY) as info:
            call()
        assert any(e.name.startswith(MOD + ".") for e in info.traceback)
    # parallel CSR paths: nothing to do, nothing written
    gd.gene_mean_and_variance_csr(*empty_rows, np.array([0, 1, 2]), 3, 0, out, out, np.zeros(2, np.uint32), 4)
    gd.clipped_sum_csr(*empty_rows, 3, 0, None, out, out, out, 4)
    gd.clipped_sum_csr(*empty_rows, 3, 0, np.array([0, 2]), out, out, out, 4)
    assert out.tolist() == [5, 5]


@pytest.mark.parametrize(
    "name, args, message",
    [
        ("clipped_sum_csc", lambda: (F64, I32, None, None, OUT, OUT, OUT, 2), "indptr must be an array, not None"),
        ("clipped_sum_csc", lambda: (F64, I32, np.zeros(0, np.int32), None, OUT, OUT, OUT, 2),
         "indptr has 0 elements, but 1 are needed"),
        ("gene_mean_and_variance_csc", lambda: (F64, I32, np.array([0, 1, 3], np.int32), None, 3, 3, OUT, OUT, CNT, 2),
         "indptr must have num_dataset_genes + 1 = 4 elements, not 3"),
        ("gene_mean_and_variance_csc", lambda: (F64, I32, np.array([0, 1, 2, 3, 3], np.int32), None, 3, 3, OUT, OUT,
                                                CNT, 1), "indptr must have num_dataset_genes + 1 = 4 elements, not 5"),
        ("gene_mean_and_variance_csc", lambda: (F64, I32, np.array([0, 1, 2, 3], np.int32), None, 3, 3, OUT,
                                                np.zeros(2, np.float32), CNT, 1), "var has 2 elements, but 3"),
        ("gene_mean_and_variance_csc", lambda: (np.zeros(2), I32, np.array([0, 1, 2, 3], np.int32), None, 3, 3, OUT,
                                                OUT, CNT, 1), "data has 2 elements, but indptr ends at 3"),
        ("gene_mean_and_variance_csc", lambda: (F64, np.zeros(2, np.int32), np.array([0, 1, 2, 3], np.int32),
                                                np.ones(3, bool), 3, 3, OUT, OUT, CNT, 1),
         "indices has 2 elements, but indptr ends at 3"),
        ("clipped_sum_csc", lambda: (F64, I32, np.array([0, 1, 2, 3], np.int32), None, np.zeros(2, np.float32), OUT,
                                     OUT, 2), "clip_val has 2 elements, but 3"),
        ("clipped_sum_csc", lambda: (None, I32, IP32, None, OUT, OUT, OUT, 2), "data must be an array, not None"),
        ("gene_mean_and_variance_csr", lambda: (np.zeros(2), I32, IP32, None, 1, 4, OUT, OUT, CNT, 2),
         "data has 2 elements, but 3"),
        ("gene_mean_and_variance_csr", lambda: (F64, I32, IP32, np.array([0]), 2, 4, OUT, OUT, CNT, 2),
         "cell_indices has 1 elements, but 2"),
        ("gene_mean_and_variance_csr", lambda: (F64, I32, None, np.array([0]), 1, 4, OUT, OUT, CNT, 1),
         "indptr must be an array, not None"),
        ("gene_mean_and_variance_csr", lambda: (F64, I32, IP32, None, 1, 5, OUT, OUT, CNT, 1),
         "mean has 4 elements, but 5"),
        ("gene_mean_and_variance_csr", lambda: (F64, I32, IP32, None, 1, 4, OUT, OUT, None, 1),
         "nonzero_count must be an array, not None"),
        ("clipped_sum_csr", lambda: (F64, I32, IP32, 2, 4, None, OUT, OUT, OUT, 2),
         "indptr has 2 elements, too few for 2 rows"),
        ("clipped_sum_csr", lambda: (F64, I32, IP32, 2**64 - 1, 4, None, OUT, OUT, OUT, 1),
         "indptr has 2 elements, too few for 18446744073709551615 rows"),
        ("clipped_sum_csr", lambda: (F64, I32, np.zeros(1, np.int32), 0, 4, np.array([0]), OUT, OUT, OUT, 1),
         "indptr has 1 elements, too few for 1 rows"),
        ("clipped_sum_csr", lambda: (F64, I32, IP32, 1, 4, None, OUT, OUT, np.zeros(3, np.float32), 1),
         "squared_batch_counts_sum has 3 elements, but 4"),
    ],
)
def test_arguments_that_would_reach_outside_an_array(gd, name, args, message):
    args = args()
    outs = [a for a in args if isinstance(a, np.ndarray) and a.flags.writeable]
    before = [a.copy() for a in outs]
    with pytest.raises(ValueError, match=re.escape(message)) as info:
        getattr(gd, name)(*args)
    assert f"{MOD}.{name}" in [e.name for e in info.traceback]
    for a, b in zip(outs, before):
        assert np.array_equal(a, b, equal_nan=True)


def test_loosely_the_sample_variance(gd):
    m = random_matrix(np.random.default_rng(11), n_cells=500, big=False, fractions=True)
    data, indices, indptr = m.csr(np.float64, np.int64)
    cells = np.random.default_rng(1).choice(m.n_cells, 300)
    dense = np.zeros((m.n_cells, m.n_genes))
    dense[m.rows, m.cols] = np.trunc(m.values)
    mean, var, nnz = mv_csr(gd, data, indices, indptr, cells, len(cells), m.n_genes, 4)
    np.testing.assert_allclose(mean, dense[cells].mean(0), rtol=1e-6)
    np.testing.assert_allclose(var, dense[cells].var(0, ddof=1), rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(nnz, np.bincount(m.cols[csr_entries(m.indptr, cells)], minlength=m.n_genes))


def test_serial_path_result_holds_for_every_thread_count(gd, matrix):
    """clipped_sum_csr visits what its serial path visits: every listed cell,
    or rows 0 .. num_cells - 1, whatever the other count says."""
    G = matrix.n_genes
    data, indices, indptr = matrix.csr(np.int64, np.int32)
    clip = np.full(G, 5, np.float32)
    cells = np.arange(0, 200, 3)
    ref = cs_csr(gd, data, indices, indptr, 50, G, cells, clip, 1)
    values = to_u64(data)
    pos = csr_entries(indptr, cells)
    want = clipped(*gene_totals(values[pos], indices[pos].astype(np.int64), G, clip), clip)
    same(ref[0], want[0])
    for_all_threads(lambda t: cs_csr(gd, data, indices, indptr, 50, G, cells, clip, t))
    first = for_all_threads(lambda t: cs_csr(gd, data, indices, indptr, 120, G, None, clip, t))
    pos = np.arange(indptr[120])
    want = clipped(*gene_totals(values[pos], indices[pos].astype(np.int64), G, clip), clip)
    same(first[0], want[0]), same(first[1], want[1])


@no_asan
def test_allocation_failure_raises_memory_error_and_writes_nothing():
    """Per-thread scratch that cannot be had fails the call with MemoryError
    (one exception however many threads fail); the outputs keep their contents."""
    proc = run_python(textwrap.dedent("""
        import resource
        import numpy as np
        from korvel.x86_64_v2 import genedisp as gd
        G = 40_000_000                                   # 800 MB of scratch per thread
        data, indices, indptr = np.ones(8), np.arange(8, dtype=np.int32), np.array([0, 2, 4, 6, 8], np.int32)
        mean, var = np.full(G, 3, np.float32), np.full(G, 3, np.float32)
        nnz, clip = np.full(G, 3, np.uint32), np.full(G, 3, np.float32)
        mean[:] = var[:] = nnz[:] = 3
        gd.clipped_sum_csc(data, indices, indptr, None, np.ones(4, np.float32), np.zeros(4, np.float32),
                           np.zeros(4, np.float32), 4)   # start the thread team before the limit
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        vm = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + 500_000_000, hard))
        calls = {
            "mv serial": lambda: gd.gene_mean_and_variance_csr(data, indices, indptr, None, 4, G, mean, var, nnz, 1),
            "mv parallel": lambda: gd.gene_mean_and_variance_csr(data, indices, indptr, None, 4, G, mean, var, nnz, 4),
            "mv subset": lambda: gd.gene_mean_and_variance_csr(data, indices, indptr, np.arange(4), 4, G, mean, var,
                                                               nnz, 4),
            "clip serial": lambda: gd.clipped_sum_csr(data, indices, indptr, 4, G, None, clip, mean, var, 1),
            "clip parallel": lambda: gd.clipped_sum_csr(data, indices, indptr, 4, G, None, clip, mean, var, 4),
            "csc": lambda: gd.gene_mean_and_variance_csc(data, indices, np.r_[indptr, np.full(G - 4, 8, np.int32)],
                                                         None, 4, G, mean, var, nnz, 4),
        }
        for name, call in calls.items():
            try:
                call()
            except MemoryError:
                pass
            else:
                raise AssertionError(name + ": no MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        assert (mean == 3).all() and (var == 3).all() and (nnz == 3).all()
        gd.clipped_sum_csr(data, indices, indptr, 4, 8, None, np.ones(8, np.float32), mean, var, 4)
        assert mean[:8].tolist() == [1] * 8
        print("ok")
    """))
    assert proc.stdout.strip() == "ok"
