"""corekit's array utilities against the NumPy/SciPy/scikit-learn calls users
would otherwise make, at 1 and at all threads, with the achieved bandwidth of
the memory-bound ones next to a plain NumPy copy of the same bytes."""
import argparse
import ctypes

import numpy as np
import scipy.sparse as sp

from common import ALL_THREADS, best_of, optional, parse_args, report
import korvel.x86_64_v2.corekit as ck

THREADS = (1, ALL_THREADS)


# Bandwidth counts the bytes read plus the bytes written, for ours and for
# the plain NumPy copy alike.
def copy_rate(moved, repeat):
    """GB/s of a plain NumPy copy that reads and writes `moved` bytes in all."""
    src = np.ones(moved // 2, np.uint8)
    dst = np.empty_like(src)
    t = best_of(lambda: np.copyto(dst, src), repeat)
    return 2 * src.nbytes / t / 1e9


def line(name, moved, ours, repeat):
    copy_gbs = copy_rate(moved, repeat)
    best = min(ours.values())
    print(f"  bandwidth: {name} at its best moves {moved / best / 1e9:.2f} GB/s, {100 * moved / best / 1e9 / copy_gbs:.0f}%"
          f" of a NumPy copy of the same bytes ({copy_gbs:.2f} GB/s; a reference, not the same work)")


def partial_distances_fn():
    cap = ck.__native_table__["partial_distances"]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_ptr = ctypes.pythonapi.PyCapsule_GetPointer
    get_ptr.restype, get_ptr.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    P = ctypes.POINTER(ctypes.c_float)
    u32 = ctypes.c_uint32
    return ctypes.CFUNCTYPE(None, P, P, P, P, u32, u32, u32, u32)(get_ptr(cap, get_name(cap))), P


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = parse_args(ap)
    n = 10**6 if args.quick else 5 * 10**7
    repeat = 3
    rng = np.random.default_rng(0)
    print(f"corekit benchmark: {n:,} elements, {ALL_THREADS} threads available")

    # bin counts
    arr = rng.integers(0, 1000, n).astype(np.int32)
    counts = np.zeros(1000, np.int32)
    ours = {T: best_of(lambda: ck.bin_count(arr, counts, T), repeat) for T in THREADS}
    report("bin_count (int32, 1000 bins)", ours, {"np.bincount": best_of(lambda: np.bincount(arr, minlength=1000),
                                                                         repeat)}, arr.nbytes)
    line("bin_count", arr.nbytes, ours, repeat)
    weights = rng.random(n).astype(np.float64)
    wcounts = np.zeros(1000, np.float64)
    ours = {T: best_of(lambda: ck.weighted_bin_count(arr, weights, wcounts, T), repeat) for T in THREADS}
    report("weighted_bin_count (int32, float64 weights)", ours,
           {"np.bincount(weights=)": best_of(lambda: np.bincount(arr, weights, minlength=1000), repeat)},
           arr.nbytes + weights.nbytes)
    line("weighted_bin_count", arr.nbytes + weights.nbytes, ours, repeat)

    # dense concatenation
    parts = [rng.random(s) for s in rng.multinomial(n, np.ones(20) / 20)]
    nbytes = 8 * n
    ours = {T: best_of(lambda: ck.concatenate_dense(parts, T), repeat) for T in THREADS}
    report("concatenate_dense (20 float64 arrays)", ours,
           {"np.concatenate": best_of(lambda: np.concatenate(parts), repeat)}, 2 * nbytes)
    line("concatenate_dense", 2 * nbytes, ours, repeat)

    indptrs = [np.cumsum(np.concatenate([[0], rng.integers(0, 10, len(p))])).astype(np.int64) for p in parts]

    def numpy_indptrs():
        shifts = np.cumsum([0] + [p[-1] for p in indptrs[:-1]])
        return np.concatenate([[0]] + [p[1:] + s for p, s in zip(indptrs, shifts)])

    ours = {T: best_of(lambda: ck.concatenate_indptrs_int64(indptrs, T), repeat) for T in THREADS}
    report("concatenate_indptrs_int64", ours, {"np.concatenate + shift": best_of(numpy_indptrs, repeat)},
           2 * nbytes)
    line("concatenate_indptrs_int64", 2 * nbytes, ours, repeat)

    # gathers
    src = rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32)
    idx = rng.permutation(n).astype(np.int32)
    out = np.empty(n, np.uint32)
    ours = {T: best_of(lambda: ck.parallel_subset_1d(src, idx, out, T), repeat) for T in THREADS}
    report("parallel_subset_1d (uint32, random order)", ours,
           {"np.take": best_of(lambda: np.take(src, idx, out=out), repeat)}, 3 * src.nbytes)
    line("parallel_subset_1d", 3 * src.nbytes, ours, repeat)
    cols = 50
    src2 = rng.integers(0, 2**32, (n // cols, cols), dtype=np.uint64).astype(np.uint32)
    idx2 = rng.permutation(n // cols).astype(np.int64)
    out2 = np.empty_like(src2)
    ours = {T: best_of(lambda: ck.parallel_subset_2d(src2, idx2, out2, T), repeat) for T in THREADS}
    report(f"parallel_subset_2d (uint32, {cols} columns)", ours,
           {"np.take(axis=0)": best_of(lambda: np.take(src2, idx2, axis=0, out=out2), repeat)}, 2 * src2.nbytes)
    line("parallel_subset_2d", 2 * src2.nbytes, ours, repeat)

    # csr_hstack
    rows = n // 200
    mats = [sp.random(rows, 2000, density=0.01, format="csr", dtype=np.float32, random_state=i) for i in range(4)]
    total = sum(m.nnz for m in mats)
    offsets = np.arange(4, dtype=np.int32) * 2000
    data, indices, indptr = np.empty(total, np.uint32), np.empty(total, np.int32), np.empty(rows + 1, np.int32)
    ours = {T: best_of(lambda: ck.csr_hstack(mats, offsets, data, indices, indptr, rows, T), repeat) for T in THREADS}
    hbytes = 2 * (8 * total + 4 * rows * 5)
    report(f"csr_hstack (4 matrices, {total:,} stored values)", ours,
           {"scipy.sparse.hstack": best_of(lambda: sp.hstack(mats, format="csr"), repeat)}, hbytes)
    line("csr_hstack", hbytes, ours, repeat)

    # partial_distances
    pd, P = partial_distances_fn()
    dim = 50
    nx, ny = (n // 2000, 1000) if not args.quick else (1000, 200)
    x = rng.standard_normal((nx, dim)).astype(np.float32)
    y = rng.standard_normal((ny, dim)).astype(np.float32)
    yn = (y * y).sum(1)
    d = np.empty((nx, ny), np.float32)
    t = best_of(lambda: pd(x.ctypes.data_as(P), y.ctypes.data_as(P), yn.ctypes.data_as(P), d.ctypes.data_as(P),
                           nx, ny, ny, dim), repeat)
    skm = optional("sklearn.metrics.pairwise")
    peer = None
    if skm is not None:
        peer = best_of(lambda: skm.euclidean_distances(x, y, Y_norm_squared=yn[None, :], squared=True), repeat)
    # One BLAS call in the calling thread: the BLAS library's own threads decide.
    report(f"partial_distances ({nx}x{ny}, dim {dim}; BLAS threads)", {"BLAS": t},
           {"sklearn euclidean_distances": peer})


if __name__ == "__main__":
    main()
