"""Small region-level fixtures and independent models of the reduced graph and of
inter-region fragility (numpy, scipy and the reference MT19937-64)."""
import numpy as np

import _nubrix as nb
from graph_helpers import located_graph as graph_at  # node i at points[i], edges in CSR order
from reference_rng import Mt19937_64, shuffled
from region_oracle import region_spec
from scipy_oracle import scipy_distances


def box(lat0, lon0, lat1, lon1):
    return [(lat0, lon0), (lat0, lon1), (lat1, lon1), (lat1, lon0)]


def jittered_grid(side, seed):
    """A side x side grid of nodes near integer (lat, lon) with random weights: most
    neighbour links two-way, some one-way, a few doubled with another weight."""
    rng = np.random.default_rng(seed)
    points = [(i + rng.uniform(-0.2, 0.2), j + rng.uniform(-0.2, 0.2)) for i in range(side) for j in range(side)]
    edges, weights = [], []
    for i in range(side):
        for j in range(side):
            u = i * side + j
            for v in ([u + 1] if j + 1 < side else []) + ([u + side] if i + 1 < side else []):
                kind = rng.random()
                a, b = (u, v) if rng.random() < 0.5 else (v, u)
                links = [(a, b)] if kind < 0.3 else [(a, b), (b, a)]
                if kind > 0.9:
                    links.append((a, b))  # a parallel edge
                for x, y in links:
                    edges.append((x, y))
                    weights.append(float(rng.uniform(1.0, 10.0)))
    return graph_at(points, edges, weights)


def grid_regions(side, cells, skip=()):
    """cells x cells boxes over a side x side jittered grid, named "r<row><col>",
    leaving out the boxes listed in `skip` (their nodes stay unassigned)."""
    step = side / cells
    specs = []
    for a in range(cells):
        for b in range(cells):
            if (a, b) in skip:
                continue
            specs.append(region_spec(box(a * step - 0.5, b * step - 0.5, (a + 1) * step - 0.5, (b + 1) * step - 0.5),
                                     f"r{a}{b}"))
    return specs


def coo(graph):
    s, t, w = graph.to_coo()
    return s.astype(np.int64), t.astype(np.int64), w


def border_nodes(graph, region_index):
    s, t, _ = coo(graph)
    ri = np.asarray(region_index, dtype=np.int64)
    cross = (ri[s] >= 0) & (ri[t] >= 0) & (ri[s] != ri[t])
    return set(s[cross].tolist()) | set(t[cross].tolist())


def crossing_edges(graph, region_index):
    """Per (a < b): the crossing edges (u, v, w) in ascending u, then CSR order."""
    s, t, w = coo(graph)
    ri = np.asarray(region_index, dtype=np.int64)
    pairs = {}
    for u, v, x in zip(s.tolist(), t.tolist(), w.tolist()):
        a, b = ri[u], ri[v]
        if a >= 0 and b >= 0 and a != b:
            pairs.setdefault((int(min(a, b)), int(max(a, b))), []).append((u, v, x))
    return pairs


def haversine(a, b):
    la1, lo1, la2, lo2 = (np.radians(x) for x in (a[..., 0], a[..., 1], b[..., 0], b[..., 1]))
    h = np.sin((la2 - la1) / 2) ** 2 + np.cos(la1) * np.cos(la2) * np.sin((lo2 - lo1) / 2) ** 2
    return 12742000.0 * np.arctan2(np.sqrt(h), np.sqrt(1 - h))


def centroid_centrals(graph, assignment):
    coords = graph.node_coordinates()
    ri = np.asarray(assignment.region_index)
    out = []
    for k, spec in enumerate(assignment.regions):
        members = np.flatnonzero(ri == k)
        ring = np.array([(c.lat, c.lon) for c in spec.boundary.vertices]).reshape(-1, 2)
        if len(members) == 0 or len(ring) == 0:
            out.append(None)
            continue
        d = haversine(coords[members], ring.mean(axis=0)[None, :])
        out.append(int(members[np.argmin(d)]))
    return out


def degree_centrals(graph, assignment):
    s, _, _ = coo(graph)
    degree = np.bincount(s, minlength=graph.node_count)
    ri = np.asarray(assignment.region_index)
    out = []
    for k in range(len(assignment.regions)):
        members = np.flatnonzero(ri == k)
        if len(members) == 0 or degree[members].max() == 0:
            out.append(None)
        else:
            out.append(int(members[np.argmax(degree[members])]))
    return out


def distance_without(graph, source, target, closed=frozenset()):
    """scipy distance source -> target on `graph` without the edges whose undirected
    pair is in `closed`."""
    s, t, w = graph.to_coo()
    keep = np.array([(min(a, b), max(a, b)) not in closed for a, b in zip(s.tolist(), t.tolist())], dtype=bool)
    kept = nb.Graph.from_coo(graph.node_count, s[keep], t[keep], w[keep])
    return scipy_distances(kept, sources=source)[target]


def inter_region_model(reduced, graph, assignment, k_max, runs, seed):
    """inter_region_fragility recomputed from scratch: for each pair (ascending), each
    run and each level, the listed crossing edges closed and a fresh scipy search from
    the source central. Returns [(source_region, target_region, baseline, n_edges,
    [run values per level, k descending])]."""
    rg = reduced.graph
    to_reduced = reduced.original_to_reduced
    out = []
    for _, edges in sorted(crossing_edges(graph, assignment.region_index).items()):
        e = [(to_reduced[u], to_reduced[v]) for u, v, _ in edges]
        src, dst = reduced.node_region[e[0][0]], reduced.node_region[e[0][1]]
        if not src or not dst or src not in reduced.central_of or dst not in reduced.central_of:
            continue
        a, b = reduced.central_of[src], reduced.central_of[dst]
        base = distance_without(rg, a, b)
        if not np.isfinite(base):
            continue
        count = min(k_max, len(e))
        levels = [[] for _ in range(count + 1)]
        for r in range(runs):
            perm = shuffled(len(e), Mt19937_64((seed + r) & (2**64 - 1)))
            order = [e[p] for p in perm]
            keys = [(min(x, y), max(x, y)) for x, y in order[:count]]
            for i in range(count + 1):
                # Exactly the pairs of the first count - i entries are closed: a road
                # stays closed while the entry of either direction is still removed.
                closed = frozenset(keys[: count - i])
                levels[i].append(distance_without(rg, a, b, closed))
        out.append((src, dst, base, len(e), levels))
    return out
