"""lowrank: principal components of the centred and scaled sparse matrix."""
import traceback

import numpy as np
import pytest
import scipy.sparse as sp

from conftest import import_after_table_change, NULL_ARRAY, assert_interrupt_reaches, load, readonly

MOD = "korvel.x86_64_v2.lowrank"
ENTRY = "korvel.x86_64_v2.lowrank.irlba"


@pytest.fixture(scope="module")
def lr():
    return load(MOD)


def counts(rng, nc, ng, density):
    """Log-normalised-looking counts: a few cell groups with shifted genes."""
    X = sp.random(nc, ng, density=density, format="csr", random_state=rng, dtype=np.float32)
    groups = rng.integers(0, 4, nc)
    boost = rng.gamma(1.0, 1.0, (4, ng))
    rows = np.repeat(np.arange(nc), np.diff(X.indptr))
    X.data = np.log1p(rng.poisson(1.0 + 3.0 * boost[groups[rows], X.indices])).astype(np.float32)
    X.eliminate_zeros()
    X.sort_indices()
    return X


@pytest.fixture(scope="module")
def data():
    X = counts(np.random.default_rng(7), 1500, 200, 0.15)
    return X, X.tocsc()


@pytest.fixture(scope="module")
def dense_svd(data):
    return np.linalg.svd(standardised(data[0]), full_matrices=False)


def standardised(X):
    """The dense float64 matrix irlba decomposes: a gene without variation has
    a column of zeros."""
    D = X.toarray().astype(np.float64)
    sd = D.std(0, ddof=1)
    Z = D - D.mean(0)
    varies = (D != D[0]).any(0) & (sd >= 1e-8)
    Z[:, varies] /= sd[varies]
    Z[:, ~varies] = 0.0
    return Z


def arrays(X, C, layout, itype=np.int32):
    """The two array sets for a formulation: 'csr' / 'csc' (serial), 'par'."""
    def three(M):
        return M.data, M.indices.astype(itype), M.indptr.astype(itype)
    if layout == "csr":
        return three(X) * 2
    if layout == "csc":
        return three(C) * 2
    return three(X) + three(C)


def run(lr, X, C, *, layout="par", k=8, m=24, tol=1e-5, iters=500, seed=3, match=None, threads=None, chunk=100,
        itype=np.int32, PCs=None):
    serial = layout in ("csr", "csc")
    if threads is None:
        threads = 1 if serial else 2
    if match is None:
        match = not serial
    nc, ng = X.shape
    if PCs is None:
        PCs = np.zeros((nc, k), np.float32)
    converged = lr.irlba(*arrays(X, C, layout, itype), nc, ng, k, m, tol, iters, seed, match, layout != "csc",
                         threads, chunk, PCs)
    return converged, PCs


# ---- accuracy against a dense decomposition -------------------------------------


@pytest.mark.parametrize("layout,threads,itype", [("csr", 1, np.int32), ("csc", 1, np.int64), ("par", 1, np.int32),
                                                  ("par", 5, np.int64)])
def test_components_match_dense_svd(lr, data, dense_svd, layout, threads, itype):
    X, C = data
    k = 8
    U, S, _ = dense_svd
    converged, P = run(lr, X, C, layout=layout, threads=threads, itype=itype, k=k)
    assert converged
    P = P.astype(np.float64)
    gram = P.T @ P
    sv = np.sqrt(np.diag(gram))
    np.testing.assert_allclose(sv, S[:k], rtol=1e-3)
    np.testing.assert_allclose(gram, np.diag(S[:k] ** 2), rtol=0, atol=2e-3 * S[0] ** 2)
    for i in range(k):
        assert abs(np.corrcoef(P[:, i], U[:, i])[0, 1]) >= 0.999


def test_gene_without_entries_contributes_nothing(lr):
    rng = np.random.default_rng(11)
    X = counts(rng, 400, 60, 0.2).tolil()
    X[:, 5] = 0
    X = X.tocsr()
    X.eliminate_zeros()
    S = np.linalg.svd(standardised(X), compute_uv=False)
    for layout in ("csr", "csc", "par"):
        converged, P = run(lr, X, X.tocsc(), layout=layout, k=4, m=16)
        assert converged and np.isfinite(P).all()
        np.testing.assert_allclose(np.linalg.norm(P.astype(np.float64), axis=0), S[:4], rtol=1e-3)


def assert_matches_dense_svd(lr, X, k, m, layouts=("csr", "csc", "par"), rtol=1e-4):
    """Every layout's scores against the SVD of the standardised matrix: the
    column norms are the singular values, the columns are orthogonal."""
    S = np.linalg.svd(standardised(X), compute_uv=False)
    S = np.concatenate([S, np.zeros(k)])[:k]
    for layout in layouts:
        for threads in ((1,) if layout != "par" else (1, 3)):
            converged, P = run(lr, X, X.tocsc(), layout=layout, k=k, m=m, threads=threads)
            P = P.astype(np.float64)
            gram = P.T @ P
            assert converged, (layout, threads)
            np.testing.assert_allclose(np.sqrt(np.diag(gram)), S, rtol=0, atol=rtol * S[0], err_msg=layout)
            np.testing.assert_allclose(gram, np.diag(np.diag(gram)), rtol=0, atol=rtol * S[0] ** 2, err_msg=layout)


def test_constant_genes_have_a_column_of_zeros(lr):
    # A constant non-zero gene: its deviation (a rounding residue of the sums
    # of powers, 1e-8 or a little more) used to scale rounding noise 10^8-fold.
    rng = np.random.default_rng(1)
    D = counts(rng, 2000, 300, 0.2).toarray()
    D[:, 7] = 0.1
    D[:, 50] = 7.3
    D[::3, 60] = 0.0  # not constant: stays a gene
    assert_matches_dense_svd(lr, sp.csr_matrix(D), k=10, m=30)


def make_rank_deficient(kind):
    rng = np.random.default_rng(0)
    D = np.log1p(rng.poisson(2.0, (500, 60))).astype(np.float32)
    if kind == "genes without entries":
        D[:, :10] = 0
    elif kind == "duplicate genes":
        D[:, 10:20] = D[:, :10]
    elif kind == "constant genes":
        D[:, :3], D[:, 3:6] = 0.1, 1.0
    elif kind == "rank 5":
        D = (rng.normal(size=(500, 5)) @ rng.normal(size=(5, 60))).astype(np.float32)
    elif kind == "30 cells":
        D = D[:30]
    return sp.csr_matrix(D)


@pytest.mark.parametrize("kind", ["full rank", "genes without entries", "duplicate genes", "constant genes", "rank 5",
                                  "30 cells"])
@pytest.mark.parametrize("m", [20, "largest"])
def test_every_accepted_subspace_size_gives_the_dense_values(lr, kind, m):
    # Up to min(cells - 1, genes) Lanczos vectors, also where Z's rank is
    # lower: the basis then spans all of Z's range before it is full.
    X = make_rank_deficient(kind)
    m = min(X.shape[0] - 1, X.shape[1]) if m == "largest" else m
    assert_matches_dense_svd(lr, X, k=10, m=m)


@pytest.mark.parametrize("shape, m, largest", [((2000, 60), 100, 60), ((2000, 60), 61, 60), ((30, 60), 30, 29),
                                               ((200, 30), 4000, 30), ((1, 3), 1, 0)])
def test_subspace_beyond_the_largest_rank_is_refused(lr, shape, m, largest):
    rng = np.random.default_rng(3)
    X = sp.csr_matrix(np.log1p(rng.poisson(2.0, shape)).astype(np.float32))
    P = np.full((shape[0], 1), 5.0, np.float32)
    with pytest.raises(ValueError) as info:
        run(lr, X, X.tocsc(), k=1, m=m, PCs=P)
    assert str(info.value) == (f"subspace_size ({m}) is greater than min(num_cells - 1, num_genes) ({largest}), the "
                               "largest rank the standardised matrix can have; decrease subspace_size")
    assert (P == 5.0).all()


# ---- reproducibility and agreement between formulations --------------------------


def test_parallel_formulation_is_identical_for_every_thread_count(lr, data):
    X, C = data
    X, C = X[:700], X[:700].tocsc()  # every thread count below runs many small regions
    ref_ok, ref = run(lr, X, C, threads=1, match=True, k=5, m=12, chunk=50)
    for threads in (0, 2, 3, 8, 13):
        ok, P = run(lr, X, C, threads=threads, match=False, k=5, m=12, chunk=50)
        assert ok == ref_ok
        np.testing.assert_array_equal(P.view(np.uint32), ref.view(np.uint32))
    # the index width changes nothing either
    ok, P = run(lr, X, C, threads=3, itype=np.int64, k=5, m=12, chunk=50)
    np.testing.assert_array_equal(P.view(np.uint32), ref.view(np.uint32))


@pytest.mark.parametrize("layout", ["csr", "csc", "par"])
def test_same_seed_repeats_exactly(lr, data, layout):
    X, C = data
    a = run(lr, X, C, layout=layout, seed=99)[1]
    b = run(lr, X, C, layout=layout, seed=99)[1]
    np.testing.assert_array_equal(a.view(np.uint32), b.view(np.uint32))
    c = run(lr, X, C, layout=layout, seed=100)[1]
    assert not np.array_equal(a, c)


def aligned(P, Q):
    """Q's columns with P's signs."""
    return Q * np.sign((P * Q).sum(0))


@pytest.mark.parametrize("other", [dict(layout="csc"), dict(layout="par", threads=1, match=True),
                                   dict(layout="par", threads=6, chunk=7), dict(layout="par", chunk=10**6)])
def test_formulations_agree_within_rounding(lr, data, other):
    X, C = data
    P = run(lr, X, C, layout="csr")[1].astype(np.float64)
    Q = aligned(P, run(lr, X, C, **other)[1].astype(np.float64))
    np.testing.assert_allclose(Q, P, rtol=0, atol=2e-3 * np.abs(P).max())


def test_huge_thread_counts(lr):
    X = counts(np.random.default_rng(5), 200, 30, 0.2)
    C = X.tocsc()
    ref = run(lr, X, C, k=3, m=8, threads=1, match=True)[1]
    for threads in (500, 2**32 - 1):
        np.testing.assert_array_equal(run(lr, X, C, k=3, m=8, threads=threads)[1], ref)


# ---- iteration limits and edge cases -----------------------------------------------


@pytest.mark.parametrize("layout", ["csr", "par"])
def test_limit_reached_writes_that_iterations_scores(lr, data, layout):
    X, C = data
    # tolerance 0 never passes: False after exactly `iters` iterations, whose
    # scores equal those of a call that converged in that same iteration
    for iters in (1, 3):
        ok, P = run(lr, X, C, layout=layout, tol=0.0, iters=iters)
        assert ok is False
        ok_loose, Q = run(lr, X, C, layout=layout, tol=1e9, iters=iters)
        assert ok_loose is True
        if iters == 1:
            np.testing.assert_array_equal(P, Q)
    assert run(lr, X, C, layout=layout, tol=0.0, iters=3)[1].any()


@pytest.mark.parametrize("layout", ["csr", "csc", "par"])
def test_k_zero_and_max_iterations_zero_leave_pcs_untouched(lr, data, layout):
    X, C = data
    ok, P = run(lr, X, C, layout=layout, k=0)
    assert ok is True and P.shape == (X.shape[0], 0)
    sentinel = np.full((X.shape[0], 8), 7.0, np.float32)
    ok, P = run(lr, X, C, layout=layout, iters=0, PCs=sentinel)
    assert ok is False and (P == 7.0).all()


@pytest.mark.parametrize("layout", ["csr", "par"])
def test_subspace_of_one_and_k_equal_to_subspace(lr, data, dense_svd, layout):
    X, C = data
    S = dense_svd[1]
    # m = 1 keeps no Ritz vector at a restart: each iteration restarts from
    # the residual alone, so it only has to stay a valid unit-vector product
    ok, P = run(lr, X, C, layout=layout, k=1, m=1, iters=5, tol=1e-4)
    assert ok is False
    assert 0 < np.linalg.norm(P.astype(np.float64)) <= S[0] * (1 + 1e-5)
    # k = m: k_current stays at m - 1 and each iteration is a single step
    ok, P = run(lr, X, C, layout=layout, k=6, m=6, iters=40)
    assert np.isfinite(P).all()
    assert np.linalg.norm(P[:, 0].astype(np.float64)) == pytest.approx(S[0], rel=1e-2)


# ---- errors ---------------------------------------------------------------------


def call_args(X, C, **change):
    nc, ng = X.shape
    a = dict(zip(["data_matvec", "indices_matvec", "indptr_matvec", "data_rmatvec", "indices_rmatvec",
                  "indptr_rmatvec"], arrays(X, C, "par")))
    a.update(num_cells=nc, num_genes=ng, k=3, subspace_size=8, tolerance=1e-4, max_iterations=50, seed=1,
             match_parallel=True, is_csr=True, num_threads=2, chunk_size=64,
             PCs=np.full((nc, 3), 5.0, np.float32))
    a.update(change)
    return a


def corrupt(a, name, pos, value):
    a = np.array(a)
    a[pos] = value
    return a


@pytest.mark.parametrize("change,exc,message", [
    (dict(num_cells=0, PCs=np.zeros((0, 3), np.float32)), ValueError, NULL_ARRAY),
    (dict(num_genes=0), ValueError, NULL_ARRAY),
    (dict(subspace_size=0, k=0, PCs=np.zeros((300, 0), np.float32)), ValueError, NULL_ARRAY),
    (dict(chunk_size=0), ValueError, "chunk_size must be at least 1"),
    (dict(k=9), ValueError, "k must not exceed subspace_size"),
    (dict(PCs=np.full((300, 4), 5.0, np.float32)), ValueError, "PCs has shape (300, 4), but (300, 3) is needed"),
    (dict(PCs=np.full((299, 3), 5.0, np.float32)), ValueError, "PCs has shape"),
    (dict(PCs=None), ValueError, "PCs must be an array, not None"),
    (dict(indptr_rmatvec=None), ValueError, "indptr_rmatvec must be an array, not None"),
    (dict(PCs=np.full((300, 3), 5.0)), ValueError, "Buffer dtype mismatch"),
    (dict(PCs=readonly(np.zeros((300, 3), np.float32))), ValueError, "read-only"),
    (dict(indices_matvec=np.zeros(3, np.float32)), TypeError, "No matching signature found"),
    (dict(indptr_rmatvec=np.zeros(3, np.int64)), ValueError, "Buffer dtype mismatch"),
    (dict(num_threads=-1), OverflowError, "can't convert negative value"),
    (dict(num_cells=2**31, PCs=None), ValueError, "PCs must be an array"),
    (dict(indptr_matvec=np.zeros(5, np.int32)), ValueError,
     "indptr_matvec has 5 elements, but 301 are needed (num_cells + 1 for X's CSR arrays)"),
])
def test_argument_errors_leave_pcs_untouched(lr, change, exc, message):
    X = counts(np.random.default_rng(2), 300, 40, 0.1)
    a = call_args(X, X.tocsc(), **change)
    with pytest.raises(exc, match=None) as info:
        lr.irlba(**a)
    assert message in str(info.value)
    if isinstance(a["PCs"], np.ndarray) and a["PCs"].size and a["PCs"].flags.writeable:
        assert (a["PCs"] == 5.0).all()


@pytest.mark.parametrize("slots, is_csr, threads, message", [
    ("csr csr", True, 2, "indptr_rmatvec has 301 elements, but 41 are needed (num_genes + 1 for X's CSC arrays)"),
    ("csc csc", True, 2, "indptr_matvec has 41 elements, but 301 are needed (num_cells + 1 for X's CSR arrays)"),
    ("csc csr", True, 2, "indptr_matvec has 41 elements, but 301 are needed (num_cells + 1 for X's CSR arrays)"),
    ("csr csr", False, 1, "indptr_matvec has 301 elements, but 41 are needed (num_genes + 1 for X's CSC arrays)"),
    ("csc csc", True, 1, "indptr_matvec has 41 elements, but 301 are needed (num_cells + 1 for X's CSR arrays)"),
])
def test_an_array_set_of_the_other_form_is_refused(lr, slots, is_csr, threads, message):
    # The CSR arrays in the CSC slots used to run and return wrong components.
    X = counts(np.random.default_rng(2), 300, 40, 0.1)
    forms = {"csr": (X.data, X.indices, X.indptr), "csc": (lambda C: (C.data, C.indices, C.indptr))(X.tocsc())}
    first, second = slots.split()
    names = ["data_matvec", "indices_matvec", "indptr_matvec", "data_rmatvec", "indices_rmatvec", "indptr_rmatvec"]
    a = call_args(X, X.tocsc(), **dict(zip(names, forms[first] + forms[second])))
    a.update(is_csr=is_csr, num_threads=threads, match_parallel=False)
    with pytest.raises(ValueError) as info:
        lr.irlba(**a)
    assert str(info.value) == message
    assert (a["PCs"] == 5.0).all()


@pytest.mark.parametrize("layout", ["csr", "csc", "par"])
@pytest.mark.parametrize("arg,pos,value,message", [
    ("indices_matvec", 17, 10**6, "indices_matvec holds 1000000, outside [0, "),
    ("indices_rmatvec", -1, -3, "indices_rmatvec holds -3, outside [0, "),
    ("indptr_matvec", 10, 10**7, "indptr_matvec holds"),
    ("indptr_rmatvec", -1, 10**7, "indptr_rmatvec holds"),
    ("indptr_matvec", 20, -1, "indptr_matvec holds"),
])
def test_bad_stored_addresses_raise_value_error(lr, layout, arg, pos, value, message):
    X = counts(np.random.default_rng(4), 300, 40, 0.1)
    C = X.tocsc()
    names = ["data_matvec", "indices_matvec", "indptr_matvec", "data_rmatvec", "indices_rmatvec", "indptr_rmatvec"]
    a = call_args(X, C, **dict(zip(names, arrays(X, C, layout))))
    a.update(match_parallel=layout == "par", num_threads=1 if layout != "par" else 3, is_csr=layout != "csc")
    a[arg] = corrupt(a[arg], arg, pos, value)
    with pytest.raises(ValueError) as info:
        lr.irlba(**a)
    assert message in str(info.value)
    assert (a["PCs"] == 5.0).all()
    names = [f.f_code.co_name for f, _ in traceback.walk_tb(info.value.__traceback__)]
    assert ENTRY in names
    if layout == "csr" and arg == "indices_matvec":  # read first by the standard deviations
        assert names[names.index(ENTRY) + 1] == "korvel.x86_64_v2.lowrank.clipped_stddev_csr"


# ---- the function object and the module load --------------------------------------


def test_function_object(lr):
    assert list(lr.irlba.__signatures__) == ["int", "long long"]
    assert [f.__qualname__ for f in lr.irlba.__signatures__.values()] == [
        "irlba[const int[::1],const int[::1],const int[::1],const int[::1]]",
        "irlba[const long long[::1],const long long[::1],const long long[::1],const long long[::1]]"]
    assert lr.__test__ == {}
    assert [n for n in dir(lr) if not n.startswith("__")] == ["irlba"]


@pytest.mark.parametrize("change,expected", [
    ("del capi['sgesdd']", "ImportError: scipy.linalg.cython_lapack does not export expected C function sgesdd"),
    ("capi['sgesdd'] = make_capsule(1, 'void (void)')",
     "TypeError: C function scipy.linalg.cython_lapack.sgesdd has wrong signature (expected void (char *, int *"),
    ("ck.__native_table__.pop('norm')", "ImportError: korvel.x86_64_v2.corekit does not export expected C function norm"),
    ("[ck.__native_table__.pop(key) for key in ('get_thread_offsets[const int[::1]]', "
     "'get_thread_offsets[const long long[::1]]')]", "loaded"),
    ("[ck.__native_table__.pop(key) for key in list(ck.__native_table__) if 'get_thread_offsets' in key]",
     "ImportError: korvel.x86_64_v2.corekit does not export expected C function __variant_0get_thread_offsets"),
])
def test_load_binds_lapack_then_shared_core(change, expected):
    setup = ("import scipy.linalg.cython_lapack as lapack", "capi = lapack.__pyx_capi__")
    assert import_after_table_change("korvel.x86_64_v2.lowrank", change, setup=setup).startswith(expected)


@pytest.mark.parametrize("parallel", [False, True])
def test_keyboard_interrupt_ends_the_call(parallel):
    setup = f"""
        import scipy.sparse as sp
        from korvel.x86_64_v2 import lowrank
        X = sp.random(4000, 300, density=0.2, format="csr", random_state=0, dtype=np.float32)
        C = X.tocsc()
        P = np.full((4000, 10), 5.0, np.float32)
        args = (X.data, X.indices, X.indptr, C.data, C.indices, C.indptr) if {parallel} else \\
            (X.data, X.indices, X.indptr) * 2
    """
    call = f"lowrank.irlba(*args, 4000, 300, 10, 60, 0.0, 1000, 1, {parallel}, True, {2 if parallel else 1}, 256, P)"
    assert_interrupt_reaches(setup, call, ENTRY, repeats=3)
