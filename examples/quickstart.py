"""End-to-end tour of korvel's native layer on simulated counts.

Each step calls one kernel module the way the analysis layer does: NumPy
arrays in, caller-allocated outputs filled in place.
"""
import os

import numpy as np

from korvel.x86_64_v2 import trimscale

THREADS = os.cpu_count() or 1


def simulate_pseudobulk(rng, samples=8, genes=2000):
    """Negative-binomial counts with a different depth per sample."""
    mu = rng.gamma(0.6, 20.0, genes)
    depth = rng.uniform(0.5, 2.0, samples)
    return rng.negative_binomial(2, 2 / (2 + mu[None, :] * depth[:, None])).astype(np.int32)


def main():
    rng = np.random.default_rng(0)

    X = simulate_pseudobulk(rng)
    library_size = X.sum(axis=1).astype(np.int64)
    factors = np.empty(X.shape[0], np.float32)
    trimscale.calc_trimscale(X, 0.3, 0.05, -1e10, 0, factors, library_size, THREADS)
    print("trimmed-mean scaling per sample (library size x normalisation factor):")
    for s, (lib, f) in enumerate(zip(library_size, factors)):
        print(f"  sample {s}: library {lib:8d}  effective library {f:12.1f}  factor {f / lib:.4f}")


if __name__ == "__main__":
    main()
