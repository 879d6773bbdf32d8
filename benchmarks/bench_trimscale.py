"""calc_trimscale against a float64 NumPy TMM and a TMM from PyPI (rnanorm)."""
import argparse

import numpy as np
from scipy.stats import rankdata

from common import ALL_THREADS, best_of, optional, parse_args, report
from korvel.x86_64_v2.trimscale import calc_trimscale


def numpy_tmm(X, lib, ref, lr_trim=0.3, s_trim=0.05, cutoff=-1e10):
    """The same computation in float64 NumPy, one sample at a time."""
    X = X.astype(np.float64)
    lib = lib.astype(np.float64)
    r = X[ref]
    factors = np.ones(X.shape[0])
    with np.errstate(divide="ignore", invalid="ignore"):
        for s in range(X.shape[0]):
            keep = (r != 0) & (X[s] != 0)
            c, rc = X[s][keep], r[keep]
            logR = np.log2((c / lib[s]) / (rc / lib[ref]))
            absE = (np.log2(c / lib[s]) + np.log2(rc / lib[ref])) / 2
            sel = absE > cutoff
            logR, absE, c, rc = logR[sel], absE[sel], c[sel], rc[sel]
            n = logR.size
            if n == 0 or np.all(np.abs(logR) < 1e-6):
                continue
            tl, ts = int(n * lr_trim), int(n * s_trim)
            rl, ra = rankdata(logR), rankdata(absE)
            used = (rl > tl) & (rl <= n - tl) & (ra > ts) & (ra <= n - ts)
            v = 1 / c[used] + 1 / rc[used] - 1 / lib[s] - 1 / lib[ref]
            factors[s] = 2 ** (np.sum(logR[used] / v) / np.sum(1 / v))
    factors /= np.exp(np.mean(np.log(factors)))
    return factors * lib


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    args = parse_args(ap)
    samples, genes = (20, 5000) if args.quick else (100, 30000)
    rng = np.random.default_rng(0)
    mu = rng.gamma(0.6, 20.0, genes)
    X = rng.negative_binomial(2, 2 / (2 + mu[None, :] * rng.uniform(0.5, 2, samples)[:, None])).astype(np.float32)
    lib = X.sum(1).astype(np.float64)
    out = np.empty(samples, np.float32)

    ours = {n: best_of(lambda n=n: calc_trimscale(X, 0.3, 0.05, -1e10, 0, out, lib, n)) for n in (1, ALL_THREADS)}
    peers = {"numpy float64 TMM": best_of(lambda: numpy_tmm(X, lib, 0), repeat=1)}
    rnanorm = optional("rnanorm")
    if rnanorm is not None:
        tmm = rnanorm.TMM()
        peers["rnanorm TMM"] = best_of(lambda: tmm.fit(X), repeat=1)
    else:
        peers["rnanorm TMM"] = None
    report(f"calc_trimscale, {samples} samples x {genes} genes", ours, peers)
    ref = numpy_tmm(X, lib, 0)
    # Ratios that are equal in exact arithmetic round differently in the two
    # formulations, which splits rank ties differently at the trim boundaries.
    print(f"  largest relative difference to float64 NumPy: {np.max(np.abs(out - ref) / ref):.2e}")


if __name__ == "__main__":
    main()
