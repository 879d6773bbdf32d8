"""Labels 30 clusters of a 10^5-point scatter plot and writes the picture.

    python examples/label_clusters.py [out.png]
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from korvel.x86_64_v3 import labels  # noqa: E402


def main(path="label_clusters.png"):
    rng = np.random.default_rng(0)
    centres = rng.normal(size=(30, 2)) * 4
    cluster = rng.integers(0, 30, 100_000)
    points = centres[cluster] + rng.normal(size=(100_000, 2)) * 0.5
    fig, ax = plt.subplots(figsize=(9, 7), dpi=100)
    ax.scatter(points[:, 0], points[:, 1], s=0.5, c=cluster, cmap="tab20")
    labels.label(ax, centres[:, 0], centres[:, 1], [f"cluster {i}" for i in range(30)], points[:, 0], points[:, 1])
    fig.savefig(path)
    print("wrote", path)


if __name__ == "__main__":
    main(*sys.argv[1:])
