"""normalize refuses row pointers outside the stored entries and cells
outside the outputs."""
import numpy as np
import pytest

from conftest import load
from refusals import broken, check_case

nm = load("korvel.x86_64_v2.normalize")

I64 = np.int64
INDPTR = np.array([0, 2, 4, 5, 7, 9, 10, 12, 14], I64)
GENES = np.array([0, 3, 1, 5, 2, 0, 4, 1, 2, 5, 3, 4, 0, 1], I64)
CELLS = np.array([0, 3, 6, 1, 4, 2, 5, 7, 0, 6, 3, 4, 1, 5], I64)
DATA = np.arange(1, 15, dtype=np.float32)


def _csr(indptr, method):
    def call(t):
        nm.normalize_csr(DATA, GENES, indptr, None, np.zeros(14, np.float32), np.zeros(8, np.uint64), 8, method, t)

    return call, [DATA, GENES, indptr]


def _csc(cells, method):
    def call(t):
        nm.normalize_csc(DATA, cells, None, None, np.zeros(14, np.float32), np.zeros(8, np.uint64), 8, method, t)

    return call, [DATA, cells]


CASES = {}
for method in (0, 1, 2):
    CASES[f"normalize_csr, method {method}, pointer past the entries"] = (
        lambda m=method: _csr(broken(INDPTR, 3, 99), m), "indptr holds")
    CASES[f"normalize_csr, method {method}, decreasing pointer"] = (lambda m=method: _csr(broken(INDPTR, 6, 3), m),
                                                                      "indptr holds")
    CASES[f"normalize_csc, method {method}, cell out of range"] = (
        lambda m=method: _csc(broken(CELLS, 9, 8), m), r"indices holds 8, outside \[0, 8\)")
    CASES[f"normalize_csr, method {method}, pointer ending at -1"] = (
        lambda m=method: _csr(broken(INDPTR, 8, -1), m), "^data has 14 elements, but indptr ends at -1$")
    CASES[f"normalize_csc, method {method}, negative cell"] = (lambda m=method: _csc(broken(CELLS, 2, -1), m),
                                                                 r"indices holds -1")


@pytest.mark.parametrize("case", CASES)
def test_values_used_as_addresses_are_refused(case):
    check_case(CASES, case)
