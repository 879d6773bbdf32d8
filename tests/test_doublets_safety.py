"""doublets refuses genes outside obs and S, cell pointers outside the stored
entries, batch positions outside the outputs, and cell counts its arithmetic
cannot hold."""
import numpy as np
import pytest

from conftest import load
from refusals import broken, check_case

db = load("korvel.x86_64_v3.doublets")

I64, U32 = np.int64, np.uint32
# 8 cells by 6 genes, sorted genes within each cell, 14 stored entries.
INDPTR = np.array([0, 2, 4, 5, 7, 9, 10, 12, 14], I64)
GENES = np.array([0, 3, 1, 5, 2, 0, 4, 1, 2, 5, 3, 4, 0, 1], I64)
COUNTS = np.bincount(GENES, minlength=6).astype(U32)
S = np.arange(36, dtype=np.float32).reshape(6, 6)
SCORES = np.linspace(0, 1, 8, dtype=np.float32)


def _obs(indices=GENES, indptr=INDPTR):
    return lambda t: db.compute_obs(COUNTS, indices, indptr, np.zeros((6, 6), U32), t), [COUNTS, indices, indptr]


def _cxds(indices=GENES, indptr=INDPTR, s=S):
    return lambda t: db.compute_cxds(indices, indptr, s, np.zeros(8, np.float32), t), [indices, indptr, s]


def _simulate(indptr):
    data = np.ones(14, np.float32)

    def call(t):
        db.simulate_doublets(data, GENES, indptr, np.zeros(64, I64), np.zeros(9, I64), 8, 7)

    return call, [data, GENES, indptr]


def _call(batch, with_scores):
    def call(t):
        db.call_doublets(SCORES, 0.5, batch, np.zeros(8, U32), np.zeros(8, np.uint8),
                         np.zeros(8 if with_scores else 0, np.float32), 0.25, t)

    return call, [SCORES, batch]


BATCH = np.array([7, 6, 5, 4, 3, 2, 1, 0], U32)
CASES = {
    "compute_obs, gene out of range": (lambda: _obs(indices=broken(GENES, 9, 6)), r"indices holds 6, outside \[0, 6\)"),
    "compute_obs, broken pointer": (lambda: _obs(indptr=broken(INDPTR, 4, 40)), "indptr holds"),
    "compute_cxds, gene out of range": (lambda: _cxds(indices=broken(GENES, 13, 7)), r"indices holds 7, outside"),
    "compute_cxds, S smaller than the genes": (lambda: _cxds(s=np.ascontiguousarray(S[:4, :4])),
                                               r"indices holds \d, outside \[0, 4\)"),
    "compute_cxds, broken pointer": (lambda: _cxds(indptr=broken(INDPTR, 4, 3)), "indptr holds"),
    "simulate_doublets, pointer past the entries": (lambda: _simulate(broken(INDPTR, 4, 40)), "indptr holds"),
    "simulate_doublets, decreasing pointer": (lambda: _simulate(broken(INDPTR, 4, 0)), "indptr holds"),
    "call_doublets, batch position past singlets": (lambda: _call(broken(BATCH, 2, 8), False),
                                                    r"batch_indices holds 8, outside \[0, 8\)"),
    "call_doublets, batch position past doublet_scores": (lambda: _call(broken(BATCH, 2, 9), True),
                                                          r"batch_indices holds 9"),
}


@pytest.mark.parametrize("case", CASES)
def test_values_used_as_addresses_are_refused(case):
    check_case(CASES, case)


@pytest.mark.parametrize("num_cells", [2**32 + 100, 2**63 - 1, 2**64 - 1])
@pytest.mark.parametrize("threads", [1, 4])
def test_compute_S_refuses_counts_past_32_bits(num_cells, threads):
    obs = np.full((6, 6), 3, U32)
    out = np.zeros((6, 6), np.float32)
    with pytest.raises(ValueError, match=r"num_cells must be below 2\*\*32"):
        db.compute_S(obs, COUNTS, num_cells, out, threads)
    db.compute_S(obs, COUNTS, 2**32 - 1, out, threads)  # the largest count it holds
    assert np.isfinite(out[np.triu_indices(6, 1)]).all()
