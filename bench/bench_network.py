"""nubrix.Network beside the peers that convert graphs and snap points.

Input: the road network of the bundled Monaco extract as osmnx reads it, offline (osmium
keeps the ways tagged highway as OSM XML, osmnx's graph_from_xml builds the graph), both
simplified (osmnx's default) and not. Cases:
  - from_networkx: `Network.from_networkx(G, weight="length")`, which keeps osmnx's road
    attributes (name, highway, ref, maxspeed, lanes, oneway, osmid), against igraph's
    `Graph.from_networkx`, which copies every attribute, and with `edge_attrs=()` against
    NetworKit's `nxadapter.nx2nk`, which copies none (goal: ratio >= 2 against each);
    every graph is checked to hold the same edges and weights;
  - to_networkx: `Network.to_networkx` against igraph's `Graph.to_networkx`, and
    to_geodataframes against osmnx's `graph_to_gdfs` (no goal; for scale);
  - nearest_nodes: 1,000,000 random points over the extract's box,
    `Network.nearest_nodes` (the k-d tree built within the timing) against osmnx's
    `distance.nearest_nodes` (scikit-learn's BallTree, haversine) (goal: ratio >= 5);
    the answers must agree except where two nodes are equally near within the
    difference of the two earth radii;
  - nearest_nodes per point as the network grows: 100,000 points snapped to Monaco's 16,363
    road nodes and to New York's 264,346 (../shared/data/dimacs), each against
    scikit-learn's BallTree (haversine, what osmnx uses) on the same nodes; the answers must
    agree with a scan of every node on a sample.
Each side is the best of several runs in this process (the converters taking turns in each
round); the ratio is peer time / ours.

    PYTHONPATH=build/dev:. python bench/bench_network.py [--runs 5] [--quick] [--points 1000000]
"""

import argparse
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import igraph as ig
import networkit as nk
import networkx as nx
import numpy as np
import osmnx as ox

import _nubrix as nb
import nubrix
from common import DATA, best_of, new_york

MONACO = nubrix.datasets.monaco()


def report(case, detail, ours_s, peer_name, peer_s, goal=None):
    ratio = peer_s / ours_s
    verdict = "" if goal is None else f"  (goal >= {goal:g}: {'met' if ratio >= goal else 'NOT met'})"
    print(f"{case:<17} {detail:<30} ours {ours_s * 1e3:9.2f} ms  {peer_name} {peer_s * 1e3:9.2f} ms  "
          f"ratio {ratio:6.1f}{verdict}", flush=True)
    return ratio


def best_interleaved(runs, *calls):
    """Best time and last result of each call, the calls taking turns in every round, so a
    change in the machine's load falls on all of them alike."""
    best, out = [float("inf")] * len(calls), [None] * len(calls)
    for _ in range(max(1, runs)):
        for i, call in enumerate(calls):
            start = time.perf_counter()
            out[i] = call()
            best[i] = min(best[i], time.perf_counter() - start)
    return list(zip(best, out))


def osmnx_graphs(folder):
    osmium = shutil.which("osmium")
    if osmium is None:
        sys.exit("osmium (osmium-tool, installed by scripts/setup.sh) is not on PATH")
    xml = Path(folder) / "monaco_roads.osm"
    subprocess.run([osmium, "tags-filter", str(MONACO), "w/highway", "-o", str(xml), "-f", "osm", "--overwrite"],
                   check=True, capture_output=True)
    return {"simplified": ox.graph_from_xml(xml, retain_all=True),
            "unsimplified": ox.graph_from_xml(xml, retain_all=True, simplify=False)}


def sorted_weights(values):
    return np.sort(np.asarray(values, dtype=np.float64))


def check_conversion(name, G, net, igraph_graph, networkit_graph):
    m = G.number_of_edges()
    expected = sorted_weights([w for *_, w in G.edges(keys=True, data="length")])
    found = {
        "nubrix": (net.graph.node_count, net.graph.edge_count, sorted_weights(net.graph.to_coo()[2])),
        "igraph": (igraph_graph.vcount(), igraph_graph.ecount(), sorted_weights(igraph_graph.es["length"])),
        "networkit": (networkit_graph.numberOfNodes(), networkit_graph.numberOfEdges(),
                      sorted_weights([networkit_graph.weight(u, v) for u, v in networkit_graph.iterEdges()])),
    }
    for who, (n, edges, weights) in found.items():
        if n != G.number_of_nodes() or edges != m:
            sys.exit(f"{name}: {who} holds {n} nodes and {edges} edges, networkx {G.number_of_nodes()} and {m}")
        if who != "networkit" and not np.array_equal(weights, expected):
            sys.exit(f"{name}: {who} weights differ from networkx's")
    # NetWorKit keeps one weight per node pair (its weight(u, v) finds the first
    # parallel edge), so only the pairs without parallel edges are compared there.
    single = [(u, v, w) for u, v, k, w in G.edges(keys=True, data="length") if G.number_of_edges(u, v) == 1]
    number = {node: i for i, node in enumerate(G)}
    if any(networkit_graph.weight(number[u], number[v]) != w for u, v, w in single):
        sys.exit(f"{name}: networkit weights differ from networkx's")


def bench_from_networkx(graphs, runs):
    ratios = []
    for name, G in graphs.items():
        detail = f"{name} {G.number_of_nodes()}n {G.number_of_edges()}e"
        (ours_s, net), (bare_s, bare), (ig_s, igraph_graph), (nk_s, networkit_graph) = best_interleaved(
            runs, lambda: nubrix.Network.from_networkx(G, weight="length"),
            lambda: nubrix.Network.from_networkx(G, weight="length", edge_attrs=()), lambda: ig.Graph.from_networkx(G),
            lambda: nk.nxadapter.nx2nk(G, weightAttr="length"))
        check_conversion(name, G, net, igraph_graph, networkit_graph)
        check_conversion(name, G, bare, igraph_graph, networkit_graph)
        ratios.append(report("from_networkx", detail, ours_s, "igraph", ig_s, goal=2))
        ratios.append(report("from_networkx", detail + " no attrs", bare_s, "networkit", nk_s, goal=2))
    return ratios


def bench_out(graphs, runs):
    G = graphs["simplified"]
    detail = f"simplified {G.number_of_nodes()}n {G.number_of_edges()}e"
    net = nubrix.Network.from_networkx(G, weight="length")
    igraph_graph = ig.Graph.from_networkx(G)
    ours_s, H = best_of(runs, net.to_networkx)
    peer_s, _ = best_of(runs, igraph_graph.to_networkx)
    if list(H.edges(keys=True, data="length")) != list(G.edges(keys=True, data="length")):
        sys.exit("to_networkx: the edges differ from the graph converted")
    report("to_networkx", detail, ours_s, "igraph", peer_s)
    ours_s, (nodes, edges) = best_of(runs, net.to_geodataframes)
    peer_s, (peer_nodes, peer_edges) = best_of(runs, lambda: ox.graph_to_gdfs(G))
    if len(nodes) != len(peer_nodes) or not edges.index.sort_values().equals(peer_edges.index.sort_values()):
        sys.exit("to_geodataframes: the frames hold other nodes or edges than osmnx's")
    report("to_geodataframes", detail, ours_s, "osmnx", peer_s)


def bench_nearest(graphs, runs, points):
    G = graphs["simplified"]
    net = nubrix.Network.from_networkx(G, weight="length")
    coords = net.graph.node_coordinates()
    rng = np.random.default_rng(42)
    lat = rng.uniform(coords[:, 0].min(), coords[:, 0].max(), points)
    lon = rng.uniform(coords[:, 1].min(), coords[:, 1].max(), points)

    def ours():
        fresh = nubrix.Network(net.graph, net.node_ids)  # the search tree is built within the timing
        return fresh.nearest_nodes(lat, lon)

    ours_s, (ids, metres) = best_of(runs, ours)
    peer_s, (peer_ids, peer_metres) = best_of(max(1, runs // 2), lambda: ox.distance.nearest_nodes(
        G, X=lon, Y=lat, return_dist=True))
    differ = np.flatnonzero(ids != np.asarray(peer_ids))
    if differ.size:
        # osmnx measures on a sphere of radius 6,371,009 m, the library on one of diameter
        # 12,742,000 m; the choice may differ only where the two nodes are that close to a tie.
        theirs = nubrix.network.haversine_m(lat[differ], lon[differ], coords[net.nodes(np.asarray(peer_ids)[differ]), 0],
                                            coords[net.nodes(np.asarray(peer_ids)[differ]), 1])
        if (theirs < metres[differ]).any() or ((theirs - metres[differ]) > 1e-6 * np.maximum(metres[differ], 1)).any():
            sys.exit(f"nearest_nodes: {differ.size} answers differ from osmnx's beyond a tie")
    return report("nearest_nodes", f"{points:,} points {net.graph.node_count}n", ours_s, "osmnx", peer_s, goal=5)


def bench_nearest_scaling(runs, points=100_000):
    """Time per snapped point on a small and a large network, ours and BallTree's."""
    from sklearn.neighbors import BallTree

    networks = [("Monaco", nubrix.Network.from_osm(MONACO).graph)]
    if (DATA / "dimacs" / "USA-road-d.NY.co.gz").exists():
        networks.append(("New York", new_york()))
    rng = np.random.default_rng(3)
    per_point = {}
    for name, graph in networks:
        coords = graph.node_coordinates()
        lat = rng.uniform(coords[:, 0].min(), coords[:, 0].max(), points)
        lon = rng.uniform(coords[:, 1].min(), coords[:, 1].max(), points)
        index = nb.NearestNodeIndex(graph)
        ours_s, (nodes, metres) = best_of(runs, lambda: index.query(lat, lon))
        tree = BallTree(np.radians(coords), metric="haversine")
        peer_s, _ = best_of(max(1, runs // 2), lambda: tree.query(np.radians(np.column_stack((lat, lon))), k=1))
        sample = rng.choice(points, 200, replace=False)
        scan = nb.haversine_m(lat[sample, None], lon[sample, None], coords[None, :, 0], coords[None, :, 1])
        if not np.array_equal(metres[sample], scan.min(axis=1)):
            sys.exit(f"nearest_nodes: {name}: answers differ from the scan of every node")
        per_point[name] = ours_s / points
        report("nearest per point", f"{name} {graph.node_count}n {points:,} points", ours_s, "BallTree", peer_s)
    if len(per_point) == 2:
        print(f"nearest per point: New York / Monaco {per_point['New York'] / per_point['Monaco']:.2f} for "
              f"{networks[1][1].node_count / networks[0][1].node_count:.1f} times the nodes", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="timed runs per side, best kept (default 5)")
    parser.add_argument("--quick", action="store_true", help="2 runs per side")
    parser.add_argument("--points", type=int, default=1_000_000, help="points to snap (default 1,000,000)")
    args = parser.parse_args()
    runs = 2 if args.quick else args.runs
    with tempfile.TemporaryDirectory() as folder:
        graphs = osmnx_graphs(folder)
    bench_from_networkx(graphs, runs)
    bench_out(graphs, runs)
    bench_nearest(graphs, runs, args.points)
    bench_nearest_scaling(runs)


if __name__ == "__main__":
    main()
