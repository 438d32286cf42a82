"""The county fragility index recomputed term by term on small graphs.

Nothing here calls the library's analyses: the area comes from an even-odd ray
casting written here, bridges from networkx (bridge_oracle), distances and
routes from scipy's Dijkstra, the O-D draws from the reference MT19937-64, and
the composite from its formula ((w_c T_c + w_b T_b) + w_a T_a) + w_f T_f.
Graphs should have real-valued random weights, so that shortest routes are
unique and the hierarchy's route is scipy's.
"""
import math

import numpy as np
from scipy.sparse.csgraph import dijkstra

import _nubrix as nb
from bridge_oracle import bridge_cuts
from fragility_oracle import distance_without, hierarchy
from graph_helpers import coo_graph, ordered_sum
from reference_rng import Mt19937_64, bounded, shuffled
from scipy_oracle import scipy_distances, scipy_matrix

INF = math.inf
ROUTE_FRAGILITY_MAX_NODES = 5000


def polygon(ring):
    """A Polygon of (lat, lon) vertices."""
    p = nb.Polygon()
    p.vertices = [nb.Coord(lat, lon) for lat, lon in ring]
    return p


def located_grid(seed, rows, cols, keep=0.85, two_way=0.8, lat0=40.0, lon0=-75.0, step=0.01):
    """A rows x cols lattice with coordinates: each lattice edge kept with probability `keep`,
    two-way (one weight) with probability `two_way`, else one-way either way; weights
    uniform in [0.5, 1.5), so shortest routes are unique."""
    rng = np.random.default_rng(seed)
    coords = [(lat0 + r * step, lon0 + c * step) for r in range(rows) for c in range(cols)]
    edges = []
    for r in range(rows):
        for c in range(cols):
            u = r * cols + c
            for v in ([u + 1] if c + 1 < cols else []) + ([u + cols] if r + 1 < rows else []):
                if rng.random() > keep:
                    continue
                w = float(rng.random() + 0.5)
                if rng.random() < two_way:
                    edges += [(u, v, w), (v, u, w)]
                else:
                    edges.append((u, v, w) if rng.random() < 0.5 else (v, u, w))
    return coo_graph(rows * cols, edges, coords=coords)


def cell_ring(r0, c0, r1, c1, lat0=40.0, lon0=-75.0, step=0.01):
    """(lat, lon) ring of the lattice box of rows r0..r1 and columns c0..c1, half a step outside."""
    a, b = lat0 + (r0 - 0.5) * step, lon0 + (c0 - 0.5) * step
    c, d = lat0 + (r1 + 0.5) * step, lon0 + (c1 + 0.5) * step
    return [(a, b), (a, d), (c, d), (c, b)]


def middle_box(seed):
    """(graph, hierarchy, shortcut index, ring, Area) of a 9 x 11 lattice and the 5 x 7 box in
    its middle (at most 35 area nodes)."""
    g = located_grid(seed, 9, 11)
    ch, index = hierarchy(g)
    ring = cell_ring(2, 2, 6, 8)
    return g, ch, index, ring, Area(g, ring)


def ring_contains(ring, lat, lon):
    """Even-odd ray casting along the latitude line; rings of fewer than three vertices hold nothing."""
    if len(ring) < 3:
        return False
    inside = False
    for (a_lat, a_lon), (b_lat, b_lon) in zip(ring, ring[1:] + ring[:1]):
        if (a_lat > lat) != (b_lat > lat):
            x = a_lon + (lat - a_lat) * (b_lon - a_lon) / (b_lat - a_lat)
            if lon < x:
                inside = not inside
    return inside


def weights_of(bridge=0.3, connectivity=0.25, accessibility=0.25, fragility=0.2):
    w = nb.CountyFragilityWeights()
    w.bridge_weight, w.connectivity_weight = bridge, connectivity
    w.accessibility_weight, w.fragility_weight = accessibility, fragility
    return w


def county_config(ring=None, weights=None, **fields):
    """A CountyFragilityConfig of the ring of (lat, lon) vertices, weights and other fields."""
    config = nb.CountyFragilityConfig()
    if ring is not None:
        config.boundary = polygon(ring)
    if weights is not None:
        config.weights = weights
    for k, v in fields.items():
        setattr(config, k, v)
    return config


def composite(weights, tc, tb, ta, tf):
    return ((weights.connectivity_weight * tc + weights.bridge_weight * tb) + weights.accessibility_weight * ta) \
        + weights.fragility_weight * tf


def largest_ratio(ratios):
    """The first maximum, by a strict greater-than scan (NaN if there is none)."""
    if not ratios:
        return math.nan
    best = ratios[0]
    for r in ratios[1:]:
        if r > best:
            best = r
    return best


def route_ratios(graph, s, t):
    """(distance, [ratio per edge of the shortest s-t route]) by scipy; (inf, []) when unreachable."""
    dist, pred = dijkstra(scipy_matrix(graph), directed=True, indices=s, return_predecessors=True)
    if math.isinf(dist[t]):
        return INF, []
    path = [t]
    while path[-1] != s:
        path.append(int(pred[path[-1]]))
    path.reverse()
    d = float(dist[t])
    ratios = []
    for a, b in zip(path, path[1:]):
        r = distance_without(graph, [(a, b)], s, t)
        ratios.append(INF if math.isinf(r) else r / d)
    return d, ratios


class Area:
    """The part of `graph` inside the ring of (lat, lon) vertices, as the index sees it."""

    def __init__(self, graph, ring):
        coords = graph.node_coordinates()
        self.graph = graph
        self.nodes = [i for i in range(graph.node_count) if ring_contains(ring, coords[i][0], coords[i][1])]
        self.local = {u: i for i, u in enumerate(self.nodes)}
        s, t, w = graph.to_coo()
        self.csr = list(zip(s.tolist(), t.tolist(), w.tolist()))
        self.edges = [(self.local[u], self.local[v], c) for u, v, c in self.csr
                      if u in self.local and v in self.local]
        self.n = len(self.nodes)
        self.area_graph = coo_graph(self.n, self.edges) if self.n else None
        outside = {}
        for u, v, _ in self.csr:
            if u in self.local and v not in self.local:
                outside.setdefault(u, []).append(v)
        self.entries = sorted(outside)  # original ids; area ids ascend with them
        self.outside_neighbors = outside

    # --- the four terms -----------------------------------------------------------------

    def bridge_count(self):
        return len(bridge_cuts(self.n, self.edges))

    def bridge_term(self):
        return self.bridge_count() / max(1, len(self.edges) // 2)

    def accessibility(self):
        """Entry accessibility by the rule of the area's size, on the input graph."""
        e = self.entries
        if len(e) < 2:
            return 0.0
        pairs = len(e) * (len(e) - 1) // 2
        if self.n <= ROUTE_FRAGILITY_MAX_NODES:
            budget, kept = min(pairs, 10), []
            for j in range(len(e)):
                for k in range(j + 1, len(e)):
                    if len(kept) == budget:
                        break
                    d, ratios = route_ratios(self.graph, e[j], e[k])
                    if not math.isinf(d):
                        kept.append(ratios)
            finite = [r for r in (largest_ratio(x) for x in kept) if math.isfinite(r)]
            return 1.0 / (1.0 + ordered_sum(finite) / len(finite)) if finite else 0.0
        positions = shuffled(len(e), Mt19937_64(42))[:10]
        budget, tried, connected = min(pairs, 5), 0, 0
        for j in range(len(positions)):
            for k in range(j + 1, len(positions)):
                if tried == budget:
                    break
                d = scipy_distances(self.graph, [e[positions[j]]])[0][e[positions[k]]]
                tried += 1
                connected += 0 if math.isinf(d) else 1
        return connected / tried

    def sampled(self, seed, count):
        return sampled_pairs(self.area_graph, self.nodes, seed, count)

    def fragility_term(self, seed, count):
        finite = [1.0 for *_, d in self.sampled(seed, count) if not math.isinf(d)]
        return 1.0 - 1.0 / (1.0 + ordered_sum(finite) / len(finite)) if finite else 1.0 - 0.5

    def closed_sampled(self, seed, count, closed):
        """Per kept draw: (origin, destination, intact distance, distance with the `closed`
        pairs of input ids removed in both directions), in input ids. Pairs with an end
        outside the area close nothing."""
        local = {frozenset((self.local[a], self.local[b])) for a, b in closed
                 if a in self.local and b in self.local}
        kept = [(u, v, w) for u, v, w in self.edges if frozenset((u, v)) not in local]
        without = coo_graph(self.n, kept) if self.n else None
        intact = self.sampled(seed, count)
        reduced = sampled_pairs(without, self.nodes, seed, count)
        return [(u, v, d, e) for (u, v, d), (*_, e) in zip(intact, reduced)]


def draws(n, seed, count):
    """The kept O-D draws of an area of n nodes, in area ids."""
    rng = Mt19937_64(seed)
    out = []
    for _ in range(count):
        u, v = bounded(rng, n), bounded(rng, n)
        if u != v:
            out.append((u, v))
    return out


def sampled_pairs(area_graph, to_original, seed, count):
    """Per kept draw: (origin, destination, distance) in input ids, distance inf when
    unreachable. Nothing is blocked from Python, so every reachable pair keeps its distance
    (ratio 1)."""
    n = 0 if area_graph is None else area_graph.node_count
    if count == 0 or n < 2:
        return []
    pairs = draws(n, seed, count)
    origins = sorted({u for u, _ in pairs})
    dist = scipy_distances(area_graph, origins)
    row = {u: i for i, u in enumerate(origins)}
    return [(to_original[u], to_original[v], float(dist[row[u]][v])) for u, v in pairs]


def connectivity_term(algebraic_connectivity):
    return 1.0 / (1.0 + algebraic_connectivity) if algebraic_connectivity > 0 else 1.0


def dense_spectral(n, edges):
    """(Fiedler value, Kirchhoff index) of the undirected simple view, exactly (numpy)."""
    if n < 2:
        return 0.0, 0.0
    a = np.zeros((n, n))
    for u, v, _ in edges:
        a[u, v] = a[v, u] = 1.0
    np.fill_diagonal(a, 0.0)
    lam = np.linalg.eigvalsh(np.diag(a.sum(axis=0)) - a)
    fiedler = lam[1] if lam[1] > 1e-9 else 0.0
    return fiedler, n * sum(1.0 / x for x in lam[1:] if x > 1e-10)


def sampled_tuple(result):
    """The sampled pairs of a county result as plain tuples."""
    return [(r.primary_distance, tuple(r.primary_path),
             tuple((e.source, e.target, e.replacement_distance, e.fragility_ratio) for e in r.edge_fragilities))
            for r in result.sampled_fragilities]


def check_sampled(result, expected):
    """sampled_fragilities against Area.sampled: one slot per draw, default where unreachable."""
    assert len(result.sampled_fragilities) == len(expected)
    for r, (u, v, d) in zip(result.sampled_fragilities, expected):
        if math.isinf(d):
            assert (r.primary_distance, r.primary_path, len(r.edge_fragilities)) == (INF, [], 0)
            continue
        assert r.primary_distance == d
        assert r.primary_path == [u, v]
        (e,) = r.edge_fragilities
        assert (e.source, e.target, e.replacement_distance, e.fragility_ratio) == (u, v, d, 1.0)
