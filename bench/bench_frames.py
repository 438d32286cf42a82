"""Results to GeoDataFrames: New York's edge betweenness as one GeoDataFrame of 733,846 edges.

Times only the conversion of a computed BetweennessResult (nubrix.to_geodataframe: CSR edges,
the user's ids, LineStrings from the node coordinates, EPSG:4326) against two peers building
the same frame: a plain loop making one shapely LineString per row, and the same columns
gathered by hand with NumPy and shapely.linestrings (the vectorised way written out, as
geopandas.points_from_xy builds points). Each is checked to give the same values and
geometries. Goal: under 1 s.

    python bench/bench_frames.py [--sources 24] [--runs 3]
"""
import argparse

import geopandas
import numpy as np
import shapely

import _nubrix as nb
import nubrix
from common import best_of, new_york

GOAL_SECONDS = 1.0


def per_row(graph, result):
    """One LineString per edge, made in a Python loop."""
    sources, targets, _ = graph.to_coo()
    coords = graph.node_coordinates()
    scores = result.edge_scores
    rows = {"edge": [], "u": [], "v": [], "betweenness": []}
    lines = []
    for e, (u, v) in enumerate(zip(sources.tolist(), targets.tolist())):
        rows["edge"].append(e)
        rows["u"].append(u)
        rows["v"].append(v)
        rows["betweenness"].append(scores[e])
        lines.append(shapely.LineString([(coords[u, 1], coords[u, 0]), (coords[v, 1], coords[v, 0])]))
    return geopandas.GeoDataFrame(rows, geometry=lines, crs="EPSG:4326")


def by_hand(graph, result):
    """The same frame gathered with NumPy: ends' coordinates as an (m, 2, 2) array of lines."""
    sources, targets, _ = graph.to_coo()
    coords = graph.node_coordinates()[:, ::-1]
    lines = shapely.linestrings(np.stack([coords[sources], coords[targets]], axis=1))
    columns = {"edge": np.arange(len(sources)), "u": sources.astype(np.int64), "v": targets.astype(np.int64),
               "betweenness": np.asarray(result.edge_scores)}
    return geopandas.GeoDataFrame(columns, geometry=lines, crs="EPSG:4326")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sources", type=int, default=24, help="sampled betweenness sources (default 24)")
    parser.add_argument("--runs", type=int, default=3, help="best of this many runs (default 3)")
    args = parser.parse_args()
    graph = new_york()
    if graph is None:
        print("New York DIMACS files not found under ../shared/data/dimacs: nothing to run")
        return
    config = nb.BetweennessConfig()
    config.sample_sources = args.sources
    result = nb.edge_betweenness(graph, config)
    label = f"new-york {graph.edge_count} edges"

    # A fresh Network each run: nothing cached from an earlier conversion.
    ours_s, ours = best_of(args.runs, lambda: nubrix.to_geodataframe(result, nubrix.Network(graph)))
    hand_s, hand = best_of(args.runs, lambda: by_hand(graph, result))
    loop_s, loop = best_of(1, lambda: per_row(graph, result))
    for peer in (hand, loop):
        assert ours["betweenness"].to_numpy().tolist() == peer["betweenness"].to_numpy().tolist()
        assert (ours["u"].to_numpy() == peer["u"].to_numpy()).all() and (ours["v"].to_numpy() == peer["v"].to_numpy()).all()
        assert shapely.equals_exact(ours.geometry.values, peer.geometry.values, tolerance=0).all()

    print(f"to_geodataframe  {label}  ours {ours_s * 1e3:.0f} ms  per-row loop {loop_s * 1e3:.0f} ms  "
          f"ratio {ours_s / loop_s:.3f}")
    print(f"to_geodataframe  {label}  ours {ours_s * 1e3:.0f} ms  numpy by hand {hand_s * 1e3:.0f} ms  "
          f"ratio {ours_s / hand_s:.2f}  (goal: ours < {GOAL_SECONDS:.0f} s)")


if __name__ == "__main__":
    main()
