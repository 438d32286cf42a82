"""Pickling of the geography and loader records.

Every result of the region, reduced-graph, simplification, elevation, OSM and loader
families, on small inputs chosen to tell outcomes apart and on the real sample data,
goes through pickle (protocols 2 and 5, buffers in and out of band), copy and
deepcopy: the copy has the same type and the same public attributes bit for bit,
pickles to the same bytes, and every call that consumes it (coarsen_graph with
border edges, inter_region_fragility with a reduced graph, classify_closure_risk
with elevations, capacity with metadata, ...) returns the same result bit for bit.
States that were forged or damaged raise ValueError, tried in a child process so
that a crash shows as one instead of ending the test run.
"""
import copy
import json
import math
import pickle
import re
import struct
import subprocess
import sys
import zipfile
from pathlib import Path

import numpy as np
import pytest

import _nubrix as nb
from graph_helpers import coo_graph, located_graph
from osm_fixture_files import CAR, node_lines, parse_opl, write_o5m
from reduced_oracle import box, grid_regions, jittered_grid
from region_oracle import region_spec
from same_values import assert_same, public_fields

# --- comparison -----------------------------------------------------------------------


def elevation_probe(e, n):
    return [(e.has_elevation(u), e.edge_max_elevation(u, v)) for u in range(n + 1) for v in (0, n - 1, n)]


# What the methods of each class give, compared besides the attributes.
PROBES = {
    nb.RegionAssignment: lambda a: [a.region_id_of(u) for u in range(len(a.region_index))],
    nb.EdgeGeometry: lambda g: (len(g), [g.polyline(e) for e in range(len(g))]),
    nb.ElevationData: lambda e: elevation_probe(e, len(e.node_elevation)),
    nb.ClosureRiskData: lambda r: [r.tier_fraction(t) for t in nb.ClosureRiskTier.__members__.values()],
    nb.EdgeConfidence: lambda c: [c.weight_multiplier(e) for e in range(len(c.scores) + 1)],
    nb.EdgeMetadata: lambda md: (repr(md), [(k, md.has(k), k in md, md.get(k), md[k]) for k in md.keys],
                                 md.get("nope"), md.has("nope")),
    nb.ReducedGraph: lambda r: r.valid(),
    nb.SimplificationResult: repr,
    nb.Polygon: repr,
}


# --- small inputs ----------------------------------------------------------------------


def latin1_regions():
    """3 x 3 boxes over an 8 x 8 grid, the middle one left out (its nodes unassigned),
    one label in Latin-1 and two regions sharing one region_id."""
    regions = grid_regions(8, 3, skip={(1, 1)})
    regions[0].label = b"Caf\xe9"
    regions[2].region_id = regions[1].region_id
    return regions


class Small:
    """Small inputs, built once per session."""

    def __init__(self):
        self.graph = jittered_grid(8, seed=3)  # one-way links, parallel edges
        self.regions = latin1_regions()
        self.assignment = nb.assign_nodes_to_regions(self.graph, self.regions)
        self.border = nb.summarize_border_edges(self.graph, self.assignment)
        self.ch = nb.build_ch(self.graph)
        self.reduced = nb.build_reduced_geography_graph(self.graph, self.ch, self.assignment, self.border)
        # A ring 0-1-2-3-4 closed through 5, with a parallel pair, a self loop, a
        # zero weight and one-way links: degree-2 contraction turns 1-2-3 into a
        # polyline between 0 and 4.
        self.chain = located_graph(
            [(0, 0), (0, 1), (0, 2), (0, 3), (1, 3), (1, 1), (2, 2)],
            [(0, 1), (1, 0), (1, 2), (2, 1), (2, 3), (3, 2), (3, 4), (4, 3), (4, 5), (5, 4), (5, 0), (0, 5),
             (0, 5), (5, 5), (0, 6), (6, 0), (4, 6), (6, 4), (6, 2)],
            [1.0, 1.0, 2.0, 2.0, 0.0, 0.0, 3.0, 3.5, 1.0, 4.0, 4.0, 5.0, 2.0, 1.0, 1.5, 1.5, 2.5, 2.5, 9.0])
        self.chain_ch = nb.build_ch(self.chain)


@pytest.fixture(scope="session")
def small():
    return Small()


def simplify(graph, ch, keep=1.0, geometry=True):
    config = nb.SimplificationConfig()
    config.ch_level_keep_fraction, config.emit_geometry, config.degradation_samples = keep, geometry, 50
    return nb.simplify_graph(graph, ch, config=config)


def inter_region_config(k_max=3, runs=4, seed=7):
    c = nb.InterRegionFragilityConfig()
    c.k_max, c.monte_carlo_runs, c.seed = k_max, runs, seed
    return c


def coarsening_config(min_border_edges=1, centroids=True):
    c = nb.CoarseningConfig()
    c.min_border_edges, c.compute_centroids = min_border_edges, centroids
    return c


# Latin-1 bytes in a way's name, as an O5M file carries them (strings are raw bytes
# there). "Stra?e" and "Stra\xdfe" have the same length, so the record lengths hold.
ROADS_OPL = "\n".join([
    node_lines({1: (43.0, 7.0), 2: (43.001, 7.0), 3: (43.002, 7.001), 4: (43.003, 7.001), 5: (43.001, 7.002)}),
    "w10 v1 Nn1,n2,n3 Thighway=residential,name=Stra?e,lanes=2,surface=asphalt",
    "w11 v1 Nn3,n4 Thighway=primary,oneway=yes,maxspeed=50,ref=A1",
    "w12 v1 Nn2,n5 Thighway=service,bridge=yes",
    "w13 v1 Nn5,n1 Thighway=residential,name=Stra?e,lanes=2,surface=asphalt",
])


def latin1_roads(directory):
    path = Path(directory) / "latin1.o5m"
    if not path.exists():
        path.write_bytes(write_o5m(parse_opl(ROADS_OPL)).replace(b"Stra?e", b"Stra\xdfe"))
    return nb.load_osm_graph_with_metadata(str(path), CAR)


def labels_of(metadata, edges):
    highway = metadata.get("highway")
    return highway if highway else [""] * edges


def write_gtfs(path, stop_name=b"Caf\xe9"):
    path.mkdir(parents=True, exist_ok=True)
    files = {
        "stops": b"stop_id,stop_name,stop_lat,stop_lon\nA," + stop_name + b",1.0,10.0\nB,b,2.0,20.0\nC,c,3.0,30.0\n",
        "routes": b"route_id,route_type\nR,3\nT,0\n",
        "trips": b"route_id,trip_id\nR,T1\nT,T2\n",
        "stop_times": (b"trip_id,arrival_time,departure_time,stop_id,stop_sequence\n"
                       b"T1,08:00:00,08:00:00,A,1\nT1,08:05:00,08:06:00,B,2\nT1,08:10:00,08:10:00,C,3\n"
                       b"T2,09:00:00,09:00:00,C,1\nT2,09:30:00,09:30:00,A,2\n"),
    }
    for name, data in files.items():
        (path / f"{name}.txt").write_bytes(data)
    return path


ITDK_NODES = "node N1:  10.0.0.1\nnode N2:  10.0.0.2\nnode N3:  10.0.0.3\n"
ITDK_LINKS = "link L1:  N1:10.0.0.1 N2:10.0.0.2 N3\nlink L2:  N2 N1\n"
ITDK_GEO = "node.geo N1:\tEU\tFR\t\tParis\t48.85\t2.35\t\t\t\t\n"


def itdk(tmp):
    paths = {}
    for name, text in (("nodes", ITDK_NODES), ("links", ITDK_LINKS), ("nodes.geo", ITDK_GEO)):
        paths[name] = tmp / f"release.{name}"
        paths[name].write_text(text)
    c = nb.ItdkConfig()
    c.nodes_path, c.links_path, c.nodes_geo_path = paths["nodes"], paths["links"], paths["nodes.geo"]
    return nb.load_caida_itdk(c)


GRIDSFM = {"baseMVA": 50,
           "bus": {"1": {"bus_i": 10, "lat": 1.0, "lon": 1.5}, "2": {"bus_i": 20, "lat": 2.0, "lon": 2.5}},
           "branch": {"a": {"f_bus": 10, "t_bus": 20, "rate_a": 2.0, "length_km": 12.5},
                      "b": {"f_bus": 20, "t_bus": 10, "rate_a": 1.0}}}


def elevations_with_nan(n):
    """Heights over the closure thresholds, with NaN, -0.0 and a NaN of another payload."""
    values = np.linspace(-10.0, 1700.0, n)
    values[1] = math.nan
    if n > 3:
        values[3] = -0.0
    if n > 5:
        values[5] = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000123))[0]
    return nb.elevation_from_array(values.tolist())


def file_bytes(write, tmp, obj):
    path = tmp / "out.bin"
    write(obj, str(path))
    return path.read_bytes()


# --- the table -------------------------------------------------------------------------
#
# A case returns (object, consumers): each consumer takes the object (the original or
# its copy) and returns a value; both must be the same.


def case_polygon(env):
    p = nb.Polygon()
    p.vertices = [nb.Coord(0.0, 0.0), nb.Coord(-0.0, 1.5), nb.Coord(2.0, 1e-300), nb.Coord(0.0, 0.0)]
    g = env.small.graph
    return p, [lambda q: nb.extract_subgraph(g, q), lambda q: nb.edges_in_polygon(g, q)]


def case_region_specs(env):
    return list(env.small.regions), [lambda rs: nb.assign_nodes_to_regions(env.small.graph, rs)]


def case_subgraph(env):
    s = env.small
    return nb.extract_subgraph(s.chain, region_spec(box(-0.5, -0.5, 1.5, 2.5)).boundary), []


def case_subgraph_without_coordinates(env):
    return nb.extract_subgraph(coo_graph(3, [(0, 1), (1, 2)]), env.small.regions[0].boundary), []


def case_assignment(env):
    s = env.small
    g, ch = s.graph, s.ch
    return s.assignment, [
        lambda a: nb.summarize_border_edges(g, a),
        lambda a: sorted(nb.boundary_nodes(g, a)),
        lambda a: nb.coarsen_graph(g, a, nb.summarize_border_edges(g, a)),
        lambda a: nb.build_reduced_geography_graph(g, ch, a, nb.summarize_border_edges(g, a)),
        lambda a: file_bytes(lambda x, p: nb.save_region_assignment(x, p), env.tmp, a),
    ]


def case_assignment_without_regions(env):
    g = env.small.graph
    return nb.assign_nodes_to_regions(g, []), [lambda a: nb.coarsen_graph(g, a, nb.summarize_border_edges(g, a))]


def case_loaded_assignment(env):
    # A region file has no boundaries.
    path = env.tmp / "regions.nubr"
    nb.save_region_assignment(env.small.assignment, str(path))
    return nb.load_region_assignment(str(path)), [lambda a: nb.summarize_border_edges(env.small.graph, a)]


def case_border_edges(env):
    s = env.small
    g, a = s.graph, s.assignment
    return s.border, [
        lambda b: nb.coarsen_graph(g, a, b),
        lambda b: nb.coarsen_graph(g, a, b, coarsening_config(min_border_edges=3, centroids=False)),
        lambda b: nb.build_reduced_geography_graph(g, s.ch, a, b),
        lambda b: inter(nb.build_reduced_geography_graph(g, s.ch, a, b)),
    ]


def inter(reduced):
    return nb.inter_region_fragility(reduced, inter_region_config())


def case_border_summary(env):
    return sorted(env.small.border.__getstate__()[2][3], key=lambda x: (x.regions.region_a, x.regions.region_b))[0], []


def case_coarsening(env):
    s = env.small
    return nb.coarsen_graph(s.graph, s.assignment, s.border, coarsening_config(min_border_edges=2)), []


def case_coarsening_without_regions(env):
    g = env.small.graph
    a = nb.assign_nodes_to_regions(g, [])
    return nb.coarsen_graph(g, a, nb.summarize_border_edges(g, a)), []


def case_reduced(env):
    return env.small.reduced, [inter, lambda r: nb.inter_region_fragility(r, inter_region_config(20, 3, 1))]


def case_reduced_without_regions(env):
    s = env.small
    a = nb.assign_nodes_to_regions(s.graph, [])
    return nb.build_reduced_geography_graph(s.graph, s.ch, a, nb.summarize_border_edges(s.graph, a)), [inter]


def case_inter_region(env):
    return inter(env.small.reduced), []


def case_simplification(env):
    s = env.small
    return simplify(s.chain, s.chain_ch), [lambda r: nb.simplify_edge_geometry(r.edge_geometry, 0.1)]


def case_simplification_pruned(env):
    # Pruning drops the polylines: an empty geometry, two stages.
    s = env.small
    return simplify(s.graph, s.ch, keep=0.5), []


def case_simplification_without_hierarchy(env):
    return nb.simplify_graph(env.small.chain), []


def case_edge_geometry(env):
    s = env.small
    geometry = simplify(s.chain, s.chain_ch).edge_geometry
    return geometry, [lambda g: nb.simplify_edge_geometry(g, 0.0), lambda g: nb.simplify_edge_geometry(g, 0.5)]


def case_snap_quality(env):
    return nb.snap_quality([]), []


def case_elevation(env):
    s = env.small
    g = s.chain
    classes = ["motorway", "residential", "service", "", "track", "primary", "living_street", "trunk",
               "secondary", "tertiary", "unclassified"]
    labels = [classes[e % len(classes)] for e in range(g.edge_count)]
    return elevations_with_nan(g.node_count), [
        lambda e: nb.classify_closure_risk(g, e, labels),
        lambda e: nb.classify_closure_risk(g, e),
        lambda e: file_bytes(lambda x, p: nb.save_elevation(x, p), env.tmp, e),
    ]


def case_closure_risk(env):
    g = env.small.chain
    risk = nb.classify_closure_risk(g, elevations_with_nan(g.node_count), ["residential"] * g.edge_count)
    return risk, [lambda r: nb.seasonal_weight_multipliers(r), lambda r: nb.seasonal_weight_multipliers(r, 2, 3, 4)]


def case_closure_config(env):
    g = env.small.chain
    e = elevations_with_nan(g.node_count)
    labels = [["service", "motorway", "residential", "x"][e % 4] for e in range(g.edge_count)]
    return nb.ClosureRiskConfig.defaults(), [lambda c: nb.classify_closure_risk(g, e, labels, c)]


def case_confidence(env):
    return nb.confidence_from_array([0.2, 1.0, math.nan, -0.0]), []


def case_metadata(env):
    g, md = latin1_roads(env.tmp)
    return md, [lambda m: nb.estimate_capacity(m), lambda m: nb.estimate_osm_confidence(g, m)]


def case_osm_confidence(env):
    g, md = latin1_roads(env.tmp)
    return nb.estimate_osm_confidence(g, md), []


def case_osm_config(env):
    c = nb.OSMConfig()
    c.pbf_path, c.speed_profile = b"roads-\xe9.osm.pbf", nb.SpeedProfile.car()
    return c, []


def case_capacity_config(env):
    c = nb.CapacityConfig.hcm()
    c.default_lanes = {**c.default_lanes, "residential": 1.5, "Stra\xdfe": 3.0}
    g, md = latin1_roads(env.tmp)
    return c, [lambda x: nb.estimate_capacity(md, x)]


def case_dataset_catalog(env):
    return nb.dataset_catalog(), []


def case_gtfs(env):
    c = nb.GtfsConfig()
    c.dir = write_gtfs(env.tmp / "gtfs")
    return nb.load_gtfs_network(c), []


def case_itdk(env):
    return itdk(env.tmp), []


def case_gridsfm(env):
    path = env.tmp / "model.json"
    path.write_text(json.dumps(GRIDSFM))
    return nb.load_gridsfm_network(str(path)), []


# Real data.


def case_monaco_metadata(env):
    g, md = env.monaco
    return md, [lambda m: nb.estimate_capacity(m), lambda m: nb.estimate_osm_confidence(g, m)]


def case_monaco_simplification(env):
    g, _ = env.monaco
    return nb.simplify_graph(g, env.monaco_ch), []


def case_monaco_subgraph(env):
    g, _ = env.monaco
    return nb.extract_subgraph(g, region_spec(box(43.725, 7.41, 43.74, 7.43)).boundary), []


def case_monaco_elevation(env):
    g, md = env.monaco
    highway = md.get("highway")
    return nb.load_srtm_elevation(g, str(env.srtm)), [
        lambda e: nb.classify_closure_risk(g, e, highway),
        lambda e: nb.classify_closure_risk(g, e, highway, env.steep),
    ]


def case_monaco_regions(env):
    g, _ = env.monaco
    a, b = env.monaco_regions
    return b, [lambda x: nb.coarsen_graph(g, a, x),
               lambda x: inter(nb.build_reduced_geography_graph(g, env.monaco_ch, a, x))]


def case_monaco_reduced(env):
    g, _ = env.monaco
    a, b = env.monaco_regions
    return nb.build_reduced_geography_graph(g, env.monaco_ch, a, b), [inter]


def case_counties(env):
    return nb.load_tiger_counties(str(env.data / "boundaries" / "cb_2023_us_county_20m.geojson"))[:40], []


def case_nairobi(env):
    c = nb.GtfsConfig()
    c.dir = env.data / "gtfs" / "nairobi"
    return nb.load_gtfs_network(c), []


def case_openflights(env):
    return nb.load_openflights_network_ex(str(env.data / "openflights" / "airports.dat"),
                                          str(env.data / "openflights" / "routes.dat")), []


def case_opfdata(env):
    return nb.load_opfdata_graph(str(env.data / "power" / "opfdata_example_0.json")), []


SMALL_CASES = [case_polygon, case_region_specs, case_subgraph, case_subgraph_without_coordinates, case_assignment,
               case_assignment_without_regions, case_loaded_assignment, case_border_edges, case_border_summary,
               case_coarsening, case_coarsening_without_regions, case_reduced, case_reduced_without_regions,
               case_inter_region, case_simplification, case_simplification_pruned,
               case_simplification_without_hierarchy, case_edge_geometry, case_snap_quality, case_elevation,
               case_closure_risk, case_closure_config, case_confidence, case_metadata, case_osm_confidence,
               case_osm_config, case_capacity_config, case_dataset_catalog, case_gtfs, case_itdk, case_gridsfm]
REAL_CASES = [case_monaco_metadata, case_monaco_simplification, case_monaco_subgraph, case_monaco_elevation,
              case_monaco_regions, case_monaco_reduced, case_counties, case_nairobi, case_openflights, case_opfdata]


class Env:
    """The inputs of the cases; real data only when a real case asks for it."""

    def __init__(self, request, tmp):
        self.request, self.tmp, self.small = request, tmp, request.getfixturevalue("small")

    @property
    def data(self):
        return self.request.getfixturevalue("data_dir")

    @property
    def monaco(self):
        return self.request.getfixturevalue("monaco_roads")

    @property
    def monaco_ch(self):
        return self.request.getfixturevalue("monaco_hierarchy")

    @property
    def monaco_regions(self):
        return self.request.getfixturevalue("monaco_region_grid")

    @property
    def srtm(self):
        return self.request.getfixturevalue("srtm_dir")

    @property
    def steep(self):
        c = nb.ClosureRiskConfig.defaults()
        c.moderate_elevation, c.high_elevation, c.severe_elevation = 20.0, 60.0, 100.0
        return c


@pytest.fixture(scope="session")
def monaco_roads(monaco_pbf):
    return nb.load_osm_graph_with_metadata(str(monaco_pbf))


@pytest.fixture(scope="session")
def monaco_hierarchy(monaco_roads):
    return nb.build_ch(monaco_roads[0])


@pytest.fixture(scope="session")
def monaco_region_grid(monaco_roads):
    """A 4 x 4 grid of boxes over Monaco's extent."""
    g = monaco_roads[0]
    coords = g.node_coordinates()
    (lat0, lon0), (lat1, lon1) = coords.min(axis=0), coords.max(axis=0)
    step_lat, step_lon = (lat1 - lat0) / 4, (lon1 - lon0) / 4
    regions = [region_spec(box(lat0 + i * step_lat, lon0 + j * step_lon, lat0 + (i + 1) * step_lat,
                               lon0 + (j + 1) * step_lon), f"m{i}{j}", f"cell {i},{j}")
               for i in range(4) for j in range(4)]
    a = nb.assign_nodes_to_regions(g, regions)
    return a, nb.summarize_border_edges(g, a)


@pytest.fixture(scope="session")
def srtm_dir(data_dir, tmp_path_factory):
    directory = tmp_path_factory.mktemp("srtm")
    with zipfile.ZipFile(data_dir / "srtm" / "N43E007.hgt.zip") as z:
        z.extract("N43E007.hgt", directory)
    return directory


@pytest.fixture
def env(request, tmp_path):
    return Env(request, tmp_path)


def rebuilt(obj, how):
    if how == "copy":
        return copy.copy(obj)
    if how == "deepcopy":
        return copy.deepcopy(obj)
    if how == "pickle-5-out-of-band":
        buffers = []
        data = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
        return pickle.loads(data, buffers=buffers)
    return pickle.loads(pickle.dumps(obj, protocol=int(how.rsplit("-", 1)[1])))


HOWS = ["pickle-2", "pickle-5", "pickle-5-out-of-band", "copy", "deepcopy"]


def check_round_trip(case, env, how):
    obj, consumers = case(env)
    copied = rebuilt(obj, how)
    assert copied is not obj or (how == "copy" and isinstance(obj, tuple))
    same_as_before(obj, copied)
    for protocol in (2, 5):
        assert pickle.dumps(copied, protocol=protocol) == pickle.dumps(obj, protocol=protocol)
    for i, consume in enumerate(consumers):
        same_as_before(consume(obj), consume(copied), f"consumer {i}")


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("case", SMALL_CASES, ids=lambda c: c.__name__[5:])
def test_round_trip(case, env, how):
    check_round_trip(case, env, how)


@pytest.mark.parametrize("how", ["pickle-2", "pickle-5-out-of-band", "deepcopy"])
@pytest.mark.parametrize("case", REAL_CASES, ids=lambda c: c.__name__[5:])
def test_round_trip_of_real_data(case, env, how):
    check_round_trip(case, env, how)


def test_cases_reach_every_record_class(small, tmp_path, request):
    """Each record class of these families appears in some case (nested or not)."""
    seen = set()

    def walk(value):
        if isinstance(value, (list, tuple)):
            for item in value:
                walk(item)
        elif type(value).__module__ == nb.__name__:
            seen.add(type(value).__name__)
            if not hasattr(type(value), "__members__"):
                for name in public_fields(type(value)):
                    walk(getattr(value, name))

    env = Env(request, tmp_path)
    for case in SMALL_CASES:
        walk(case(env)[0])
    expected = {"Polygon", "Coord", "RegionSpec", "SubgraphResult", "RegionAssignment", "RegionPair",
                "BorderEdgeSummary", "BorderEdgeResult", "CoarseningResult", "ReducedGraph", "InterRegionLevel",
                "InterRegionPairResult", "InterRegionFragilityResult", "SnapQualityReport", "StageReport",
                "DegradationReport", "EdgeGeometry", "SimplificationResult", "ElevationData", "ClosureRiskData",
                "ClosureRiskConfig", "EdgeConfidence", "EdgeMetadata", "OSMConfig", "CapacityConfig", "DatasetInfo",
                "Graph"}
    assert expected <= seen, expected - seen


def test_hidden_members_travel(small):
    """Members that no attribute shows make a difference to what consumes them."""
    # The road-class table of the defaults: a plain config ranks every class 5.
    g = small.chain
    e = elevations_with_nan(g.node_count)
    labels = ["motorway"] * g.edge_count
    defaults = pickle.loads(pickle.dumps(nb.ClosureRiskConfig.defaults()))
    assert defaults != nb.ClosureRiskConfig()
    assert (nb.classify_closure_risk(g, e, labels, defaults).edge_tiers
            != nb.classify_closure_risk(g, e, labels, nb.ClosureRiskConfig()).edge_tiers)
    # The border summaries: coarsen_graph refuses border edges without them.
    b = pickle.loads(pickle.dumps(small.border))
    state = list(b.__getstate__())
    state[2] = state[2][:3] + ([],) + state[2][4:]
    emptied = nb.BorderEdgeResult.__new__(nb.BorderEdgeResult)
    with pytest.raises(ValueError, match="connected_pairs"):
        emptied.__setstate__(tuple(state))
    assert nb.coarsen_graph(small.graph, small.assignment, b).graph.edge_count > 0


def test_owned_graph_keeps_its_result_alive(small):
    coarse = nb.coarsen_graph(small.graph, small.assignment, small.border)
    expected = coarse.graph.to_coo()
    state = coarse.__getstate__()
    del coarse
    graph = [v for v in state[2] if isinstance(v, nb.Graph)][0]
    same_as_before(graph.to_coo(), expected)


def test_outside_text_keeps_its_bytes(small, tmp_path):
    """Labels and tags that are not UTF-8 read as U+FFFD and pickle as the bytes they are."""
    a = pickle.loads(pickle.dumps(small.assignment))
    assert a.regions[0].label == "Caf\ufffd"
    assert a.__getstate__()[2][1][0].__getstate__()[2][1] == b"Caf\xe9"
    coarse = pickle.loads(pickle.dumps(nb.coarsen_graph(small.graph, small.assignment, small.border)))
    assert coarse.region_labels[0] == "Caf\ufffd"
    _, md = latin1_roads(tmp_path)
    md = pickle.loads(pickle.dumps(md))
    assert "Stra\ufffde" in md["name"]
    assert b"Stra\xdfe" in md.__getstate__()[2][1][md.keys.index("name")]


def test_polygon_value_semantics():
    def polygon(*points):
        p = nb.Polygon()
        p.vertices = [nb.Coord(a, b) for a, b in points]
        return p

    square = polygon((0, 0), (0, 1), (1, 1), (1, 0))
    assert square == polygon((0, 0), (0, 1), (1, 1), (1, 0)) and not square != square
    assert square != polygon((0, 0), (0, 1), (1, 1))
    assert square != polygon((0, 0), (0, 1), (1, 1), (1, 0.5))
    assert nb.Polygon() == nb.Polygon() and nb.Polygon() != square
    assert square.__eq__("square") is NotImplemented and square != "square"
    assert repr(square) == ("Polygon(vertices=[Coord(lat=0.0, lon=0.0), Coord(lat=0.0, lon=1.0), "
                            "Coord(lat=1.0, lon=1.0), Coord(lat=1.0, lon=0.0)])")
    assert repr(nb.Polygon()) == "Polygon(vertices=[])"
    ring = polygon(*[(i, -i) for i in range(10)])
    assert repr(ring) == "Polygon(vertices=[" + ", ".join(f"Coord(lat={i}.0, lon={-i}.0)" for i in range(10)) + "])"
    assert eval(repr(ring), {"Polygon": nb.Polygon, "Coord": nb.Coord}) == ring
    spec = nb.RegionSpec()
    spec.boundary = square
    assert pickle.loads(pickle.dumps(spec)) == spec
    # A read hands out copies: changing one changes nothing.
    square.vertices[0].lat = 5.0
    assert square == polygon((0, 0), (0, 1), (1, 1), (1, 0))


def test_repr_texts_stay(small, tmp_path):
    r = simplify(small.chain, small.chain_ch)
    assert repr(pickle.loads(pickle.dumps(r))) == repr(r) == "SimplificationResult(nodes=7 -> 5, edges=19 -> 15)"
    md = pickle.loads(pickle.dumps(latin1_roads(tmp_path)[1]))
    assert repr(md) == "EdgeMetadata(keys=['bridge', 'highway', 'lanes', 'maxspeed', 'name', 'ref', 'surface'])"


# --- forged states -----------------------------------------------------------------------
#
# The order of the values in each class's state (registration order); a change of
# the layout shows here first.
FIELDS = {
    "Polygon": ["vertices"],
    "SubgraphResult": ["graph", "new_to_original", "original_to_new"],
    "RegionAssignment": ["region_index", "regions", "region_node_counts", "unassigned_count",
                         "coordinate_fingerprint"],
    "BorderEdgeSummary": ["regions", "edge_count", "total_weight", "min_weight", "max_weight", "alternate_weight"],
    "BorderEdgeResult": ["total_border_edges", "connected_pairs", "unassigned_edges", "summaries"],
    "CoarseningResult": ["region_labels", "region_ids", "node_counts", "internal_edge_counts", "graph",
                         "coarse_to_region"],
    "ReducedGraph": ["node_region", "is_central", "reduced_to_original", "graph", "central_of",
                     "original_to_reduced", "pair_border_edges", "original_fingerprint"],
    "InterRegionLevel": ["k", "mean_seconds", "std_seconds", "disconnected_frac", "run_values"],
    "EdgeGeometry": ["offsets", "points"],
    "SimplificationResult": ["new_to_original", "original_nodes", "original_edges", "simplified_nodes",
                             "simplified_edges", "degradation", "edge_geometry", "graph", "original_to_new"],
    "ElevationData": ["node_elevation", "coordinate_fingerprint"],
    "ClosureRiskData": ["edge_tiers", "graph_fingerprint"],
    "ClosureRiskConfig": ["moderate_elevation", "high_elevation", "severe_elevation", "class_ranks"],
    "EdgeMetadata": ["keys", "values", "rows", "edge_row", "graph_fingerprint"],
    "CapacityConfig": ["per_lane_capacity", "default_lanes", "fallback_capacity"],
    "OSMConfig": ["pbf_path", "speed_profile", "bidirectional"],
}


def forged(obj, **changes):
    """The state of obj with fields replaced; a callable value gets the old value."""
    name, revision, values = obj.__getstate__()
    values = list(values)
    assert len(values) == len(FIELDS[name]), name
    for field, value in changes.items():
        i = FIELDS[name].index(field)
        values[i] = value(values[i]) if callable(value) else value
    return name, (name, revision, tuple(values))


def geometry_of(offsets, points):
    g = nb.EdgeGeometry.__new__(nb.EdgeGeometry)
    g.__setstate__(("EdgeGeometry", 1, (np.array(offsets, dtype=np.uint32), np.array(points, dtype=np.float64))))
    return g


def summary_with(summary, a, b):
    pair = nb.RegionPair()
    pair.region_a, pair.region_b = a, b
    out = nb.BorderEdgeSummary.__new__(nb.BorderEdgeSummary)
    out.__setstate__(forged(summary, regions=pair)[1])
    return out


def swapped(pair):
    keys, values = pair
    return keys, values[::-1].copy()


def offsets_state(state, offsets):
    keys, _, edges = state
    return keys, np.array(offsets, dtype=np.uint64), edges


class Forge:
    """Valid objects whose states the table below damages."""

    def __init__(self, s, tmp):
        self.polygon = s.regions[0].boundary
        self.subgraph = nb.extract_subgraph(s.chain, region_spec(box(-0.5, -0.5, 1.5, 2.5)).boundary)
        self.a = s.assignment
        self.regions = len(s.assignment.regions)
        self.border = s.border
        self.r = s.reduced
        self.k = s.reduced.graph.node_count
        self.coarse = nb.coarsen_graph(s.graph, s.assignment, s.border)
        self.simplified = simplify(s.chain, s.chain_ch)
        self.geometry = self.simplified.edge_geometry
        self.risk = nb.classify_closure_risk(s.chain, elevations_with_nan(s.chain.node_count))
        self.md = latin1_roads(tmp)[1]
        self.level = inter(s.reduced).pairs[0].curve[0]
        self.osm_config = nb.OSMConfig()
        self.osm_config.speed_profile = {"residential": 30.0}


# (id, the (class name, state) of a Forge, the message it must give).
FORGED = [
    ("polygon-3-columns", lambda f: forged(f.polygon, vertices=np.zeros((3, 3))),
     r"'vertices' must be a \(k, 2\)"),
    ("polygon-float32", lambda f: forged(f.polygon, vertices=lambda v: v.astype(np.float32)),
     r"'vertices' must be"),
    ("polygon-list", lambda f: forged(f.polygon, vertices=[[0.0, 0.0]]),
     r"'vertices' must be"),
    ("subgraph-descending", lambda f: forged(f.subgraph, new_to_original=lambda v: v[::-1].copy()),
     "strictly ascending"),
    ("subgraph-not-inverse", lambda f: forged(f.subgraph, original_to_new=swapped),
     "inverse"),
    ("subgraph-duplicate-key", lambda f: forged(f.subgraph, original_to_new=lambda m: (np.array([1, 1, 2], np.uint32),
                                                                                np.array([0, 1, 2], np.uint32))),
     "holds key 1 twice"),
    ("subgraph-too-many-nodes", lambda f: forged(f.subgraph, new_to_original=lambda v: np.append(v, np.uint32(99))),
     "entries for a graph of"),
    ("subgraph-no-graph", lambda f: forged(f.subgraph, graph=None),
     "'graph' must be a Graph"),
    ("assignment-index-past-regions", lambda f: forged(f.a, region_index=lambda v: np.where(v == 0, f.regions, v)),
     r"has region index 8, outside -1 to 7"),
    ("assignment-index-minus-2", lambda f: forged(f.a, region_index=lambda v: np.where(v == -1, -2, v)),
     "has region index -2"),
    ("assignment-count", lambda f: forged(f.a, region_node_counts=lambda v: v + np.uint32(1)),
     "region 0 counts"),
    ("assignment-count-missing", lambda f: forged(f.a, region_node_counts=lambda v: v[:-1].copy()),
     "7 region counts for 8 regions"),
    ("assignment-unassigned", lambda f: forged(f.a, unassigned_count=lambda n: n + 1),
     "unassigned count"),
    ("assignment-index-dtype", lambda f: forged(f.a, region_index=lambda v: v.astype(np.int64)),
     "'region_index' must be a one-dimensional NumPy array of int32"),
    ("border-twice", lambda f: forged(f.border, summaries=lambda v: v + v[:1]),
     "have two summaries"),
    ("border-pair-order", lambda f: forged(f.border, summaries=lambda v: [summary_with(v[0], 2, 1)] + v[1:]),
     "expected 0 <= region_a < region_b"),
    ("border-negative-region", lambda f: forged(f.border, summaries=lambda v: [summary_with(v[0], -1, 1)] + v[1:]),
     "expected 0 <= region_a < region_b"),
    ("border-pairs", lambda f: forged(f.border, connected_pairs=lambda n: n + 1),
     "connected_pairs"),
    ("border-total", lambda f: forged(f.border, total_border_edges=lambda n: n - 1),
     "total_border_edges"),
    ("border-not-a-summary", lambda f: forged(f.border, summaries=[nb.RegionPair()]),
     "must hold BorderEdgeSummary"),
    ("coarsening-labels", lambda f: forged(f.coarse, region_labels=lambda v: v[:-1]),
     "region_labels has"),
    ("coarsening-graph-text", lambda f: forged(f.coarse, graph="graph"),
     "'graph' must be a Graph or None"),
    ("coarsening-no-graph", lambda f: forged(f.coarse, graph=None),
     "entries for 0 coarse nodes"),
    ("reduced-central", lambda f: forged(f.r, central_of=lambda m: (m[0], np.full_like(m[1], f.k))),
     r"of region \"r\d\d\" must be < node count \d+"),
    ("reduced-crossing-edge",
     lambda f: forged(f.r, pair_border_edges=lambda p: (p[0], p[1], np.where(p[2] == 0, f.k, p[2]).astype(np.uint32))),
     "crossing edge"),
    ("reduced-offsets-overshoot",
     lambda f: forged(f.r, pair_border_edges=lambda p: offsets_state(p, [0, 10 ** 9] + p[1][2:].tolist())),
     "decreasing offsets"),
    ("reduced-offsets-count", lambda f: forged(f.r, pair_border_edges=lambda p: offsets_state(p, p[1][1:])),
     "one offset per pair plus one"),
    ("reduced-pairs-dtype", lambda f: forged(f.r, pair_border_edges=lambda p: (p[0].astype(np.int64), p[1], p[2])),
     "pairs as a"),
    ("reduced-pair-twice", lambda f: forged(f.r, pair_border_edges=lambda p: (
        np.repeat(p[0][:1], 2, axis=0), np.array([0, 1, 2], np.uint64), p[2][:2].copy())),
     "twice"),
    ("reduced-regions", lambda f: forged(f.r, node_region=lambda v: v[:-1]),
     r"region ids for \d+ nodes"),
    ("reduced-central-flags", lambda f: forged(f.r, is_central=lambda v: v + [True]),
     "central flags"),
    ("reduced-not-inverse", lambda f: forged(f.r, original_to_reduced=swapped),
     "not the inverse"),
    ("reduced-central-twice", lambda f: forged(f.r, central_of=lambda m: (m[0][:1] * 2, m[1][:2].copy())),
     "twice"),
    ("reduced-no-graph", lambda f: forged(f.r, graph=None),
     "without graph must have empty maps"),
    ("reduced-graph-text", lambda f: forged(f.r, graph=b"NBRX"),
     "'graph' must be a Graph or None"),
    ("inter-region-level-list", lambda f: forged(f.level, run_values=lambda v: v.tolist()),
     "'run_values' must be a one-dimensional NumPy array of float64"),
    ("geometry-past-points", lambda f: forged(f.geometry, offsets=lambda v: np.append(v, v[-1] + np.uint32(1))),
     "last offset"),
    ("geometry-decreasing", lambda f: forged(f.geometry, offsets=lambda v: v[::-1].copy()),
     r"offsets\[0\] must be 0"),
    ("geometry-decreasing-inside",
     lambda f: forged(f.geometry, offsets=lambda v: np.concatenate([v[:1], v[2:3], v[1:2], v[3:]])),
     "must not decrease"),
    ("geometry-points-without-offsets", lambda f: forged(f.geometry, offsets=np.array([], np.uint32)),
     "points without offsets"),
    ("geometry-3-columns", lambda f: forged(f.geometry, points=lambda p: np.zeros((len(p), 3))),
     r"\(k, 2\)"),
    ("simplification-geometry", lambda f: forged(f.simplified, edge_geometry=geometry_of([0, 1], [[0.0, 0.0]])),
     "polylines for"),
    ("simplification-nodes", lambda f: forged(f.simplified, new_to_original=lambda v: v[:-1].copy()),
     "must fit the graph"),
    ("simplification-edges", lambda f: forged(f.simplified, simplified_edges=lambda n: n + 1),
     "must fit the graph"),
    ("simplification-not-inverse", lambda f: forged(f.simplified, original_to_new=swapped),
     "inverse"),
    ("simplification-no-graph", lambda f: forged(f.simplified, graph=None),
     "'graph' must be a Graph"),
    ("elevation-int", lambda f: forged(elevations_with_nan(3), node_elevation=np.zeros(3, np.int64)),
     "one-dimensional NumPy array of float64"),
    ("elevation-2d", lambda f: forged(elevations_with_nan(3), node_elevation=np.zeros((3, 1))),
     "one-dimensional NumPy array of float64"),
    # an integer out of the field's range says so, not "must be int, got int"
    ("elevation-fingerprint-negative", lambda f: forged(elevations_with_nan(3), coordinate_fingerprint=-1),
     r"field 'coordinate_fingerprint' must be an integer from 0 to 18446744073709551615, got -1$"),
    ("elevation-fingerprint-2-to-64", lambda f: forged(elevations_with_nan(3), coordinate_fingerprint=2**64),
     r"must be an integer from 0 to 18446744073709551615, got 18446744073709551616$"),
    ("elevation-fingerprint-float", lambda f: forged(elevations_with_nan(3), coordinate_fingerprint=1.0),
     r"field 'coordinate_fingerprint' must be int, got float$"),
    ("closure-tier-4", lambda f: forged(f.risk, edge_tiers=lambda v: np.where(v == v[0], 4, v).astype(np.uint8)),
     "has tier 4, expected 0 to 3"),
    ("closure-tier-dtype", lambda f: forged(f.risk, edge_tiers=lambda v: v.astype(np.int8)),
     "array of uint8"),
    ("closure-rank-256", lambda f: forged(nb.ClosureRiskConfig.defaults(), class_ranks=lambda v: [(b"x", 256)] + v[1:]),
     "'class_ranks' has a value outside 0 to 255"),
    ("closure-class-twice", lambda f: forged(nb.ClosureRiskConfig.defaults(), class_ranks=lambda v: v + v[:1]),
     "'class_ranks' holds a key twice"),
    ("closure-class-text", lambda f: forged(nb.ClosureRiskConfig.defaults(), class_ranks=[("motorway", 0)]),
     r"'class_ranks' must hold \(bytes, int\) pairs"),
    ("capacity-number-text", lambda f: forged(nb.CapacityConfig.hcm(), per_lane_capacity=[(b"x", "2")]),
     r"'per_lane_capacity' must hold \(bytes, float\) pairs"),
    ("speed-profile-int", lambda f: forged(f.osm_config, speed_profile=[(b"x", 2)]),
     r"OSMConfig pickle state: field 'speed_profile' must hold \(bytes, float\) pairs"),
    ("metadata-edge-row", lambda f: forged(f.md, edge_row=lambda v: np.append(v[:-1], np.uint32(len(v) + 100))),
     "names row"),
    ("metadata-row-value", lambda f: forged(f.md, rows=lambda v: np.full_like(v, 99)),
     "names value 99"),
    ("metadata-first-value", lambda f: forged(f.md, values=lambda v: [[b"x"] + v[0][1:]] + v[1:]),
     'must start with ""'),
    ("metadata-repeated-value", lambda f: forged(f.md, values=lambda v: [v[0] + v[0][-1:]] + v[1:]),
     "repeat a value"),
    ("metadata-keys-order", lambda f: forged(f.md, keys=lambda v: v[::-1]),
     "ascending and unique"),
    ("metadata-value-lists", lambda f: forged(f.md, values=lambda v: v[:-1]),
     "value lists for"),
    ("metadata-row-width", lambda f: forged(f.md, rows=lambda v: v[:-1].copy()),
     "no whole number of rows"),
    ("metadata-rows-without-keys", lambda f: forged(f.md, keys=[], values=[]),
     "rows without keys"),
    ("metadata-value-text", lambda f: forged(f.md, values=lambda v: [["", "x"]] + v[1:]),
     "list of bytes"),
    ("wrong-class", lambda f: ("ReducedGraph", ("SubgraphResult",) + f.r.__getstate__()[1:]),
     "it is the state of"),
    ("wrong-revision", lambda f: ("ReducedGraph", (f.r.__getstate__()[0], 99, f.r.__getstate__()[2])),
     "revision 99"),
    # The last value (the original graph's fingerprint) came later and may be absent: one before it may not.
    ("value-count", lambda f: ("ReducedGraph", f.r.__getstate__()[:2] + (f.r.__getstate__()[2][:-2],)),
     "6 values, expected 8"),
    ("not-a-tuple", lambda f: ("EdgeMetadata", list(f.md.__getstate__())),
     r"expected a tuple"),
]


CHILD = r"""
import pickle, sys
import _nubrix as nb
for case, (name, state) in pickle.loads(sys.stdin.buffer.read()):
    print("CASE", case, flush=True)
    obj = getattr(nb, name).__new__(getattr(nb, name))
    try:
        obj.__setstate__(state)
    except ValueError as e:
        print("ValueError", str(e).encode("unicode_escape").decode(), flush=True)
    except Exception as e:
        print(type(e).__name__, str(e).encode("unicode_escape").decode(), flush=True)
    else:
        print("loaded", flush=True)
print("END", flush=True)
"""


@pytest.fixture(scope="module")
def forged_outcomes(small, tmp_path_factory):
    """Loads every forged state in one child process: {case: (exception type, message)}."""
    forge = Forge(small, tmp_path_factory.mktemp("forged"))
    payload = pickle.dumps([(case, build(forge)) for case, build, _ in FORGED])
    run = subprocess.run([sys.executable, "-c", CHILD], input=payload, capture_output=True, timeout=300)
    outcomes, current = {}, None
    for line in run.stdout.decode().splitlines():
        if line.startswith("CASE "):
            current = line[5:]
        elif current is not None and line != "END":
            kind, _, message = line.partition(" ")
            outcomes[current] = (kind, message.encode().decode("unicode_escape"))
    return outcomes, run


@pytest.mark.parametrize("case, build, pattern", FORGED, ids=[c[0] for c in FORGED])
def test_forged_state_is_a_value_error(forged_outcomes, case, build, pattern):
    outcomes, run = forged_outcomes
    assert case in outcomes, f"no outcome: the child ended with code {run.returncode}\n{run.stderr.decode()[-2000:]}"
    kind, message = outcomes[case]
    assert kind == "ValueError", (kind, message)
    assert re.match(r"\w+ pickle state: ", message) and re.search(pattern, message), message


def test_forged_table_runs_to_the_end(forged_outcomes):
    outcomes, run = forged_outcomes
    assert run.returncode == 0 and run.stdout.decode().rstrip().endswith("END"), run.stderr.decode()[-2000:]
    assert sorted(outcomes) == sorted(c[0] for c in FORGED)
    assert len({c[0] for c in FORGED}) == len(FORGED)


def same_as_before(a, b, where="value"):
    """a and b are the same value, records also by the answers of their methods (PROBES)."""
    assert_same(a, b, where, PROBES)


def broadcast(dtype, shape):
    """A view of one zero that stands for all of `shape` (terabytes, were it copied)."""
    return np.broadcast_to(np.zeros(1, dtype), shape)


# (id, the (class name, state) of a Forge, the message it must give): arrays whose elements
# share their memory, one per reader of array fields in a state. Loaded in this process:
# pickle would copy each view into an array of its own.
SHARED_MEMORY = [
    ("polygon-vertices", lambda f: forged(f.polygon, vertices=broadcast(np.float64, (2 ** 38, 2))),
     "field 'vertices': an array of 549755813888 elements in 8 bytes"),
    ("reduced-pair-edges",
     lambda f: forged(f.r, pair_border_edges=lambda p: (p[0][:1].copy(), np.array([0, 2 ** 38], np.uint64),
                                                        broadcast(np.uint32, (2 ** 38, 2)))),
     "field 'pair_border_edges': an array of 549755813888 elements in 4 bytes"),
    ("assignment-index", lambda f: forged(f.a, region_index=broadcast(np.int32, (2 ** 40,))),
     "field 'region_index': an array of 1099511627776 elements in 4 bytes"),
]


@pytest.mark.parametrize("case, build, words", SHARED_MEMORY, ids=[c[0] for c in SHARED_MEMORY])
def test_arrays_whose_elements_share_memory_are_refused(small, tmp_path, case, build, words):
    name, state = build(Forge(small, tmp_path))
    with pytest.raises(ValueError, match=f"^{name} pickle state: ") as error:
        getattr(nb, name).__new__(getattr(nb, name)).__setstate__(state)
    assert words in str(error.value)
