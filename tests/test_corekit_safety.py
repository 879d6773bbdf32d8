"""corekit refuses caller values that would address outside its arrays, and
holds every array and list item it reads for the whole call."""
import numpy as np
import pytest
import scipy.sparse as sp

from conftest import load
from refusals import broken, check_case

ck = load("korvel.x86_64_v2.corekit")

I32, I64 = np.int32, np.int64
# 8 rows, 14 stored entries.
INDPTR = np.array([0, 2, 4, 5, 7, 9, 10, 12, 14], I64)
DATA = np.arange(1, 15, dtype=np.float64)
SELECTORS = np.tile(np.array([1, 0, 4, 2], I64), 4)


def bad_selectors(value):
    s = SELECTORS.copy()
    s[9] = value
    return s


def csr(n_col=6, seed=0):
    m = sp.random(8, n_col, density=0.4, format="csr", random_state=seed, dtype=np.float64)
    m.data = m.data.view(np.uint64)  # values travel as words
    m.indices = m.indices.astype(I64)
    m.indptr = m.indptr.astype(I64)
    return m


def _bin_count(arr):
    return lambda t: ck.bin_count(arr, np.zeros(5, I32), t), [arr]


def _weighted(arr):
    w = np.ones(len(arr))
    return lambda t: ck.weighted_bin_count(arr, w, np.zeros(5), t), [arr, w]


def _subset_1d(idx):
    x = np.arange(5, dtype=np.uint64)
    return lambda t: ck.parallel_subset_1d(x, idx, np.zeros(len(idx), np.uint64), t), [x, idx]


def _subset_2d(idx):
    x = np.arange(15, dtype=np.uint32).reshape(5, 3)
    return lambda t: ck.parallel_subset_2d(x, idx, np.zeros((len(idx), 3), np.uint32), t), [x, idx]


def _count_at_least(indptr):
    return lambda t: ck.get_count_at_least_threshold_csr(DATA, indptr, 3, np.zeros(8, np.int8), t), [DATA, indptr]


def _hstack(second_indptr):
    a, b = csr(), csr(seed=1)
    b.indptr = second_indptr(b)
    arrays = [a, b]
    inputs = [a.data, a.indices, a.indptr, b.data, b.indices, b.indptr]
    total = a.nnz + b.nnz + 64

    def call(t):
        ck.csr_hstack(arrays, np.array([0, 6], I64), np.zeros(total, np.uint64), np.zeros(total, I64),
                      np.zeros(9, I64), 8, t)

    return call, inputs


CASES = {
    "bin_count, too large": (lambda: _bin_count(bad_selectors(100000000)), r"arr holds 100000000, outside \[0, 5\)"),
    "bin_count, negative": (lambda: _bin_count(bad_selectors(-1)), r"arr holds -1, outside \[0, 5\)"),
    "weighted_bin_count": (lambda: _weighted(bad_selectors(5)), r"arr holds 5, outside \[0, 5\)"),
    "parallel_subset_1d": (lambda: _subset_1d(bad_selectors(7)), r"indices holds 7, outside \[0, 5\)"),
    "parallel_subset_2d": (lambda: _subset_2d(bad_selectors(5)), r"indices holds 5, outside \[0, 5\)"),
    "get_count_at_least_threshold_csr, pointer past data": (
        lambda: _count_at_least(broken(INDPTR, 3, 100)), r"indptr holds .* not a range within \[0, 14\]"),
    "get_count_at_least_threshold_csr, decreasing pointer": (
        lambda: _count_at_least(broken(INDPTR, 5, 1)), r"indptr holds"),
    # The first and last pointers of the second matrix are sound; one inside
    # reaches past its stored entries.
    "csr_hstack, interior pointer past the entries": (
        lambda: _hstack(lambda m: broken(m.indptr, 4, m.nnz + 1000)), r"arrays\[1\]\.indptr holds"),
    "csr_hstack, decreasing pointer": (lambda: _hstack(lambda m: broken(m.indptr, 4, 0)), r"arrays\[1\]\.indptr holds"),
}


@pytest.mark.parametrize("case", CASES)
def test_values_used_as_addresses_are_refused(case):
    check_case(CASES, case)


# ---- arrays and items held for the call --------------------------------------


class FreshArrays:
    """A matrix whose arrays are computed afresh at every access: nothing but
    the caller keeps them alive."""

    def __init__(self, m):
        self._m = m

    data = property(lambda self: np.array(self._m.data))
    indices = property(lambda self: np.array(self._m.indices))
    indptr = property(lambda self: np.array(self._m.indptr))


@pytest.mark.parametrize("threads", [1, 4])
def test_csr_hstack_holds_computed_arrays(threads):
    mats = [csr(seed=s) for s in range(3)]
    want = sp.hstack(mats, format="csr")
    data, indices, indptr = np.zeros(want.nnz, np.uint64), np.zeros(want.nnz, I64), np.zeros(9, I64)
    ck.csr_hstack([FreshArrays(m) for m in mats], np.array([0, 6, 12], I64), data, indices, indptr, 8, threads)
    np.testing.assert_array_equal(indptr, want.indptr)
    np.testing.assert_array_equal(indices, want.indices)
    np.testing.assert_array_equal(data, want.data)


class WideItems(np.ndarray):
    """An array that reports another itemsize than its buffer has."""

    @property
    def itemsize(self):
        return 4096


@pytest.mark.parametrize("threads", [1, 4])
def test_concatenate_dense_sizes_copies_by_the_buffers(threads):
    parts = [np.arange(6.0).reshape(3, 2).view(WideItems), np.arange(4.0).reshape(2, 2)]
    out = ck.concatenate_dense(parts, threads)
    np.testing.assert_array_equal(out, np.concatenate([np.asarray(p) for p in parts]))


class EmptyingIndptr(np.ndarray):
    """Reading an item empties the list that holds the arrays."""

    def __getitem__(self, key):
        holder.clear()
        return np.ndarray.__getitem__(self, key)


holder = []


@pytest.mark.parametrize("threads", [1, 4])
def test_concatenate_indptrs_holds_the_items(threads):
    holder[:] = [np.array([0, 2, 5], I32).view(EmptyingIndptr), np.array([0, 1, 3, 4], I32).view(EmptyingIndptr)]
    out = ck.concatenate_indptrs_int32(holder, threads)
    assert holder == []
    assert out.tolist() == [0, 2, 5, 6, 8, 9]
