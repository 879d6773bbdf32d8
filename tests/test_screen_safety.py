"""screen refuses stored genes or cells outside its masks and row pointers
outside the stored entries."""
import numpy as np
import pytest

from conftest import load
from refusals import broken, check_case

sc = load("korvel.x86_64_v2.screen")

I64 = np.int64
# 8 cells by 6 genes, 14 stored entries; by genes (CSC) 6 columns of 8 cells.
INDPTR = np.array([0, 2, 4, 5, 7, 9, 10, 12, 14], I64)
GENES = np.array([0, 3, 1, 5, 2, 0, 4, 1, 2, 5, 3, 4, 0, 1], I64)
DATA = np.arange(1, 15, dtype=np.float32)
CSC_INDPTR = np.array([0, 3, 5, 8, 10, 12, 14], I64)
CELLS = np.array([0, 3, 6, 1, 4, 2, 5, 7, 0, 6, 3, 4, 1, 5], I64)
MT = np.array([1, 0, 0, 1, 0, 0], np.uint8)


def _metrics(fn, indices, indptr):
    def call(t):
        fn(DATA, indices, indptr, MT, np.zeros(8, np.uint32), np.zeros(8, np.uint32), np.zeros(8, np.float32), t)

    return call, [DATA, indices, indptr, MT]


def _mito(fn, indices, indptr):
    return lambda t: fn(DATA, indices, indptr, MT, 0.5, np.zeros(8, np.uint8), t), [DATA, indices, indptr, MT]


def _metrics_csr(indices=GENES, indptr=INDPTR):
    return _metrics(sc.screen_metrics_csr, indices, indptr)


def _mito_csr(indices=GENES, indptr=INDPTR):
    return _mito(sc.mito_mask_csr, indices, indptr)


def _metrics_csc(indices=CELLS, indptr=CSC_INDPTR):
    return _metrics(sc.screen_metrics_csc, indices, indptr)


def _mito_csc(indices=CELLS, indptr=CSC_INDPTR):
    return _mito(sc.mito_mask_csc, indices, indptr)


def _malat1(fn, indptr):
    return lambda t: fn(GENES, indptr, 3, np.zeros(8, np.uint8), t), [GENES, indptr]


BAD_GENES = broken(GENES, 9, 6)
BAD_CELLS = broken(CELLS, 9, 8)
CASES = {
    "screen_metrics_csr, gene outside mt_genes": (lambda: _metrics_csr(indices=BAD_GENES),
                                                  r"indices holds 6, outside \[0, 6\)"),
    "screen_metrics_csr, negative gene": (lambda: _metrics_csr(indices=broken(GENES, 0, -2)), r"indices holds -2"),
    "screen_metrics_csr, broken pointer": (lambda: _metrics_csr(indptr=broken(INDPTR, 3, 99)), "indptr holds"),
    "mito_mask_csr, gene outside mt_genes": (lambda: _mito_csr(indices=BAD_GENES), r"indices holds 6"),
    "mito_mask_csr, broken pointer": (lambda: _mito_csr(indptr=broken(INDPTR, 5, 2)), "indptr holds"),
    "screen_metrics_csc, cell outside the outputs": (lambda: _metrics_csc(indices=BAD_CELLS),
                                                     r"indices holds 8, outside \[0, 8\)"),
    "screen_metrics_csc, broken pointer": (lambda: _metrics_csc(indptr=broken(CSC_INDPTR, 2, 40)), "indptr holds"),
    "mito_mask_csc, cell outside the mask": (lambda: _mito_csc(indices=BAD_CELLS), r"indices holds 8"),
    "mito_mask_csc, broken pointer": (lambda: _mito_csc(indptr=broken(CSC_INDPTR, 3, 1)), "indptr holds"),
}
for fn in (sc.malat1_mask_csr, sc.malat1_mask_csr_scan, sc.malat1_mask_csr_check):
    CASES[f"{fn.__name__}, broken pointer"] = (lambda fn=fn: _malat1(fn, broken(INDPTR, 4, 30)), "indptr holds")


@pytest.mark.parametrize("case", CASES)
def test_values_used_as_addresses_are_refused(case):
    check_case(CASES, case)


def test_fixtures_are_sound():
    for make in (_metrics_csr, _mito_csr, _metrics_csc, _mito_csc):
        call, _ = make()
        for t in (1, 4):
            call(t)
