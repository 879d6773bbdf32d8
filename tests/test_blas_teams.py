"""Every function that calls SciPy's BLAS, with teams far larger than the BLAS
was built for: the calls end normally and give the one-thread results. Each
case runs in a fresh interpreter, so a crash inside the BLAS fails the test
instead of ending the run, and OMP_NUM_THREADS reaches the OpenMP runtime."""

import textwrap

import pytest

from conftest import V4_LEVEL, run_python

SETUP = """
import numpy as np
import scipy.sparse as sp
rng = np.random.default_rng(0)


def same(results):
    first = results[0]
    for other in results[1:]:
        for a, b in zip(first, other):
            a, b = np.asarray(a), np.asarray(b)
            assert a.dtype == b.dtype and a.shape == b.shape
            assert a.tobytes() == b.tobytes()
"""

# Each case defines run(threads) -> tuple of results; teams of 1,024 need at
# least as many chunks, so the chunks are small.
CASES = {
    "irlba": """
        from korvel.x86_64_v2 import lowrank
        X = sp.csr_matrix(np.log1p(rng.poisson(0.5, (2100, 60))).astype(np.float32))
        C = X.tocsc()

        def run(threads):
            P = np.zeros((2100, 4), np.float32)
            ok = lowrank.irlba(X.data, X.indices, X.indptr, C.data, C.indices, C.indptr, 2100, 60, 4, 10, 1e-5,
                               1, 7, True, True, threads, 2, P)
            return ok, P
        """,
    "centroidfit": """
        from korvel.x86_64_v3 import centroidfit as cf
        X = rng.normal(size=(12000, 10)).astype(np.float32)

        def run(threads):
            n, k, d = 12000, 16, 10
            out = [np.zeros(n, np.uint32), np.zeros((k, d), np.float32), np.zeros((k, d), np.float32),
                   np.zeros(k, np.uint32), np.zeros(n, np.float32), np.zeros(n, np.float32)]
            it = cf.centroidfit(X, *out, True, 3, 5, 1e-4, 2.0, 8, 42, True, threads)
            return (it, *out)
        """,
    "nearscan_self": """
        import importlib
        ns = importlib.import_module("korvel.{level}.nearscan")
        n, d, k, C = 20000, 20, 10, 20
        X = rng.normal(size=(n, d)).astype(np.float32)
        cent = np.stack([X[c * 1000:(c + 1) * 1000].mean(0) for c in range(C)]).astype(np.float32)

        def run(threads):
            out = [np.zeros((n, k), np.uint32), np.zeros((n, k), np.float32), (X * X).sum(1),
                   np.zeros((n, 2), np.float32), np.zeros((n, 2), np.uint32)]
            ns.nearscan_self(X, np.arange(n, dtype=np.uint32), cent, np.full(C, 1000, np.uint32), *out, k, 2, 4, 4,
                             True, threads)
            return out
        """,
    "nearscan_cross": """
        import importlib
        ns = importlib.import_module("korvel.{level}.nearscan")
        n, d, k, C = 8000, 20, 10, 8
        X = rng.normal(size=(n, d)).astype(np.float32)
        Y = rng.normal(size=(6000, d)).astype(np.float32)
        cent = np.stack([X[c * 1000:(c + 1) * 1000].mean(0) for c in range(C)]).astype(np.float32)

        def run(threads):
            out = [np.zeros((6000, k), np.uint32), np.zeros((6000, k), np.float32), np.zeros((6000, 2), np.float32),
                   np.zeros((6000, 2), np.uint32), np.zeros(6000, np.float32)]
            ns.nearscan_cross(Y, X, cent, np.full(C, 1000, np.uint32), (X * X).sum(1), *out, k, 2, 4, 4, True,
                              threads)
            return out
        """,
    "harmony": """
        from korvel.x86_64_v3 import harmonize as hm
        PCs = rng.normal(size=(4200, 10)).astype(np.float32)
        Z0 = PCs / np.linalg.norm(PCs, axis=1, keepdims=True)
        Y0 = np.ascontiguousarray(Z0[:12])
        labels = (np.arange(4200) % 3).astype(np.uint32)

        def run(threads):
            Z, Y, R = Z0.copy(), Y0.copy(), np.zeros((4200, 12), np.float32)
            hm.harmony(PCs, Z, Y, R, labels, 3, 2, 2, 0.5, -1e30, False, 1e-5, 2.0, 0.0, 0.2, 0.1, 4, 3, False,
                       max(threads, 1))
            return Z, Y, R
        """,
}


@pytest.mark.parametrize("omp_threads", ["1024", "4096"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_huge_teams_match_one_thread(case, omp_threads):
    code = SETUP + textwrap.dedent(CASES[case]).replace("{level}", V4_LEVEL) + textwrap.dedent(f"""
        results = [run(1), run({omp_threads}), run(0)]
        same(results)
        print("same")
        """)
    proc = run_python(code, env={"OMP_NUM_THREADS": omp_threads})
    assert proc.stdout.strip() == "same"
