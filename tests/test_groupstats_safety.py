"""groupstats refuses group rows, genes and cells outside what they address,
row pointers outside the stored entries (data and indices shorter than the
pointers say), group ends past group_indices and map entries outside the
outputs."""
import numpy as np
import pytest

from conftest import load
from refusals import broken, check_case

gs = load("korvel.x86_64_v2.groupstats")

I32, I64, U32 = np.int32, np.int64, np.uint32
# 8 cells by 6 genes, 14 stored entries, by cells (CSR) and by genes (CSC).
INDPTR = np.array([0, 2, 4, 5, 7, 9, 10, 12, 14], I64)
GENES = np.array([0, 3, 1, 5, 2, 0, 4, 1, 2, 5, 3, 4, 0, 1], I64)
CSC_INDPTR = np.array([0, 3, 5, 8, 10, 12, 14], I64)
CELLS = np.array([0, 3, 6, 1, 4, 2, 5, 7, 0, 6, 3, 4, 1, 5], I64)
DATA = np.arange(1, 15, dtype=np.float64)
# Two groups of four cells.
GROUP_INDICES = np.array([0, 2, 4, 6, 1, 3, 5, 7], U32)
GROUP_ENDS = np.array([4, 8], U32)
GROUP_MAP = np.array([0, 1, 0, 1, 0, 1, 0, 1], I32)
CSR_GENE_MAP = np.array([0, -1, 1, 2, -1, 3], I32)  # data-set gene -> output column
CSC_GENE_MAP = np.array([0, 2, 3, 5], U32)  # output column -> data-set gene


class Csr:
    def __init__(self, data=DATA, indices=GENES, indptr=INDPTR, group_indices=GROUP_INDICES, group_ends=GROUP_ENDS,
                 gene_map=CSR_GENE_MAP):
        self.data, self.indices, self.indptr = data, indices, indptr
        self.group_indices, self.group_ends, self.gene_map = group_indices, group_ends, gene_map
        self.inputs = [data, indices, indptr, group_indices, group_ends, gene_map]

    def sum(self):
        return lambda t: gs.groupby_sum_csr(self.data, self.indices, self.indptr, self.group_indices,
                                            self.group_ends, np.zeros((2, 6), U32), t), self.inputs

    def getnnz(self):
        return lambda t: gs.groupby_getnnz_csr(self.indices, self.indptr, self.group_indices, self.group_ends,
                                               np.zeros((2, 6), U32), t), self.inputs

    def getnnz_subset(self):
        return lambda t: gs.groupby_getnnz_csr_for_gene_subset(self.indices, self.indptr, self.group_indices,
                                                               self.group_ends, self.gene_map,
                                                               np.zeros((2, 4), U32), t), self.inputs

    def total_subset(self):
        return lambda t: gs.groupby_getnnz_and_total_csr_for_gene_subset(
            self.data, self.indices, self.indptr, self.group_indices, self.group_ends, self.gene_map,
            np.zeros((2, 4), U32), np.zeros((2, 4)), t), self.inputs


class Csc:
    def __init__(self, data=DATA, indices=CELLS, indptr=CSC_INDPTR, group_map=GROUP_MAP, has_missing=False,
                 gene_map=CSC_GENE_MAP):
        self.data, self.indices, self.indptr = data, indices, indptr
        self.group_map, self.has_missing, self.gene_map = group_map, has_missing, gene_map
        self.inputs = [data, indices, indptr, group_map, gene_map]

    def sum(self):
        return lambda t: gs.groupby_sum_csc(self.data, self.indices, self.indptr, self.group_map, self.has_missing,
                                            np.zeros((2, 6), U32), t), self.inputs

    def getnnz(self):
        return lambda t: gs.groupby_getnnz_csc(self.indices, self.indptr, self.group_map, self.has_missing,
                                               np.zeros((2, 6), U32), t), self.inputs

    def getnnz_subset(self):
        return lambda t: gs.groupby_getnnz_csc_for_gene_subset(self.indices, self.indptr, self.group_map,
                                                               self.gene_map, self.has_missing,
                                                               np.zeros((2, 4), U32), t), self.inputs

    def total_subset(self):
        return lambda t: gs.groupby_getnnz_and_total_csc_for_gene_subset(
            self.data, self.indices, self.indptr, self.group_map, self.gene_map, self.has_missing,
            np.zeros((2, 4), U32), np.zeros((2, 4)), t), self.inputs


CSR_KERNELS = ("sum", "getnnz", "getnnz_subset", "total_subset")
CASES = {}
for k in CSR_KERNELS:
    CASES[f"csr {k}: group row out of range"] = (lambda k=k: getattr(Csr(group_indices=broken(GROUP_INDICES, 5, 8)),
                                                                     k)(), r"group_indices holds 8, outside \[0, 8\)")
    CASES[f"csr {k}: group end past group_indices"] = (lambda k=k: getattr(Csr(group_ends=broken(GROUP_ENDS, 1, 9)),
                                                                           k)(), r"group_ends holds 9, outside \[0, 9\)")
    CASES[f"csr {k}: broken pointer"] = (lambda k=k: getattr(Csr(indptr=broken(INDPTR, 4, 1)), k)(), "indptr holds")
    CASES[f"csr {k}: indices shorter than indptr says"] = (lambda k=k: getattr(Csr(indices=GENES[:10]), k)(),
                                                           r"indptr holds .* within \[0, 10\]")
    CASES[f"csr {k}: gene out of range"] = (lambda k=k: getattr(Csr(indices=broken(GENES, 9, 6)), k)(),
                                            r"indices holds 6, outside \[0, 6\)")
    CASES[f"csc {k}: cell out of range"] = (lambda k=k: getattr(Csc(indices=broken(CELLS, 9, 8)), k)(),
                                            r"indices holds 8, outside \[0, 8\)")
    CASES[f"csc {k}: group out of range"] = (lambda k=k: getattr(Csc(group_map=broken(GROUP_MAP, 3, 2)), k)(),
                                             r"group_map holds 2, outside \[0, 2\)")
    CASES[f"csc {k}: -1 without has_missing"] = (lambda k=k: getattr(Csc(group_map=broken(GROUP_MAP, 3, -1)), k)(),
                                                 r"group_map holds -1")
    CASES[f"csc {k}: broken pointer"] = (lambda k=k: getattr(Csc(indptr=broken(CSC_INDPTR, 2, 30)), k)(),
                                         "indptr holds")
for k in ("total_subset", "sum"):
    CASES[f"csr {k}: data shorter than indptr says"] = (lambda k=k: getattr(Csr(data=DATA[:12]), k)(),
                                                        r"indptr holds .* within \[0, 12\]")
    CASES[f"csc {k}: data shorter than indptr says"] = (lambda k=k: getattr(Csc(data=DATA[:12]), k)(),
                                                        r"indptr holds .* within \[0, 12\]")
for k in ("getnnz_subset", "total_subset"):
    CASES[f"csr {k}: gene map entry past the outputs"] = (
        lambda k=k: getattr(Csr(gene_map=broken(CSR_GENE_MAP, 2, 4)), k)(), r"gene_map holds 4, outside \[0, 4\)")
    CASES[f"csc {k}: gene map entry past the matrix"] = (
        lambda k=k: getattr(Csc(gene_map=broken(CSC_GENE_MAP, 2, 6)), k)(), r"gene_map holds 6, outside \[0, 6\)")


@pytest.mark.parametrize("case", CASES)
def test_values_used_as_addresses_are_refused(case):
    check_case(CASES, case)


@pytest.mark.parametrize("layout", [Csr, Csc])
@pytest.mark.parametrize("kernel", CSR_KERNELS)
def test_fixtures_are_sound(layout, kernel):
    call, _ = getattr(layout(), kernel)()
    for t in (1, 4):
        call(t)
    if layout is Csc:  # -1 marks a cell in no group when has_missing allows it
        call, _ = getattr(Csc(group_map=broken(GROUP_MAP, 3, -1), has_missing=True), kernel)()
        call(4)
