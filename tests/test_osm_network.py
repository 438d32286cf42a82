"""Road networks in OSM identity: load_osm_network and Network.from_osm give the OSM node
id of every node and the OSM way id of every edge, so that a network read from the file
and osmnx's graph of it join on ids; and clipped extracts (ways that reference nodes the
file does not hold, as a box cut with osmium makes them) load with cut_clipped_ways, each
road way cut into its runs of present nodes, while the native loaders keep refusing them
by default.

The oracle for a clipped extract is written here from the file's OPL text: the road rules
(the first highway tag in the profile, one-way rules, both directions of two-way roads),
each way split where a node is missing.
"""
import pickle
import shutil
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest

import _nubrix as nb
import nubrix
from nubrix import Network
from osm_fixture_files import CAR, haversine_m, parse_opl, write_fixture

ROOT = Path(__file__).resolve().parents[1]
MONACO = nubrix.datasets.monaco()
# Fontvieille and the port: a box that cuts many roads.
CLIP_BOX = "7.410,43.725,7.430,43.740"
NOT_FOUND = "location for one or more nodes not found in node location index"


def osmium():
    path = shutil.which("osmium")
    if path is None:
        pytest.skip("osmium (osmium-tool, installed by scripts/setup.sh) is not on PATH")
    return path


@pytest.fixture(scope="module")
def clipped(tmp_path_factory):
    """Monaco cut to a box with osmium's simple strategy: ways crossing the box keep their
    references to the nodes outside it, which the file does not hold."""
    out = tmp_path_factory.mktemp("clipped") / "clipped.osm.pbf"
    subprocess.run([osmium(), "extract", "--strategy", "simple", "-b", CLIP_BOX, str(MONACO), "-o", str(out),
                    "--overwrite"], check=True, capture_output=True)
    return out


def road_oracle(opl_text, profile=CAR):
    """Expected edges (OSM u, OSM v, way id, weight), cut ways and dropped ways of a file
    whose ways may reference missing nodes."""
    nodes, edges, cut, dropped = {}, [], 0, 0
    for kind, oid, body, tags in parse_opl(opl_text):
        if kind == "n":
            nodes[oid] = (body[1] / 1e7, body[0] / 1e7)
            continue
        highway = next((v for k, v in tags if k == "highway"), None)
        if highway not in profile or len(body) < 2:
            continue
        oneway = next((v for k, v in tags if k == "oneway"), None) in ("yes", "1", "true") \
            or highway in ("motorway", "motorway_link")
        missing = [r not in nodes for r in body]
        pairs = [(a, b) for a, b in zip(body, body[1:]) if a in nodes and b in nodes]
        if any(missing):
            cut, dropped = (cut + 1, dropped) if pairs else (cut, dropped + 1)
        for a, b in pairs:
            (lat_a, lon_a), (lat_b, lon_b) = nodes[a], nodes[b]
            w = float(haversine_m(lat_a, lon_a, lat_b, lon_b)) / (profile[highway] / 3.6)
            edges.append((a, b, oid, w))
            if not oneway:
                edges.append((b, a, oid, w))
    return edges, cut, dropped


def network_edges(graph, node_ids, way_ids):
    s, t, w = graph.to_coo()
    return [(int(node_ids[a]), int(node_ids[b]), int(way), float(x))
            for a, b, way, x in zip(s.tolist(), t.tolist(), way_ids.tolist(), w.tolist())]


def same_edges(ours, expected):
    """Equal as multisets, weights to the last few bits (the oracle's haversine is NumPy's)."""
    key = lambda e: e[:3]  # noqa: E731
    ours, expected = sorted(ours, key=key), sorted(expected, key=key)
    assert [e[:3] for e in ours] == [e[:3] for e in expected]
    assert np.allclose([e[3] for e in ours], [e[3] for e in expected], rtol=1e-12, atol=0)


# ---------------------------------------------------------------------- hand-made cases

# Nodes 1..6 in a row; 9 is referenced but absent.
NODES = "\n".join(f"n{i} v1 x7.4{i:02d}0000 y43.7{i:02d}0000" for i in range(1, 7))
CUT_CASES = {
    # road 10 loses its middle: two runs; road 11 has one present node: dropped;
    # way 12 is no road and is passed over; one-way road 13 is cut at its start.
    "runs": (f"{NODES}\nw10 v1 Tname=Rue,highway=residential Nn1,n2,n9,n3,n4\nw11 v1 Thighway=primary Nn9,n5,n9\n"
             "w12 v1 Tbuilding=yes Nn9,n6,n1\nw13 v1 Thighway=residential,oneway=yes Nn9,n4,n5,n6\n",
             [(1, 2, 10), (2, 1, 10), (3, 4, 10), (4, 3, 10), (4, 5, 13), (5, 6, 13)], 2, 1),
    # a way of missing nodes only, beside a complete one
    "ghost": (f"{NODES}\nw20 v1 Thighway=service Nn7,n8,n9\nw21 v1 Thighway=service Nn1,n2\n",
              [(1, 2, 21), (2, 1, 21)], 0, 1),
    "complete": (f"{NODES}\nw30 v1 Thighway=tertiary Nn1,n2,n3\n",
                 [(1, 2, 30), (2, 1, 30), (2, 3, 30), (3, 2, 30)], 0, 0),
}


@pytest.mark.parametrize("case", sorted(CUT_CASES))
@pytest.mark.parametrize("fmt", ["opl", "osm.pbf"])
def test_clipped_ways_are_cut_into_runs_of_present_nodes(tmp_path, case, fmt):
    text, expected, cut, dropped = CUT_CASES[case]
    if fmt == "osm.pbf":
        osmium()
    path = write_fixture(text, tmp_path, case, fmt)
    loaded = nb.load_osm_network(path, cut_clipped_ways=True)
    got = [e[:3] for e in network_edges(loaded.graph, loaded.node_ids, loaded.way_ids)]
    assert sorted(got) == sorted(expected)
    assert (loaded.ways_cut, loaded.ways_dropped) == (cut, dropped)
    assert loaded.node_ids.tolist() == sorted({n for u, v, _ in expected for n in (u, v)})
    oracle_edges, oracle_cut, oracle_dropped = road_oracle(text)
    same_edges(network_edges(loaded.graph, loaded.node_ids, loaded.way_ids), oracle_edges)
    assert (oracle_cut, oracle_dropped) == (cut, dropped)
    if cut or dropped or case == "runs":
        for load in (lambda: nb.load_osm_graph(str(path), CAR), lambda: nb.load_osm_graph_with_metadata(str(path)),
                     lambda: nb.load_osm_network(path)):
            with pytest.raises(RuntimeError, match=NOT_FOUND):
                load()
    else:
        plain = nb.load_osm_graph(str(path), CAR)
        assert [a.tolist() for a in plain.to_coo()] == [a.tolist() for a in loaded.graph.to_coo()]


def test_the_real_clipped_extract_against_the_oracle(clipped):
    opl = subprocess.run([osmium(), "cat", str(clipped), "-f", "opl"], check=True, capture_output=True,
                         text=True).stdout
    expected, cut, dropped = road_oracle(opl)
    loaded = nb.load_osm_network(clipped, cut_clipped_ways=True)
    assert cut > 10 and dropped >= 1 and len(expected) > 3000
    assert (loaded.ways_cut, loaded.ways_dropped) == (cut, dropped)
    same_edges(network_edges(loaded.graph, loaded.node_ids, loaded.way_ids), expected)
    # The same tags as the complete file gives the same ways.
    full = nb.load_osm_network(MONACO)
    name_of_way = dict(zip(full.way_ids.tolist(), full.metadata.get("name")))
    assert all(name_of_way[w] == n for w, n in zip(loaded.way_ids.tolist(), loaded.metadata.get("name")))
    with pytest.raises(RuntimeError, match=rf"load_osm_graph: {clipped}: {NOT_FOUND}"):
        nb.load_osm_graph(str(clipped), CAR)


def test_from_osm_loads_a_clipped_extract_and_says_what_it_cut(clipped):
    with pytest.warns(UserWarning, match=r"(\d+) road ways reference nodes the file does not hold \(a clipped "
                                         r"extract\): (\d+) were cut into their runs of present nodes, (\d+) had no "
                                         r"two present nodes in a row and were dropped") as caught:
        net = Network.from_osm(clipped)
    loaded = nb.load_osm_network(clipped, cut_clipped_ways=True)
    text = str(caught[0].message)
    assert f"{loaded.ways_cut} were cut" in text and f"{loaded.ways_dropped} had no" in text
    assert np.array_equal(net.node_ids, loaded.node_ids)
    assert np.array_equal(net.edge_data["osmid"], loaded.way_ids)
    # Analyses run on it in OSM ids: a route across the box and its fragility.
    (west, east), _ = net.nearest_nodes([43.732, 43.732], [7.412, 7.428], strongly_connected=True)
    result = net.route_fragility(west, east)
    assert result.valid() and len(result.edge_fragilities) > 5
    assert result.network is net
    frame = nubrix.to_frame(result, net)
    assert frame["u"].iloc[0] == west and frame["v"].iloc[-1] == east
    # A complete file loads without a word.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Network.from_osm(MONACO)


# ---------------------------------------------------------------------- OSM identity


def test_osm_network_is_the_plain_load_with_its_ids():
    loaded = nb.load_osm_network(MONACO)
    graph, metadata = nb.load_osm_graph_with_metadata(str(MONACO))
    assert [a.tolist() for a in loaded.graph.to_coo()] == [a.tolist() for a in graph.to_coo()]
    assert np.array_equal(loaded.graph.node_coordinates(), graph.node_coordinates())
    assert all(loaded.metadata.get(k) == metadata.get(k) for k in metadata.keys)
    ids = loaded.node_ids
    assert ids.dtype == np.int64 and (np.diff(ids) > 0).all()  # nodes are numbered in id order
    assert loaded.way_ids.shape == (graph.edge_count,) and not loaded.node_ids.flags.writeable
    bare = nb.load_osm_network(MONACO, metadata=False)
    assert bare.metadata is None and np.array_equal(bare.way_ids, loaded.way_ids)
    one_way = nb.load_osm_network(MONACO, bidirectional=False)
    assert one_way.graph.edge_count < graph.edge_count == loaded.way_ids.size


def test_every_edge_lies_on_its_way_between_consecutive_nodes(tmp_path):
    opl = subprocess.run([osmium(), "cat", str(MONACO), "-f", "opl"], check=True, capture_output=True,
                         text=True).stdout
    expected, cut, dropped = road_oracle(opl)
    loaded = nb.load_osm_network(MONACO)
    assert (cut, dropped) == (0, 0) == (loaded.ways_cut, loaded.ways_dropped)
    same_edges(network_edges(loaded.graph, loaded.node_ids, loaded.way_ids), expected)


def test_from_osm_and_osmnx_agree_on_node_ids(osmnx_monaco):
    net = Network.from_osm(MONACO)
    G = osmnx_monaco
    common = [n for n in G.nodes if n in set(net.node_ids.tolist())]
    assert len(common) > 2500
    coords = net.graph.node_coordinates()[net.nodes(common)]
    ys = np.array([G.nodes[n]["y"] for n in common])
    xs = np.array([G.nodes[n]["x"] for n in common])
    assert np.abs(coords[:, 0] - ys).max() < 1e-9 and np.abs(coords[:, 1] - xs).max() < 1e-9
    # osmnx's edges name the same ways (osmnx keeps every highway, the car profile fewer).
    ways = set(net.edge_data["osmid"].tolist())
    named = {o for _, _, o in G.edges(data="osmid") for o in (o if isinstance(o, list) else [o])}
    assert len(ways & named) > 1000 and len(ways & named) > 0.9 * len(ways)


def test_osm_network_pickles_and_refuses_damaged_states():
    loaded = nb.load_osm_network(MONACO)
    back = pickle.loads(pickle.dumps(loaded))
    assert np.array_equal(back.node_ids, loaded.node_ids) and np.array_equal(back.way_ids, loaded.way_ids)
    assert back.metadata.get("name") == loaded.metadata.get("name") and back.graph.edge_count == loaded.graph.edge_count
    reduce = loaded.__reduce_ex__(2)
    state = list(reduce[2]) if len(reduce) > 2 else None
    if state is None:
        pytest.skip("the state is not a plain tuple here")
    cls_name, revision, values = state
    values = list(values)
    names = ["graph", "has_metadata", "metadata", "node_ids", "way_ids", "ways_cut", "ways_dropped"]
    values[names.index("way_ids")] = values[names.index("way_ids")][:-1]
    with pytest.raises(ValueError, match="OSMNetwork pickle state: .*way ids for a graph of"):
        reduce[0](*reduce[1]).__setstate__((cls_name, revision, tuple(values)))
