"""Files and pickles in the formats written before the files and the binary pickled states
carried the graph's fingerprint and a checksum: the graph file "NBRX" version 2, the hierarchy
file "NBCH" version 4, the region file "NUBR" version 1, the elevation file "NELV" version 1,
and the pickled Graph, CH and ShortcutIndex of state revision 1. The files in
tests/older_formats/ were written by the module of that time from the objects made below;
the tests load them with today's module and compare with the same objects made afresh.

Running this module writes the files again, in the formats the module now writes: it is kept
as the record of how the fixtures were made, not to be run."""

import pickle
from pathlib import Path

import numpy as np

import _nubrix as nb

FOLDER = Path(__file__).resolve().parent / "older_formats"
ROWS, COLS = 5, 6


def fixture_graph():
    """A 5 x 6 grid of 30 located nodes, every street both ways with unequal weights, plus a
    parallel edge, a self loop, a zero weight and a one-way diagonal."""
    edges = []
    for r in range(ROWS):
        for c in range(COLS):
            u = r * COLS + c
            for v in ([u + 1] if c + 1 < COLS else []) + ([u + COLS] if r + 1 < ROWS else []):
                edges.append((u, v, 1.0 + ((7 * u + 3 * v) % 11) * 0.5))
                edges.append((v, u, 1.0 + ((3 * u + 7 * v) % 13) * 0.25))
    edges += [(0, 1, 9.0), (7, 7, 1.0), (8, 9, 0.0), (0, 7, 2.5)]
    coords = [(43.70 + 0.002 * r + 0.0001 * (c % 2), 7.40 + 0.003 * c) for r in range(ROWS) for c in range(COLS)]
    s, t, w = (np.array(x) for x in zip(*edges))
    return nb.Graph.from_coo(ROWS * COLS, s.astype(np.uint32), t.astype(np.uint32), w.astype(np.float64),
                             coords=np.array(coords))


def square(lat0, lon0, lat1, lon1):
    ring = nb.Polygon()
    ring.vertices = [nb.Coord(lat0, lon0), nb.Coord(lat0, lon1), nb.Coord(lat1, lon1), nb.Coord(lat1, lon0)]
    return ring


def fixture_regions():
    """Two regions over the west and the east of the grid's southern rows; the north is
    unassigned."""
    west, east = nb.RegionSpec(), nb.RegionSpec()
    west.region_id, west.label, west.boundary = "W", "West", square(43.699, 7.399, 43.7045, 7.4065)
    east.region_id, east.label, east.boundary = "E", "Ost \u00e9", square(43.699, 7.4065, 43.7045, 7.416)
    return nb.assign_nodes_to_regions(fixture_graph(), [west, east])


def fixture_elevations():
    """One height per node, node 5 without one."""
    heights = [10.0 + 2.5 * u for u in range(ROWS * COLS)]
    heights[5] = float("nan")
    return nb.elevation_from_array(heights)


def main():
    FOLDER.mkdir(exist_ok=True)
    g = fixture_graph()
    ch = nb.build_ch(g)
    g.save(str(FOLDER / "graph.nbrx"))
    ch.save(str(FOLDER / "hierarchy.nbch"))
    nb.save_region_assignment(fixture_regions(), str(FOLDER / "regions.nubr"))
    nb.save_elevation(fixture_elevations(), str(FOLDER / "elevation.nelv"))
    with open(FOLDER / "states.pickle", "wb") as out:
        pickle.dump({"graph": g, "ch": ch, "index": nb.ShortcutIndex(ch)}, out, protocol=4)


if __name__ == "__main__":
    main()
