"""Label placement on a clustered scatter of 10^5 points: `label` against
adjustText's `adjust_text` (the usual way to place labels without overlap),
and against naive placement (each text centred on its anchor). For each:
time without the final canvas draw, overlapping label pairs, crossing
leaders and mean leader length in pixels."""
import argparse
import time

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from common import optional, parse_args  # noqa: E402
from korvel.x86_64_v3 import labels as lb  # noqa: E402

adjusttext = optional("adjustText")


def make_scene(rng, points, clusters):
    centres = rng.normal(size=(clusters, 2)) * 4
    which = rng.integers(0, clusters, points)
    pts = centres[which] + rng.normal(size=(points, 2)) * 0.6
    return pts, centres


def new_axes(pts):
    fig, ax = plt.subplots(figsize=(10, 8), dpi=100)
    ax.scatter(pts[:, 0], pts[:, 1], s=0.5)
    fig.canvas.draw()
    return fig, ax


def quality(ax, texts, anchors):
    """(overlapping pairs, crossing leaders, mean leader length): leaders run
    from each anchor to the nearest point of its text box, in pixels."""
    renderer = ax.figure.canvas.get_renderer()
    boxes = np.array([t.get_window_extent(renderer).extents for t in texts])
    x0, y0, x1, y1 = boxes.T
    ox = np.minimum(x1[:, None], x1[None]) - np.maximum(x0[:, None], x0[None])
    oy = np.minimum(y1[:, None], y1[None]) - np.maximum(y0[:, None], y0[None])
    overlaps = int(np.triu((ox > 0.5) & (oy > 0.5), 1).sum())
    a = ax.transData.transform(anchors)
    e = np.clip(a, boxes[:, :2], boxes[:, 2:])

    def orient(p, q, r):
        return (q[..., 0] - p[..., 0]) * (r[..., 1] - p[..., 1]) - (q[..., 1] - p[..., 1]) * (r[..., 0] - p[..., 0])

    A, E = a[:, None], e[:, None]
    B, F = a[None], e[None]
    hit = (orient(A, E, B) * orient(A, E, F) < 0) & (orient(B, F, A) * orient(B, F, E) < 0)
    crossings = int(np.triu(hit, 1).sum())
    return overlaps, crossings, float(np.hypot(*(e - a).T).mean())


def run_korvel(pts, anchors, names, background=True):
    fig, ax = new_axes(pts)
    t0 = time.perf_counter()
    if background:
        lb.label(ax, anchors[:, 0], anchors[:, 1], names, pts[:, 0], pts[:, 1])
    else:
        lb.label(ax, anchors[:, 0], anchors[:, 1], names)
    elapsed = time.perf_counter() - t0
    result = quality(ax, ax.texts, anchors)
    plt.close(fig)
    return elapsed, result


def run_naive(pts, anchors, names):
    fig, ax = new_axes(pts)
    t0 = time.perf_counter()
    texts = [ax.text(x, y, s, fontsize=10, ha="center", va="center") for (x, y), s in zip(anchors, names)]
    elapsed = time.perf_counter() - t0
    result = quality(ax, texts, anchors)
    plt.close(fig)
    return elapsed, result


def run_adjusttext(pts, anchors, names, time_lim, background):
    """adjust_text avoiding the background points (or only the anchors)."""
    fig, ax = new_axes(pts)
    t0 = time.perf_counter()
    texts = [ax.text(x, y, s, fontsize=10) for (x, y), s in zip(anchors, names)]
    avoid = background if background is not None else anchors
    try:
        adjusttext.adjust_text(texts, x=avoid[:, 0], y=avoid[:, 1], target_x=anchors[:, 0], target_y=anchors[:, 1],
                               ax=ax, time_lim=time_lim, arrowprops=dict(arrowstyle="-", lw=0.6, color="0.45"))
    except MemoryError as exc:
        plt.close(fig)
        return f"fails: {type(exc).__name__}"
    elapsed = time.perf_counter() - t0
    result = quality(ax, texts, anchors)
    plt.close(fig)
    return elapsed, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="10^4 points, 50 labels")
    parser.add_argument("--time-limit", type=float, default=None, help="adjustText's time_lim in seconds")
    parser.add_argument("--labels", type=int, nargs="*", help="label counts (default 50 150 300)")
    parser.add_argument("--sub", type=int, default=10_000,
                        help="background points adjustText avoids when the full set is too much for it")
    args = parse_args(parser)
    rng = np.random.default_rng(0)
    points = 10_000 if args.quick else 100_000
    sizes = args.labels or ((50,) if args.quick else (50, 150, 300))
    print("label placement, single thread (the call holds the interpreter lock); "
          "columns: seconds without the final draw, overlapping pairs, crossing leaders, mean leader length px")
    for n in sizes:
        pts, anchors = make_scene(rng, points, n)
        names = [f"cluster {i}" for i in range(n)]
        print(f"\n== {points} points, {n} labels", flush=True)
        ours = run_korvel(pts, anchors, names)
        show("korvel label", ours)
        mine_alone = run_korvel(pts, anchors, names, background=False)
        show("korvel label, anchors only", mine_alone)
        show("naive (centred on anchor)", run_naive(pts, anchors, names))
        if adjusttext is None:
            print("  adjustText: not installed, skipped")
            continue
        sub = pts[rng.choice(len(pts), min(args.sub, len(pts)), replace=False)]
        for name, background in ((f"adjustText, all {points} points", pts),
                                 (f"adjustText, {len(sub)} of the points", sub),
                                 ("adjustText, anchors only", None)):
            result = run_adjusttext(pts, anchors, names, args.time_limit, background)
            show(name, result)
            if not isinstance(result, str):
                same = ours if background is not None else mine_alone
                print(f"    korvel is {result[0] / same[0]:.1f}x faster", flush=True)


def show(name, result):
    if isinstance(result, str):
        print(f"  {name:34s} {result}", flush=True)
        return
    t, (overlaps, crossings, length) = result
    print(f"  {name:34s} {t:8.3f} s  overlaps {overlaps:5d}  crossings {crossings:5d}  leader {length:7.1f}", flush=True)


if __name__ == "__main__":
    main()
