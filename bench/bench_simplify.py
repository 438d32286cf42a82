"""The simplification pipeline on real road graphs, and its degree-2 stage beside
osmnx's simplify_graph.

Graphs: the largest OSM extract in ../shared/data/osm (loaded with load_osm_graph,
travel time in seconds) and the New York DIMACS graph (USA-road-t.NY, travel time
in the file's own units, with the coordinates of USA-road-d.NY.co, parsed by
common.new_york).

Pipeline: each configuration adds one stage to the previous one, so a stage's cost
is the difference of two lines (best of --runs each):
    copy        no stage (the result is a copy of the input)
    degree2     degree-2 contraction with polylines, bridges not protected
    +bridges    the same with bridge endpoints protected (the default)
    +estimate   then the degradation estimate (--samples pairs; builds a hierarchy
                of the simplified graph)
    +pruning    instead, pruning by hierarchy rank (keep fraction --keep) after
                the degree-2 stage, then again with the estimate
The estimate's detour search stops at 600 weight units: 600 s on the OSM graph,
but less than one typical arc on the DIMACS graph (whose arcs weigh hundreds to
thousands of its time units), where many dropped endpoints then count as lost.
The input's own hierarchy (needed by the last two) is built once and timed apart.

osmnx: its simplify_graph runs on a networkx MultiDiGraph built from our arrays
(one edge per CSR edge, node attributes x = lon, y = lat, edge attribute
travel_time); building that graph is not timed. Its rules for a node that stays
(an "endpoint") differ from ours (a node stays unless it has exactly two distinct
neighbours) on three kinds of nodes, which are counted apart:
    self loop        osmnx always keeps the node; ours counts the node as its own
                     neighbour
    one-sided        all edges in, or all out: osmnx keeps it, ours contracts it
                     when it has two neighbours (no long edge crosses it then)
    odd degree       two neighbours but 3 or more than 4 edges (a one-way street
                     turning two-way, or parallel edges): osmnx keeps it, ours
                     contracts it
On every other node the two definitions agree, and the kept sets must be equal
there ("mismatch" counts the nodes where they are not; it should be 0). Edge
counts differ too: a chain that returns to its start becomes a self loop in osmnx
and disappears in ours, and a direction that lacks an edge on some hop of a chain
yields no long edge in ours.

    PYTHONPATH=build/dev python bench/bench_simplify.py [--runs 3] [--samples 1000] [--keep 0.5] [--quick]

--quick runs the OSM extract only, once, with 200 samples.
"""

import argparse

import numpy as np

import _nubrix as nb
from common import DATA, best_of, new_york


def largest_osm():
    files = sorted((DATA / "osm").glob("*.osm.pbf"), key=lambda p: p.stat().st_size)
    if not files:
        return None
    path = files[-1]
    return path.name.split(".")[0], nb.load_osm_graph(str(path), nb.SpeedProfile.car())


def config(**fields):
    c = nb.SimplificationConfig()
    c.estimate_degradation = False
    for k, v in fields.items():
        setattr(c, k, v)
    return c


def pipeline(name, g, args):
    t_ch, ch = best_of(1, lambda: nb.build_ch(g))
    print(f"{name}: {g.node_count} nodes, {g.edge_count} edges; hierarchy of the input built in {t_ch:.2f} s")
    estimate = dict(estimate_degradation=True, degradation_samples=args.samples)
    # (label, line whose time this one adds to, hierarchy, config)
    steps = [
        ("copy", None, None, config(contract_degree2=False, preserve_bridges=False)),
        ("degree2", None, None, config(preserve_bridges=False)),
        ("+bridges", "degree2", None, config()),
        ("+estimate", "+bridges", ch, config(**estimate)),
        ("+pruning", "+bridges", ch, config(ch_level_keep_fraction=args.keep)),
        ("+estimate", "+pruning", ch, config(ch_level_keep_fraction=args.keep, **estimate)),
    ]
    times = {}
    for label, base, hierarchy, c in steps:
        t, result = best_of(args.runs, lambda: nb.simplify_graph(g, hierarchy, None, c))
        stage = t - times.get(base, 0.0)
        times[label] = t
        print(f"  {label:<10} {t * 1e3:9.1f} ms  (stage {max(stage, 0.0) * 1e3:8.1f} ms)  "
              f"nodes {g.node_count} -> {result.simplified_nodes}  edges {g.edge_count} -> {result.simplified_edges}")
        if label == "+estimate":
            d = result.degradation
            print(f"      stages {', '.join(s.stage_name for s in d.stages)}: {d.od_pairs_sampled} pairs, stretch "
                  f"median {d.median_stretch:.4f} p90 {d.p90_stretch:.4f} p99 {d.p99_stretch:.4f} "
                  f"max {d.max_stretch:.4f} mean {d.mean_stretch:.4f}; connectivity {d.connectivity_ratio:.4f}; "
                  f"bridges {d.preserved_bridges}/{d.original_bridges} kept")


def to_networkx(g):
    import networkx as nx
    s, t, w = g.to_coo()
    coords = g.node_coordinates()
    G = nx.MultiDiGraph(crs="epsg:4326")
    G.add_nodes_from((i, {"x": float(lon), "y": float(lat)}) for i, (lat, lon) in enumerate(coords.tolist()))
    G.add_edges_from((int(u), int(v), {"travel_time": float(x)}) for u, v, x in zip(s, t, w))
    return G


def rule_classes(g):
    """Per node: the node count of its neighbour set, whether it has a self loop,
    in- and out-degree and total degree (edges counted with multiplicity)."""
    n = g.node_count
    s, t, _ = g.to_coo()
    s, t = s.astype(np.int64), t.astype(np.int64)
    out_deg = np.bincount(s, minlength=n)
    in_deg = np.bincount(t, minlength=n)
    loop = np.zeros(n, bool)
    loop[s[s == t]] = True
    a, b = np.concatenate([s, t]), np.concatenate([t, s])
    pairs = np.unique(a * n + b)
    neighbours = np.bincount(pairs // n, minlength=n)
    return neighbours, loop, in_deg, out_deg


def versus_osmnx(name, g, args):
    import osmnx as ox
    ours_t, ours = best_of(args.runs, lambda: nb.simplify_graph(g, None, None, config(preserve_bridges=False)))
    G = to_networkx(g)
    ox_t, Gs = best_of(1, lambda: ox.simplify_graph(G))
    del G

    neighbours, loop, in_deg, out_deg = rule_classes(g)
    degree = in_deg + out_deg
    one_sided = ((in_deg == 0) | (out_deg == 0)) & ~loop & (neighbours == 2)
    odd = (neighbours == 2) & ~loop & ~one_sided & ~np.isin(degree, (2, 4))
    differ = ((neighbours == 2) & loop) | one_sided | odd
    kept_ours = np.zeros(g.node_count, bool)
    kept_ours[np.array(ours.new_to_original, dtype=np.int64)] = True
    kept_ox = np.zeros(g.node_count, bool)
    kept_ox[np.array(list(Gs.nodes), dtype=np.int64)] = True
    agree = ~differ
    mismatch = int(np.count_nonzero(kept_ours[agree] != kept_ox[agree]))
    ox_loops = sum(1 for u, v in Gs.edges() if u == v) - int(np.count_nonzero(g.to_coo()[0] == g.to_coo()[1]))
    print(f"degree2 {name:<12} ours {ours_t * 1e3:8.1f} ms  osmnx {ox_t * 1e3:9.1f} ms  ratio {ox_t / ours_t:7.1f}x "
          f"(goal >= 100x: {'met' if ox_t / ours_t >= 100 else 'not met'})")
    print(f"    kept nodes: ours {int(kept_ours.sum())}, osmnx {int(kept_ox.sum())}; on the "
          f"{int(agree.sum())} nodes where the rules agree: mismatch {mismatch}")
    print(f"    rules differ on {int(differ.sum())} nodes: self loop {int(((neighbours == 2) & loop).sum())}, "
          f"one-sided {int(one_sided.sum())}, odd degree {int(odd.sum())}; ours keeps "
          f"{int(kept_ours[differ].sum())} of them, osmnx {int(kept_ox[differ].sum())}")
    print(f"    edges: ours {ours.simplified_edges}, osmnx {Gs.number_of_edges()} "
          f"(osmnx self loops from closed chains: {ox_loops})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--samples", type=int, default=1000)
    parser.add_argument("--keep", type=float, default=0.5, help="ch_level_keep_fraction of the pruning stage")
    parser.add_argument("--quick", action="store_true", help="OSM extract only, one run, 200 samples")
    args = parser.parse_args()
    if args.quick:
        args.runs, args.samples = 1, 200

    graphs = [largest_osm()]
    if not args.quick:
        ny = new_york()
        graphs.append(None if ny is None else ("new-york", ny))
    for item in graphs:
        if item is None:
            print("skipping a graph whose data is missing")
            continue
        name, g = item
        pipeline(name, g, args)
        versus_osmnx(name, g, args)


if __name__ == "__main__":
    main()
