"""examples/analysis.py end to end at a small size, through the x86-64-v4
modules (their lower-level builds on a CPU without AVX-512) and through the
stand-ins the example takes where they do not import."""
import pathlib
import runpy
import sys

import matplotlib
import numpy as np
import pytest
from sklearn.metrics import silhouette_score

matplotlib.use("Agg")
import matplotlib.image  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402

from conftest import load_v4  # noqa: E402

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "analysis.py"


@pytest.mark.parametrize("path", ["v4", "fallback"])
def test_analysis_example(path, tmp_path, monkeypatch, capsys):
    for name in ("nearscan", "graphpart"):
        # None in sys.modules makes the import fail as on a CPU without the level.
        monkeypatch.setitem(sys.modules, f"korvel.x86_64_v4.{name}", load_v4(name) if path == "v4" else None)
    picture = tmp_path / "analysis.png"
    main = runpy.run_path(str(EXAMPLE))["main"]
    result = main(["--cells", "2500", "--threads", "2", "--out", str(picture)])
    plt.close("all")
    printed = capsys.readouterr().out
    if path == "v4":
        assert "AVX-512" not in printed and "communities; adjusted Rand index" in printed
    else:
        assert "Steps that need an x86-64-v4 CPU (AVX-512) run otherwise here" in printed
        assert "exact search with scikit-learn" in printed and "k-means clusters" in printed

    # The figures the example prints, against the simulation.
    assert result["qc_caught"] == result["qc_damaged"] > 0
    assert result["normalize_error"] < 1e-5
    assert result["marker_recall"] > 0.9
    assert result["pca_residual"] < 1e-3
    assert result["mixing_before"] < 0.5 < result["mixing_after"]
    assert result["recall"] > 0.95
    assert result["ari"] > 0.95 and result["clusters"] >= 10
    assert result["transfer_accuracy"] > 0.95

    # Both layouts separate the communities.
    community = result["community"]
    for layout in ("umap", "pacmap"):
        xy = result[layout]
        assert xy.shape == (len(community), 2) and np.isfinite(xy).all()
        assert silhouette_score(xy, community) > 0.5

    # The picture: two panels, each painted in every community's colour.
    image = matplotlib.image.imread(picture)[..., :3]
    assert image.shape == (650, 1400, 3)
    cmap = plt.get_cmap("tab20")
    for c in np.unique(community):
        near = np.abs(image - np.array(cmap(c % 20)[:3])).max(-1) < 0.02
        assert near[:, :700].sum() > 20 and near[:, 700:].sum() > 20, c
    assert len(result["names"]) == result["clusters"]
