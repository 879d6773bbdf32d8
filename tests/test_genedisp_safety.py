"""genedisp refuses genes outside its outputs, listed cells outside the
matrix, pointers outside the stored entries and cells outside cell_mask."""
import numpy as np
import pytest

from conftest import load
from refusals import broken, check_case

gd = load("korvel.x86_64_v2.genedisp")

I64 = np.int64
G = 6
INDPTR = np.array([0, 2, 4, 5, 7, 9, 10, 12, 14], I64)
GENES = np.array([0, 3, 1, 5, 2, 0, 4, 1, 2, 5, 3, 4, 0, 1], I64)
CSC_INDPTR = np.array([0, 3, 5, 8, 10, 12, 14], I64)
CELLS = np.array([0, 3, 6, 1, 4, 2, 5, 7, 0, 6, 3, 4, 1, 5], I64)
DATA = np.arange(1, 15, dtype=np.float64)
LISTED = np.array([0, 2, 3, 5, 6, 7], I64)
CLIP = np.full(G, 4.0, np.float32)


def outputs():
    return np.zeros(G, np.float32), np.zeros(G, np.float32), np.zeros(G, np.uint32)


def _mean_var_csr(indices=GENES, indptr=INDPTR, listed=LISTED):
    def call(t):
        gd.gene_mean_and_variance_csr(DATA, indices, indptr, listed, len(listed) if len(listed) else 8, G, *outputs(),
                                      t)

    return call, [DATA, indices, indptr, listed]


def _clipped_csr(indices=GENES, indptr=INDPTR, listed=LISTED):
    def call(t):
        gd.clipped_sum_csr(DATA, indices, indptr, 8, G, listed, CLIP, np.zeros(G, np.float32),
                           np.zeros(G, np.float32), t)

    return call, [DATA, indices, indptr, listed, CLIP]


def _mean_var_csc(indptr=CSC_INDPTR, mask_cells=8):
    mask = np.ones(mask_cells, np.uint8)
    return lambda t: gd.gene_mean_and_variance_csc(DATA, CELLS, indptr, mask, 8, G, *outputs(), t), [DATA, CELLS,
                                                                                                     indptr, mask]


def _clipped_csc(indptr=CSC_INDPTR, mask_cells=8, cells=CELLS):
    mask = np.ones(mask_cells, np.uint8)

    def call(t):
        gd.clipped_sum_csc(DATA, cells, indptr, mask, CLIP, np.zeros(G, np.float32), np.zeros(G, np.float32), t)

    return call, [DATA, cells, indptr, mask]


EMPTY = np.zeros(0, I64)
CASES = {
    "gene_mean_and_variance_csr, all entries, gene out of range": (
        lambda: _mean_var_csr(indices=broken(GENES, 9, 6), listed=EMPTY), r"indices holds 6, outside \[0, 6\)"),
    "gene_mean_and_variance_csr, listed cells, gene out of range": (
        lambda: _mean_var_csr(indices=broken(GENES, 9, 9)), r"indices holds 9"),
    "gene_mean_and_variance_csr, listed cell out of range": (
        lambda: _mean_var_csr(listed=broken(LISTED, 3, 8)), r"cell_indices holds 8, outside \[0, 8\)"),
    "gene_mean_and_variance_csr, pointer past the entries": (
        lambda: _mean_var_csr(indptr=broken(INDPTR, 4, 30)), "indptr holds"),
    "clipped_sum_csr, gene out of range": (lambda: _clipped_csr(indices=broken(GENES, 1, 6)), r"indices holds 6"),
    "clipped_sum_csr, listed cell out of range": (lambda: _clipped_csr(listed=broken(LISTED, 0, 100)),
                                                  r"cell_indices holds 100"),
    "clipped_sum_csr, all cells, pointer past the entries": (
        lambda: _clipped_csr(indptr=broken(INDPTR, 4, 30), listed=EMPTY), "indptr holds"),
    "gene_mean_and_variance_csc, pointer past the entries": (lambda: _mean_var_csc(indptr=broken(CSC_INDPTR, 2, 20)),
                                                             "indptr holds"),
    "gene_mean_and_variance_csc, cell outside cell_mask": (lambda: _mean_var_csc(mask_cells=5),
                                                           r"indices holds \d, outside \[0, 5\)"),
    "clipped_sum_csc, pointer past the entries": (lambda: _clipped_csc(indptr=broken(CSC_INDPTR, 5, 20)),
                                                  "indptr holds"),
    "clipped_sum_csc, cell outside cell_mask": (lambda: _clipped_csc(mask_cells=5), r"indices holds \d, outside"),
}
# A -1 reads as the caller wrote it, also where only an index's low 32 bits
# are used; so does an index pointer that ends below 0.
NEGATIVE = {
    "gene_mean_and_variance_csr, all entries, gene -1": (
        lambda: _mean_var_csr(indices=broken(GENES, 9, -1), listed=EMPTY), r"^indices holds -1, outside \[0, 6\)$"),
    "gene_mean_and_variance_csr, listed cells, gene -1": (
        lambda: _mean_var_csr(indices=broken(GENES, 0, -1)), r"^indices holds -1, outside \[0, 6\)$"),
    "gene_mean_and_variance_csr, listed cell -1": (
        lambda: _mean_var_csr(listed=broken(LISTED, 3, -1)), r"^cell_indices holds -1, outside \[0, 8\)$"),
    "gene_mean_and_variance_csr, pointer ending at -1": (
        lambda: _mean_var_csr(indptr=broken(INDPTR, 8, -1)), "^data has 14 elements, but indptr ends at -1$"),
    "clipped_sum_csr, gene -1": (lambda: _clipped_csr(indices=broken(GENES, 1, -1)),
                                 r"^indices holds -1, outside \[0, 6\)$"),
    "clipped_sum_csr, listed cell -2": (lambda: _clipped_csr(listed=broken(LISTED, 0, -2)),
                                        r"^cell_indices holds -2, outside \[0, 8\)$"),
    "clipped_sum_csr, pointer ending at -1": (lambda: _clipped_csr(indptr=broken(INDPTR, 8, -1), listed=EMPTY),
                                              "^data has 14 elements, but indptr ends at -1$"),
    "gene_mean_and_variance_csc, pointer ending at -1": (lambda: _mean_var_csc(indptr=broken(CSC_INDPTR, 6, -1)),
                                                         "^data has 14 elements, but indptr ends at -1$"),
    "clipped_sum_csc, cell -1": (lambda: _clipped_csc(cells=broken(CELLS, 4, -1)),
                                 r"^indices holds -1, outside \[0, 8\)$"),
    "clipped_sum_csc, pointer ending at -1": (lambda: _clipped_csc(indptr=broken(CSC_INDPTR, 6, -1)),
                                              "^data has 14 elements, but indptr ends at -1$"),
}
CASES.update(NEGATIVE)


@pytest.mark.parametrize("case", CASES)
def test_values_used_as_addresses_are_refused(case):
    check_case(CASES, case)


def test_a_decreasing_row_still_adds_nothing():
    """A pointer pair that decreases is an empty row, as before."""
    mean, var, count = outputs()
    gd.gene_mean_and_variance_csr(DATA, GENES, broken(INDPTR, 3, 2), LISTED[:2], 2, G, mean, var, count, 1)
    assert count.tolist() == [1, 0, 0, 1, 0, 0]  # row 0's genes; row 2 = [4, 2) adds nothing
