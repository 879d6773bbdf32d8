"""A plain-Python model of a graphpart run, for exact comparisons on small
graphs: seeded shuffle, local moving with its queue, refinement, aggregation
and the final labels with small-cluster dissolution."""
from collections import deque

import numpy as np
from pcg32 import Pcg32

MASK64 = 2**64 - 1


class Failed(Exception):
    pass


def rows_of(data, indices, indptr, skip_self):
    """Per node the list of (neighbour, weight), the leading self entry left out."""
    rows = []
    for v in range(len(indptr) - 1):
        r = [(int(indices[j]), float(data[j])) for j in range(indptr[v], indptr[v + 1])]
        if skip_self and r and r[0][0] == v:
            r = r[1:]
        rows.append(r)
    return rows


def move_gain(k, own_weight, community_weight, candidates, scaled_resolution):
    """Staying value and the chosen candidate: candidates are (community, x,
    community weight) in order of first appearance. Returns (base, choice)."""
    t = scaled_resolution * k
    base = own_weight + t * (k - community_weight)
    best, choice = base, None
    for c, x, weight in candidates:
        delta = x - t * weight
        if delta > best:
            best, choice = delta, c
    return base, choice


def aggregate_row(members, rows, node_of, node, self_entries):
    """The next-level row of `node`: (neighbour, weight) with the self entry first."""
    acc, order = {}, []
    for v in members:
        for j, (u, w) in enumerate(rows[v]):
            q = node if (j == 0 and self_entries and u == v) else node_of[u]
            add = 2 * w if (j == 0 and self_entries and u == v) else w
            if q not in acc:
                order.append(q)
                acc[q] = 0.0
            acc[q] += add
    out = []
    if acc.get(node, 0.0) / 2 != 0:
        out.append((node, float(np.float32(acc[node] / 2))))
    out += [(q, float(np.float32(acc[q]))) for q in order if q != node]
    return out


def run(data, indices, indptr, neighbors, resolution, min_cluster_size, seed, trace=None):
    """Returns (num_clusters, labels, fault) with fault None, 'too_large' or
    'self'; raises Failed with the run's message."""
    n = len(indptr) - 1
    resolution = float(np.float32(resolution))
    rng = Pcg32(seed)
    raw = rows_of(data, indices, indptr, False)
    degrees = [sum(w for _, w in r) for r in raw]
    total = sum(degrees)
    scaled = resolution / total if total else float("inf")
    community = list(range(n))
    cweight = list(degrees)
    graph = raw  # rows of the current level (self entries kept)
    cell_node = list(range(n))
    level, num_nodes = 0, n
    while True:
        if trace is not None:
            trace.append(("move phase", level, num_nodes))
        if num_nodes == 0:
            break
        rows = [r[1:] if level > 0 and r and r[0][0] == v else r for v, r in enumerate(graph)]
        order = [0] * num_nodes
        for m in range(num_nodes):
            j = rng.randint(m + 1)
            order[m] = order[j]
            order[j] = m

        queued, queue = set(), deque()

        def evaluate(v):
            if not rows[v]:
                return False
            x = {}
            for u, w in rows[v]:
                x[community[u]] = x.get(community[u], 0.0) + w
            own = x.pop(community[v], 0.0)
            seen, candidates = set(), []
            for u, _ in rows[v]:
                c = community[u]
                if c in x and c not in seen and x[c] > 0:
                    seen.add(c)
                    candidates.append((c, x[c], cweight[c]))
            _, choice = move_gain(degrees[v], own, cweight[community[v]], candidates, scaled)
            if choice is None:
                return False
            cweight[choice] += degrees[v]
            cweight[community[v]] -= degrees[v]
            community[v] = choice
            for u, _ in rows[v]:
                if community[u] != choice and u not in queued:
                    queued.add(u)
                    queue.append(u)
            return True

        moved = False
        for v in order:
            moved |= evaluate(v)
        if not moved:
            break
        while queue:
            v = queue.popleft()
            queued.discard(v)
            evaluate(v)
        if trace is not None:
            trace.append(("refinement", level))
        refined = list(range(num_nodes))
        rweight = list(degrees[:num_nodes])
        joined = [False] * num_nodes
        representatives = []
        for v in range(num_nodes):
            if joined[v]:
                representatives.append(v)
                continue
            if not rows[v]:
                representatives.append(v)
                continue
            x = {}
            for u, w in rows[v]:
                x[refined[u]] = x.get(refined[u], 0.0) + w
            t = scaled * degrees[v]
            best, choice, seen = 0.0, None, set()
            for u, _ in rows[v]:
                r = refined[u]
                if r in seen or x[r] <= 0:
                    continue
                seen.add(r)
                if community[u] == community[v]:
                    delta = x[r] - t * rweight[r]
                    if delta > best:
                        best, choice = delta, r
            if choice is None:
                representatives.append(v)
            else:
                refined[v] = choice
                rweight[choice] += degrees[v]
                joined[choice] = True
        number = {r: q for q, r in enumerate(representatives)}
        node_of = [number[refined[v]] for v in range(num_nodes)]
        members = [[] for _ in representatives]
        for v in range(num_nodes):
            members[node_of[v]].append(v)
        new_community = [community[r] for r in representatives]
        new_degrees = [rweight[r] for r in representatives]
        if trace is not None:
            trace.append(("aggregation", level))
        graph = [aggregate_row(members[q], graph, node_of, q, level > 0) for q in range(len(representatives))]
        cell_node = [node_of[c] for c in cell_node]
        community[:len(new_community)] = new_community
        degrees[:len(new_degrees)] = new_degrees
        num_nodes = len(representatives)
        level += 1
    if level == 0:
        raise Failed("every cell ended up in a cluster by itself" +
                     ("; consider decreasing resolution" if resolution > 1 else ""))
    ids = [community[cell_node[c]] for c in range(n)]
    sizes = np.bincount(ids, minlength=n)
    keep = {}
    for i in range(n):
        if sizes[i] >= min_cluster_size:
            keep[i] = len(keep)
    labels = list(ids)
    for j in range(n):
        if sizes[ids[j]] >= min_cluster_size:
            labels[j] = keep[ids[j]]
            continue
        k = neighbors.shape[1]
        for nb in neighbors[j]:
            nb = int(nb)
            if nb >= n:
                return len(keep), labels, "too_large"
            if nb == j:
                return len(keep), labels, "self"
            if nb < j:
                labels[j] = labels[nb]
                break
            if sizes[ids[nb]] >= min_cluster_size:
                labels[j] = keep[ids[nb]]
                break
        else:
            raise Failed(f"cell {j} and all of its {k:,} nearest neighbors are in clusters smaller than "
                         f"min_cluster_size ({min_cluster_size:,}), so it cannot be assigned a cluster label; "
                         "consider decreasing min_cluster_size" + (" and/or resolution" if resolution > 1 else ""))
    return len(keep), labels, None
