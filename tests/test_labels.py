"""labels: placement geometry read back from the drawn artists, a float32
model of the placement on small scenes, binding and error behaviour."""
import inspect
import pathlib
import runpy
import subprocess
import sys
import traceback

import matplotlib
import numpy as np
import pytest

matplotlib.use("Agg")
import matplotlib.image  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402

from conftest import ATTACH_TEST_MODULES, load  # noqa: E402

lb = load("korvel.x86_64_v3.labels")
f32 = np.float32
ENTRY = "korvel.x86_64_v3.labels.label"


@pytest.fixture
def axes():
    fig, ax = plt.subplots(figsize=(6, 4), dpi=100)
    yield ax
    plt.close(fig)


def scene(seed, n, m=400, spread=1.0):
    rng = np.random.default_rng(seed)
    anchors = rng.normal(size=(n, 2)) * spread
    background = rng.normal(size=(m, 2)) * spread
    return anchors, background, [f"label {i}" for i in range(n)]


def drawn(ax, before):
    """Texts and lines that a call added: (texts, lines)."""
    texts = ax.texts[before[0]:]
    lines = ax.lines[before[1]:]
    return texts, lines


def counts(ax):
    return len(ax.texts), len(ax.lines)


def boxes_px(ax, texts):
    renderer = ax.figure.canvas.get_renderer()
    return np.array([t.get_window_extent(renderer).extents for t in texts])  # x0, y0, x1, y1


def overlapping_pairs(boxes, tol=0.0):
    x0, y0, x1, y1 = boxes.T
    ox = np.minimum(x1[:, None], x1[None, :]) - np.maximum(x0[:, None], x0[None, :])
    oy = np.minimum(y1[:, None], y1[None, :]) - np.maximum(y0[:, None], y0[None, :])
    hit = (ox > tol) & (oy > tol)
    return int(np.triu(hit, 1).sum())


def crossing_pairs(segments):
    """Proper crossings among segments (n, 2, 2), in float64."""
    p, q = segments[:, 0], segments[:, 1]
    d = q - p

    def orient(a, b, c):  # sign of cross(b - a, c - a) for all pairs
        return (b[..., 0] - a[..., 0]) * (c[..., 1] - a[..., 1]) - (b[..., 1] - a[..., 1]) * (c[..., 0] - a[..., 0])

    A, B = p[:, None], q[:, None]
    C, D = p[None, :], q[None, :]
    o1, o2 = orient(A, B, C), orient(A, B, D)
    o3, o4 = orient(C, D, A), orient(C, D, B)
    hit = (o1 * o2 < 0) & (o3 * o4 < 0)
    del d
    return int(np.triu(hit, 1).sum())


def leader_segments_px(ax, lines):
    return np.array([ax.transData.transform(np.c_[ln.get_xdata(), ln.get_ydata()]) for ln in lines])


# ---- geometry through the public call --------------------------------------------


@pytest.mark.parametrize("n, spread", [(1, 1.0), (8, 1.0), (20, 0.3), (12, 0.0)])
def test_layout_geometry(axes, n, spread):
    anchors, background, texts = scene(n, n, spread=max(spread, 1.0))
    anchors = anchors * spread  # spread 0: every anchor at the same point
    axes.scatter(background[:, 0], background[:, 1], s=2)
    axes.scatter(anchors[:, 0], anchors[:, 1], s=4)
    axes.set_xlim(-4, 4)
    axes.set_ylim(-4, 4)
    before = counts(axes)
    assert lb.label(axes, anchors[:, 0], anchors[:, 1], texts, background[:, 0], background[:, 1]) is None
    ts, ls = drawn(axes, before)
    assert len(ts) == n and len(ls) == n  # exactly one text and one leader per label
    assert [t.get_text() for t in ts] == texts
    assert all(t.get_ha() == "center" and t.get_va() == "center" for t in ts)

    boxes = boxes_px(axes, ts)
    assert overlapping_pairs(boxes, tol=0.5) == 0
    segs = leader_segments_px(axes, ls)
    assert crossing_pairs(segs) == 0
    x0, y0, w, h = axes.bbox.bounds
    assert (boxes[:, 0] >= x0 - 1).all() and (boxes[:, 2] <= x0 + w + 1).all()
    assert (boxes[:, 1] >= y0 - 1).all() and (boxes[:, 3] <= y0 + h + 1).all()
    for ln, (ax_, ay_) in zip(ls, anchors):
        # The leader starts at the anchor's own data coordinates.
        assert ln.get_xdata()[0] == ax_ and ln.get_ydata()[0] == ay_
        assert ln.get_linewidth() == pytest.approx(0.6)
        assert matplotlib.colors.to_hex(ln.get_color()) == matplotlib.colors.to_hex("0.45")
    # Each leader ends on its text's edge, at the point nearest to the anchor.
    anchor_px = axes.transData.transform(anchors)
    nearest = np.clip(anchor_px, boxes[:, :2], boxes[:, 2:])
    np.testing.assert_allclose(segs[:, 1], nearest, atol=1.5)


def test_identical_calls_give_identical_artists():
    anchors, background, texts = scene(3, 25)
    results = []
    for _ in range(2):
        fig, ax = plt.subplots(figsize=(5, 4), dpi=90)
        ax.scatter(background[:, 0], background[:, 1], s=2)
        lb.label(ax, anchors[:, 0], anchors[:, 1], texts, background[:, 0], background[:, 1], seed=7)
        results.append(([t.get_position() for t in ax.texts], [ln.get_xydata().tolist() for ln in ax.lines]))
        plt.close(fig)
    assert results[0] == results[1]


def test_background_points_on_anchors_are_ignored(axes):
    anchors, _, texts = scene(4, 10)
    axes.set_xlim(-4, 4)
    axes.set_ylim(-4, 4)
    lb.label(axes, anchors[:, 0], anchors[:, 1], texts)
    plain = [t.get_position() for t in axes.texts]
    # Background points that coincide with anchors (each twice) are dropped.
    bx = np.r_[anchors[:, 0], anchors[::-1, 0]]
    by = np.r_[anchors[:, 1], anchors[::-1, 1]]
    lb.label(axes, anchors[:, 0], anchors[:, 1], texts, bx, by)
    assert [t.get_position() for t in axes.texts[len(texts):]] == plain
    # A point equal in x to one anchor and in y to another is kept: a label
    # placed over it moves.
    lb.label(axes, anchors[:, 0], anchors[:, 1], texts, np.r_[bx, plain[0][0]], np.r_[by, plain[0][1]])
    assert axes.texts[2 * len(texts)].get_position() != plain[0]


def test_max_iter_zero_still_cleans_up_and_draws(axes):
    anchors, _, texts = scene(5, 6, spread=0.01)
    axes.set_xlim(-1, 1)
    axes.set_ylim(-1, 1)
    lb.label(axes, anchors[:, 0], anchors[:, 1], texts, max_iter=0)
    assert len(axes.texts) == 6 and len(axes.lines) == 6
    assert overlapping_pairs(boxes_px(axes, axes.texts), tol=0.5) == 0


def test_anchor_inside_its_text_gives_zero_length_leader(axes):
    # A label wider than the axes cannot leave its anchor.
    axes.set_xlim(-1, 1)
    axes.set_ylim(-1, 1)
    lb.label(axes, [0.0], [0.0], ["x" * 200], fontsize=12.0)
    (line,) = axes.lines
    np.testing.assert_allclose(line.get_xydata(), [[0.0, 0.0], [0.0, 0.0]], atol=1e-9)


def test_picture_with_dense_background(tmp_path):
    # The example labels 30 clusters of a 10^5-point scatter and writes a PNG.
    example = runpy.run_path(str(pathlib.Path(__file__).resolve().parent.parent / "examples" / "label_clusters.py"))
    path = tmp_path / "clusters.png"
    example["main"](str(path))
    plt.close("all")
    image = matplotlib.image.imread(path)
    assert image.shape[:2] == (700, 900)


# ---- a float32 model of the placement on small scenes ------------------------------


def model_layout(ax, x, y, texts, xs, ys, *, attraction=0.05, repulsion=1e-6, max_iter=4000, seed=0, padding=4.0,
                 box_padding=4.0, fontsize=10.0):
    """The placement of the labels' text centres and leader ends in pixels,
    computed from the documented rules with NumPy float32 scalars."""
    F = f32
    ax.figure.canvas.draw()
    renderer = ax.figure.canvas.get_renderer()
    n = len(texts)
    anchors = ax.transData.transform(np.c_[x, y]).astype(f32)
    probe = ax.text(0, 0, "", fontsize=fontsize)
    sizes = []
    for t in texts:
        probe.set_text(t)
        sizes.append(probe.get_window_extent(renderer).size)
    probe.remove()
    sizes = np.array(sizes, dtype=f32)
    hw = sizes[:, 0] * 0.5 + box_padding
    hh = sizes[:, 1] * 0.5 + box_padding
    bx0, by0, bw, bh = (F(v) for v in ax.bbox.bounds)
    x_min, y_min, x_max, y_max = bx0, by0, bx0 + bw, by0 + bh
    if xs is None:
        bg = np.empty((0, 2), f32)
    else:
        pts = np.c_[xs, ys]
        keep = ~((pts[:, :1] == np.asarray(x)[None]) & (pts[:, 1:] == np.asarray(y)[None])).any(axis=1)
        bg = ax.transData.transform(pts[keep]).astype(f32) if keep.any() else np.empty((0, 2), f32)
        bg = bg[np.argsort(bg[:, 0])]
    width = 2 * hw
    ptp = F(np.ptp(width))
    width = (width - width.min()) / ptp if ptp > 0 else np.full(n, 0.5, f32)
    jitter = np.random.default_rng(seed).normal(0, repulsion, (n, 2)).astype(f32)
    C = anchors + jitter
    V = np.zeros((n, 2), f32)
    S = np.sqrt(bw * bh)
    min_sep2 = (S * F(0.0004)) * S
    rep = F(float(S * S * S) * repulsion)
    att, pad = F(attraction), F(padding)

    def add_rep(dx, dy, strength):
        d2 = dx * dx + dy * dy
        d2 = d2 if d2 > min_sep2 else min_sep2
        c = strength / (np.sqrt(d2) * d2)
        if abs(dx) > abs(dy):
            return dx * c, F(2) * dy * c
        return F(2) * dx * c, dy * c

    def clamp(v, lo, hi, h):
        return lo + h if not v >= lo + h else min(hi - h, v)

    def crosses(p1, p2, q1, q2):
        def cr(a, b):
            return a[0] * b[1] - a[1] * b[0]
        d1, d2 = cr(q2 - q1, p2 - q1), cr(q2 - q1, p1 - q1)
        d3, d4 = cr(p2 - p1, q1 - p1), cr(p2 - p1, q2 - p1)
        return d1 * d2 < 0 and d3 * d4 < 0

    def near(dx, dy, w, h):
        gx, gy = max(abs(dx) - w, F(0)), max(abs(dy) - h, F(0))
        return gx * gx + gy * gy <= pad * pad

    active, it = 1, 0
    while active and it < max_iter:
        att, rep, it, active = att * F(0.9999), rep * F(0.99999), it + 1, 0
        ps = pad * F(100) * rep
        for j in range(n):
            cx, cy = C[j]
            fx = fy = F(0)
            c = 0
            for k in range(n):
                dx, dy = cx - C[k, 0], cy - C[k, 1]
                if k != j and hw[k] + hw[j] > abs(dx) and hh[k] + hh[j] > abs(dy):
                    tx, ty = add_rep(dx, dy, rep)
                    fx, fy, c = fx + tx, fy + ty, c + 1
            for px, py in list(anchors) + list(bg):
                dx, dy = cx - px, cy - py
                if abs(dx) <= hw[j] + pad and abs(dy) <= hh[j] + pad and near(dx, dy, hw[j], hh[j]):
                    tx, ty = add_rep(dx, dy, ps)
                    fx, fy, c = fx + tx, fy + ty, c + 1
            active += c
            if c == 0:
                fx, fy, mult = fx + att * (anchors[j, 0] - cx), fy + att * (anchors[j, 1] - cy), F(1)
            else:
                mult = F(1) + F(0.05) * F(c) if c <= 10 else F(1.5)
            keep = (width[j] + F(1e-6)) * mult
            V[j] = fx + F(0.7) * keep * V[j, 0], fy + F(0.7) * keep * V[j, 1]
            p = np.array([clamp(cx + V[j, 0], x_min, x_max, hw[j]), clamp(cy + V[j, 1], y_min, y_max, hh[j])], f32)
            d = np.sqrt(((p - anchors[j]) ** 2).sum(dtype=f32))
            if d > F(2) * hw[j]:
                p = anchors[j] + (p - anchors[j]) * (F(2) * hw[j] / d)
            C[j] = p
            if active == 0 or it % 5 == 0:
                for k in range(n):
                    if k != j and crosses(C[j], anchors[j], C[k], anchors[k]):
                        C[[j, k]] = C[[k, j]]
                        active += 1
    untangle_model(C, anchors, hw, hh, (x_min, y_min, x_max, y_max), bg, pad, crosses)
    return C, hw, hh


def untangle_model(C, A, hw, hh, box, bg, pad, crosses):
    F, n = f32, len(C)
    x_min, y_min, x_max, y_max = box

    def end(i):
        return np.array([min(max(A[i, 0], C[i, 0] - hw[i]), C[i, 0] + hw[i]),
                         min(max(A[i, 1], C[i, 1] - hh[i]), C[i, 1] + hh[i])], f32)

    def clamp(v, lo, hi, h):
        return lo + h if not v >= lo + h else min(hi - h, v)

    def push(c, dx, dy, w, h):
        ox, oy = w - abs(dx), h - abs(dy)
        if ox > oy:
            c[1] = c[1] + oy if dy >= 0 else c[1] - oy
        else:
            c[0] = c[0] + ox if dx >= 0 else c[0] - ox

    def clip(p, q, t):
        if abs(p) < F(1e-12):
            return q >= 0
        r = q / p
        if p > 0:
            if r < t[0]:
                return False
            t[1] = min(t[1], r)
            return True
        if r > t[1]:
            return False
        t[0] = max(t[0], r)
        return True

    def remove_overlaps():
        pushed = False
        for _ in range(200):
            moved = False
            for i in range(n):
                for k in range(i + 1, n):
                    dx, dy = C[i, 0] - C[k, 0], C[i, 1] - C[k, 1]
                    ox, oy = (hw[i] + hw[k]) - abs(dx), (hh[i] + hh[k]) - abs(dy)
                    if ox > 0 and oy > 0:
                        a, o, d = (1, oy, dy) if ox > oy else (0, ox, dx)
                        s = F(-0.5) if d < 0 else F(0.5)
                        C[i, a] += o * s
                        C[k, a] -= o * s
                        moved = True
            for i in range(n):
                C[i] = clamp(C[i, 0], x_min, x_max, hw[i]), clamp(C[i, 1], y_min, y_max, hh[i])
            if not moved:
                return pushed
            pushed = True
        return True

    for _ in range(6 * n + 6):
        changed = False
        E = [end(i) for i in range(n)]
        for i in range(n):
            for k in range(i + 1, n):
                if crosses(A[i], E[i], A[k], E[k]):
                    changed = True
                    C[[i, k]] = C[[k, i]]
                    E[i], E[k] = end(i), end(k)
        for ll in range(n):
            a, e = A[ll], E[ll]
            length = np.sqrt(((e - a) ** 2).sum(dtype=f32))
            if not length >= F(1e-6):
                continue
            nx, ny = (a[1] - e[1]) / length, (e[0] - a[0]) / length
            for k in range(n):
                cx, cy = C[k]
                left, right = (cx - hw[k]) - F(0.5), (cx + hw[k]) + F(0.5)
                bottom, top = (cy - hh[k]) - F(0.5), (cy + hh[k]) + F(0.5)
                if k == ll or left > max(e[0], a[0]) or min(e[0], a[0]) > right or bottom > max(e[1], a[1]) \
                        or min(e[1], a[1]) > top:
                    continue
                t = [F(0), F(1)]
                if not (clip(a[0] - e[0], a[0] - left, t) and clip(e[0] - a[0], right - a[0], t)
                        and clip(a[1] - e[1], a[1] - bottom, t) and clip(e[1] - a[1], top - a[1], t) and t[1] > t[0]):
                    continue
                s = nx * (cx - a[0]) + ny * (cy - a[1])
                gap = (abs(nx * hw[k]) + abs(ny * hh[k]) + F(1.5)) - abs(s)
                if gap > 0:
                    step = gap if s >= 0 else -gap
                    new = np.array([cx + nx * step, cy + ny * step], f32)
                    changed |= bool((new != C[k]).any())
                    C[k] = new
        for i in range(n):
            w, h = hw[i], hh[i]
            for px, py in [tuple(A[k]) for k in range(n) if k != i] + [tuple(p) for p in bg]:
                dx, dy = C[i, 0] - px, C[i, 1] - py
                if w > abs(dx) and h > abs(dy):
                    old = C[i].copy()
                    push(C[i], dx, dy, w, h)
                    changed |= bool((old != C[i]).any())
            ax_, ay_ = A[i]
            cx, cy = C[i]
            if w + pad > abs(cx - ax_) and h + pad > abs(cy - ay_):
                options = [(ax_ + w + pad, cy), (ax_ - w - pad, cy), (cx, ay_ + h + pad), (cx, ay_ - h - pad)]
                options = [(abs(x - cx) + abs(y - cy), q, x, y) for q, (x, y) in enumerate(options)
                           if x - w >= x_min and x + w <= x_max and y - h >= y_min and y + h <= y_max]
                if options:
                    _, _, x, y = min(options)
                    changed |= bool(x != cx or y != cy)
                    C[i] = x, y
        if not remove_overlaps() and not changed:
            return


@pytest.mark.parametrize("n, max_iter, background, spread", [
    (3, 4000, 0, 3.0), (5, 60, 60, 3.0), (6, 0, 60, 3.0),  # apart
    (7, 25, 60, 0.3), (6, 0, 0, 0.05), (5, 4000, 60, 0.5),  # crowded: swaps, pushes, overlaps
    (4, 12, 1500, 1.0),  # many contacts from several bands of background
])
def test_placement_matches_float32_model(n, max_iter, background, spread):
    rng = np.random.default_rng(n)
    x = np.linspace(-spread, spread, n)
    y = rng.uniform(-spread, spread, n)
    bg = (rng.normal(0, 1.5, background), rng.normal(0, 1.5, background)) if background else (None, None)
    texts = [f"t{i}" for i in range(n)]
    positions = []
    for run in range(2):
        fig, ax = plt.subplots(figsize=(8, 6), dpi=100)
        ax.set_xlim(-4, 4)
        ax.set_ylim(-4, 4)
        if run == 0:
            lb.label(ax, x, y, texts, *bg, max_iter=max_iter)
            positions.append(ax.transData.transform(np.array([t.get_position() for t in ax.texts])))
        else:
            C, hw, hh = model_layout(ax, x, y, texts, *bg, max_iter=max_iter)
            positions.append(C)
        plt.close(fig)
    ours, model = positions
    # Centres go through the inverse transform and back: equal to float32 rounding.
    np.testing.assert_allclose(ours, model.astype(np.float64), rtol=0, atol=1e-3)


def tiny_axes(fig):
    """An axes of 20 x 20 pixels: every label is wider than it."""
    return fig.add_axes([0.1, 0.1, 20 / fig.bbox.width, 20 / fig.bbox.height])


def test_clean_up_that_cannot_settle_matches_the_model():
    """Labels wider than the axes at one anchor: every overlap pass pushes
    pairs apart and the clamp puts them back, so the clean-up cycles change
    nothing. The layout is that of all 6n + 6 cycles of 200 passes."""
    texts = [f"label {i}" for i in range(5)]
    positions = []
    for run in range(2):
        fig = plt.figure(figsize=(4, 4), dpi=100)
        ax = tiny_axes(fig)
        if run == 0:
            lb.label(ax, np.zeros(5), np.zeros(5), texts, max_iter=0)
            positions.append(ax.transData.transform(np.array([t.get_position() for t in ax.texts])))
        else:
            positions.append(model_layout(ax, np.zeros(5), np.zeros(5), texts, None, None, max_iter=0)[0])
        plt.close(fig)
    np.testing.assert_allclose(positions[0], positions[1].astype(np.float64), rtol=0, atol=1e-3)


def run_fresh(code, timeout=60):
    """Runs `code` in a fresh interpreter; fails when it does not end in time."""
    proc = subprocess.run([sys.executable, "-c", ATTACH_TEST_MODULES + code], capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, proc.stderr


def test_clean_up_ends_at_the_first_cycle_that_changes_nothing():
    """400 labels in the tiny axes: all 2406 cycles of 200 passes over 80,000
    pairs would take minutes; the clean-up ends after its first cycle."""
    run_fresh("""
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
from korvel.x86_64_v3 import labels as lb
fig = plt.figure(figsize=(4, 4), dpi=100)
ax = fig.add_axes([0.1, 0.1, 0.05, 0.05])
lb.label(ax, np.zeros(400), np.zeros(400), [f"label {i}" for i in range(400)], max_iter=0)
assert len(ax.texts) == len(ax.lines) == 400
""")


def test_interrupt_stops_the_simulation_and_the_clean_up():
    """Signals are polled within both loops: a huge max_iter on one label
    (whose own anchor always touches it, so the simulation never settles) and
    a crowded clean-up of 300 labels over 10^5 points. Nothing is drawn."""
    run_fresh("""
import signal, traceback
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
from korvel.x86_64_v3 import labels as lb

def interrupt(signum, frame):
    raise KeyboardInterrupt

signal.signal(signal.SIGALRM, interrupt)
rng = np.random.default_rng(0)
a, b = rng.normal(size=(300, 2)), rng.normal(size=(100000, 2))
for args, kwargs, delay in [(([0.5], [0.5], ["a"]), dict(max_iter=2**32 - 1), 0.3),
                            ((a[:, 0], a[:, 1], [f"cluster {i}" for i in range(300)], b[:, 0], b[:, 1]),
                             dict(max_iter=0), 2.0)]:
    fig, ax = plt.subplots(figsize=(6, 5), dpi=100)
    signal.setitimer(signal.ITIMER_REAL, delay)
    try:
        lb.label(ax, *args, **kwargs)
        raise AssertionError("not interrupted")
    except KeyboardInterrupt as exc:
        names = [f.f_code.co_name for f, _ in traceback.walk_tb(exc.__traceback__)]
        assert "korvel.x86_64_v3.labels.label" in names, names
    assert len(ax.texts) == len(ax.lines) == 0
    plt.close(fig)
""")


# ---- binding and errors ------------------------------------------------------------


def test_function_object():
    f = lb.label
    sig = inspect.signature(f)
    assert list(sig.parameters) == ["ax", "x", "y", "texts", "x_scatter", "y_scatter", "attraction", "repulsion",
                                    "max_iter", "seed", "padding", "box_padding", "fontsize", "linewidth", "linecolor"]
    assert f.__defaults__ == (None, None)
    assert f.__kwdefaults__ == {"attraction": 0.05, "repulsion": 1e-06, "max_iter": 4000, "seed": 0, "padding": 4.0,
                                "box_padding": 4.0, "fontsize": 10.0, "linewidth": 0.6, "linecolor": "0.45"}
    floats = ["attraction", "repulsion", "padding", "box_padding", "fontsize", "linewidth"]
    assert f.__annotations__ == {**{k: "float" for k in floats}, "max_iter": "int", "seed": "int", "return": "None"}
    assert [p.kind for p in sig.parameters.values()] == [inspect.Parameter.POSITIONAL_OR_KEYWORD] * 6 + [
        inspect.Parameter.KEYWORD_ONLY] * 9
    assert sig.return_annotation == "None"
    assert f.__doc__ and "label" in f.__doc__ and lb.__doc__
    assert f.__module__ == "korvel.x86_64_v3.labels" and f.__name__ == "label"
    assert lb.np is np


def raised(call):
    with pytest.raises(Exception) as info:
        call()
    names = [fr.f_code.co_name for fr, _ in traceback.walk_tb(info.value.__traceback__)]
    assert ENTRY in names
    return info.value


@pytest.mark.parametrize("args, kwargs, kind, text", [
    ((1, 2, 3), {}, TypeError, "label() takes at least 4 positional arguments (3 given)"),
    ((1, 2, 3, 4, 5, 6, 7), {}, TypeError, "label() takes at most 6 positional arguments (7 given)"),
    ((1,), {"texts": []}, TypeError, "label() takes at least 4 positional arguments (1 given)"),
    ((1, 2, 3, 4), {"bogus": 1}, TypeError, "label() got an unexpected keyword argument 'bogus'"),
    ((1, 2, 3, 4), {"x": 1}, TypeError, "label() got multiple values for keyword argument 'x'"),
    ((1, 2, 3, 4), {"max_iter": "5"}, TypeError,
     "Argument 'max_iter' has incorrect type (expected int, got str)"),
    ((1, 2, 3, 4), {"seed": None}, TypeError, "Argument 'seed' has incorrect type (expected int, got NoneType)"),
    ((1, 2, 3, 4), {"attraction": "a"}, TypeError, "must be real number, not str"),
])
def test_binding_errors(args, kwargs, kind, text):
    err = raised(lambda: lb.label(*args, **kwargs))
    assert type(err) is kind and text in str(err)


def test_conversion_order_reports_the_first_failure():
    err = raised(lambda: lb.label(1, 2, 3, 4, linewidth="w", max_iter=[], repulsion="r"))
    assert "must be real number" in str(err)  # repulsion comes before max_iter
    err = raised(lambda: lb.label(1, 2, 3, 4, linewidth="w", max_iter=[]))
    assert "'max_iter'" in str(err)


@pytest.mark.parametrize("max_iter, kind, text", [
    (-1, OverflowError, "can't convert negative value to unsigned int"),
    (2**32, OverflowError, "unsigned int"),
])
def test_bad_max_iter_adds_nothing(axes, max_iter, kind, text):
    err = raised(lambda: lb.label(axes, [0.0], [0.0], ["a"], max_iter=max_iter))
    assert type(err) is kind and text in str(err)
    assert counts(axes) == (0, 0)


def test_numbers_are_converted(axes):
    lb.label(axes, [0.0, 1.0], [0.0, 1.0], ["a", "b"], max_iter=np.float64(20.7), seed=np.int64(3),
             fontsize=np.float32(9), attraction=1)
    assert counts(axes) == (2, 2)


def test_no_labels_fails_in_numpy_and_leaves_nothing(axes):
    err = raised(lambda: lb.label(axes, [], [], []))
    assert type(err) is ValueError and "zero-size array" in str(err)
    assert counts(axes) == (0, 0)


class FailingTexts(list):
    def __getitem__(self, i):
        if i == 1:
            raise RuntimeError("no such text")
        return list.__getitem__(self, i)


def test_failed_measurement_removes_the_measuring_text(axes):
    err = raised(lambda: lb.label(axes, [0.0, 1.0], [0.0, 1.0], FailingTexts(["a", "b"])))
    assert type(err) is RuntimeError
    assert counts(axes) == (0, 0)


@pytest.mark.parametrize("kwargs, kind", [
    (dict(x=[0.0, 1.0, 2.0]), ValueError),            # more anchors than texts
    (dict(x=[0.0], y=[0.0]), ValueError),             # one anchor, broadcast to two labels
    (dict(x_scatter=[0.0, 1.0]), ValueError),         # background x without y
    (dict(x_scatter=[0.0], y_scatter=[0.0, 1.0]), ValueError),
    (dict(repulsion=-1.0), ValueError),               # a negative jitter scale
    (dict(seed=-5), ValueError),
])
def test_caller_errors_are_refused(axes, kwargs, kind):
    args = dict(ax=axes, x=[0.0, 1.0], y=[0.0, 1.0], texts=["a", "b"])
    args.update(kwargs)
    err = raised(lambda: lb.label(**args))
    assert type(err) is kind
    assert counts(axes) == (0, 0)


class FakeBBox:
    def __init__(self, bounds):
        self.bounds = bounds


class BoxedAxes:
    """Real axes seen through another display box."""

    def __init__(self, ax, bounds):
        self._ax, self.bbox = ax, FakeBBox(bounds)

    def __getattr__(self, name):
        return getattr(self._ax, name)


@pytest.mark.parametrize("bounds, text", [
    ((0, 0, 10), "need more than 3 values to unpack"),
    ((0, 0, 10, 10, 1), "too many values to unpack (expected 4)"),
])
def test_bounds_must_be_four_numbers(axes, bounds, text):
    err = raised(lambda: lb.label(BoxedAxes(axes, bounds), [0.0], [0.0], ["a"]))
    assert type(err) is ValueError and str(err) == text


@pytest.mark.parametrize("size", [(0.0, 0.0), (0.5, 0.0), (0.0, 0.5)])
def test_zero_size_axes_fails_before_anything_is_drawn(size):
    fig = plt.figure(figsize=(4, 3), dpi=100)
    ax = fig.add_axes([0.1, 0.1, *size])
    err = raised(lambda: lb.label(ax, [0.0, 1.0], [0.0, 1.0], ["a", "b"]))
    assert type(err) is np.linalg.LinAlgError and str(err) == "Singular matrix"
    assert counts(ax) == (0, 0)
    plt.close(fig)


def test_box_of_no_area_does_not_fail(axes):
    """A display box of zero area reported by an axes-like object whose
    transforms still work: no repulsion floor, and labels, anchors and points
    that coincide exert no force on each other."""
    lb.label(BoxedAxes(axes, (10.0, 10.0, 0.0, 0.0)), [0.0, 0.0, 0.0], [0.0, 0.0, 0.0], ["a", "b", "c"],
             [0.0, 1.0], [0.0, 1.0])
    assert counts(axes) == (3, 3)


@pytest.mark.parametrize("backend", ["pdf", "svg", "ps"])
def test_vector_canvases_have_no_renderer(backend):
    from matplotlib.backends import backend_pdf, backend_ps, backend_svg
    canvas = {"pdf": backend_pdf, "svg": backend_svg, "ps": backend_ps}[backend].FigureCanvas
    fig = matplotlib.figure.Figure()
    canvas(fig)
    ax = fig.add_subplot()
    err = raised(lambda: lb.label(ax, [0.0], [0.0], ["a"]))
    assert type(err) is AttributeError and "get_renderer" in str(err)
    assert counts(ax) == (0, 0)


def test_nan_anchors_and_background_do_not_fail(axes):
    axes.set_xlim(-2, 2)
    axes.set_ylim(-2, 2)
    lb.label(axes, [0.0, np.nan, 1.0], [0.0, 1.0, np.nan], ["a", "b", "c"], [np.nan, 0.5, 0.2], [0.1, np.nan, 0.2])
    assert counts(axes) == (3, 3)
