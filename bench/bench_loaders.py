"""Load time of the GTFS and OpenFlights loaders beside the Python peers.

Cases, both from ../shared/data:
  - the Nairobi GTFS feed: `load_gtfs_network` against `gtfs_kit.read_feed` plus
    the same stop graph built with pandas (consecutive stop pairs of each trip,
    mean observed travel time, capacity from frequencies and route types);
  - the OpenFlights tables: `load_openflights_network` against pandas
    `read_csv` of both files plus a networkx DiGraph of the routes joined to
    the airports (weights by the same haversine formula).
Each side is timed in this process as the best of several runs, from the paths
to its graph, then checked to give the same graph; the ratio is peer time / ours
(goal: at least 10).

    PYTHONPATH=build/dev python bench/bench_loaders.py [--runs 10] [--quick]
"""

import argparse
import sys

import networkx as nx
import numpy as np
import pandas as pd

import _nubrix as nb
from common import DATA, best_of

GOAL = 10.0


# --- GTFS ------------------------------------------------------------------------


def ours_gtfs(feed_dir):
    c = nb.GtfsConfig()
    c.dir = str(feed_dir)
    return nb.load_gtfs_network(c)


def ours_gtfs_edges(loaded):
    graph, capacities = loaded
    s, t, w = graph.to_coo()
    return {(int(u), int(v)): (float(x), cap) for u, v, x, cap in zip(s, t, w, capacities)}, graph.node_count


PERSONS = {"bus": 60.0, "tram": 180.0, "subway": 1000.0, "rail": 800.0, "ferry": 400.0, "lift": 40.0,
           "other": 60.0}
BASIC = {0: "tram", 5: "tram", 12: "tram", 1: "subway", 2: "rail", 3: "bus", 11: "bus", 4: "ferry", 6: "lift",
         7: "lift"}
EXTENDED = {1: "rail", 2: "bus", 7: "bus", 8: "bus", 4: "subway", 9: "tram", 10: "ferry", 12: "ferry", 13: "lift",
            14: "lift"}


def persons_of(route_type):
    t = int(route_type)
    cls = BASIC.get(t, "other") if t < 100 else EXTENDED.get(t // 100, "other")
    return PERSONS[cls]


def seconds(times):
    parts = times.str.strip().str.split(":", expand=True).astype("float64")
    return (parts[0] * 3600 + parts[1] * 60 + parts[2]).fillna(-1.0)


def peer_gtfs(feed_dir):
    """The stop graph as a pandas frame indexed by (u, v), and the stop count."""
    import gtfs_kit

    feed = gtfs_kit.read_feed(feed_dir, dist_units="km")
    stops = feed.stops
    stops = stops[stops["location_type"].fillna(0).eq(0) & stops["stop_id"].notna()]
    stops = stops.drop_duplicates("stop_id")
    node = pd.Series(np.arange(len(stops)), index=stops["stop_id"].to_numpy())

    st = feed.stop_times[["trip_id", "stop_id", "stop_sequence", "arrival_time", "departure_time"]]
    st = st[st["stop_id"].isin(node.index) & st["trip_id"].notna()].copy()
    st["node"] = st["stop_id"].map(node).astype("int64")
    st["arr"] = seconds(st["arrival_time"])
    st["dep"] = seconds(st["departure_time"])
    st["seq"] = st["stop_sequence"].fillna(0).astype("int64")
    st = st.sort_values(["trip_id", "seq"], kind="stable")
    nxt = st.groupby("trip_id", sort=False)[["node", "arr"]].shift(-1)
    pairs = pd.DataFrame({"trip_id": st["trip_id"], "u": st["node"], "v": nxt["node"], "dep": st["dep"],
                          "arr": nxt["arr"]}).dropna(subset=["v"])
    pairs["v"] = pairs["v"].astype("int64")
    pairs = pairs[pairs["u"] != pairs["v"]]

    freq = feed.frequencies
    headway = freq[freq["headway_secs"] > 0].groupby("trip_id")["headway_secs"].mean()
    route_type = feed.routes.set_index("route_id")["route_type"]
    trip_route = feed.trips.set_index("trip_id")["route_id"]
    persons = trip_route.map(route_type).fillna(3).map(persons_of)
    vph = (3600.0 / pairs["trip_id"].map(headway)).fillna(1.0 / 18.0)
    pairs["cap"] = vph * pairs["trip_id"].map(persons).fillna(PERSONS["bus"])
    ok = (pairs["dep"] >= 0) & (pairs["arr"] >= 0) & (pairs["arr"] >= pairs["dep"])
    pairs["t"] = (pairs["arr"] - pairs["dep"]).where(ok, 0.0)
    pairs["n"] = ok.astype("int64")
    g = pairs.groupby(["u", "v"], sort=False).agg(cap=("cap", "sum"), t=("t", "sum"), n=("n", "sum"))
    g["weight"] = np.where(g["n"] > 0, g["t"] / g["n"].where(g["n"] > 0, 1), 120.0)
    return g, len(node)


def peer_gtfs_edges(result):
    g, n = result
    u = g.index.get_level_values(0).to_numpy()
    v = g.index.get_level_values(1).to_numpy()
    return {(int(a), int(b)): (float(w), float(c)) for a, b, w, c in zip(u, v, g["weight"], g["cap"])}, n


# --- OpenFlights -------------------------------------------------------------------


def ours_openflights(airports, routes):
    return nb.load_openflights_network(str(airports), str(routes))[0]


def ours_openflights_edges(graph):
    s, t, w = graph.to_coo()
    return {(int(a), int(b)): float(x) for a, b, x in zip(s, t, w)}, graph.node_count


def haversine_m(lat1, lon1, lat2, lon2):
    k = 0.017453292519943295
    la1, lo1, la2, lo2 = lat1 * k, lon1 * k, lat2 * k, lon2 * k
    h = np.sin((la2 - la1) / 2) ** 2 + np.cos(la1) * np.cos(la2) * np.sin((lo2 - lo1) / 2) ** 2
    return 12742000.0 * np.arctan2(np.sqrt(h), np.sqrt(1 - h))


def peer_openflights(airports, routes):
    a = pd.read_csv(airports, header=None, usecols=[0, 4, 6, 7], names=["id", "iata", "lat", "lon"],
                    na_values=["\\N", ""], keep_default_na=False, dtype={"id": str, "iata": str})
    a = a.dropna(subset=["id", "lat", "lon"]).drop_duplicates("id")
    a["node"] = np.arange(len(a))
    by_id = a.set_index("id")["node"]
    by_code = a.dropna(subset=["iata"]).drop_duplicates("iata").set_index("iata")["node"]
    r = pd.read_csv(routes, header=None, usecols=[2, 3, 4, 5, 6],
                    names=["src_code", "src_id", "dst_code", "dst_id", "codeshare"], na_values=["\\N", ""],
                    keep_default_na=False, dtype=str)
    r = r[r["codeshare"] != "Y"]
    u = r["src_id"].map(by_id).fillna(r["src_code"].map(by_code))
    v = r["dst_id"].map(by_id).fillna(r["dst_code"].map(by_code))
    keep = u.notna() & v.notna() & (u != v)
    u = u[keep].astype("int64").to_numpy()
    v = v[keep].astype("int64").to_numpy()
    lat = a["lat"].to_numpy()
    lon = a["lon"].to_numpy()
    w = haversine_m(lat[u], lon[u], lat[v], lon[v])
    g = nx.DiGraph()
    g.add_nodes_from(range(len(a)))
    g.add_weighted_edges_from(zip(u.tolist(), v.tolist(), w.tolist()))
    return g


def peer_openflights_edges(g):
    return {(a, b): d["weight"] for a, b, d in g.edges(data=True)}, g.number_of_nodes()


def check_same(name, ours, peer, tol=1e-9):
    (o, on), (p, pn) = ours, peer
    if on != pn or o.keys() != p.keys():
        sys.exit(f"{name}: graphs differ: {on} vs {pn} nodes, {len(o)} vs {len(p)} edges")
    for key, value in o.items():
        if not np.allclose(value, p[key], rtol=tol, atol=0.0):
            sys.exit(f"{name}: edge {key} differs: ours {value}, peer {p[key]}")


def report(case, peer_name, ours_s, peer_s, detail):
    ratio = peer_s / ours_s
    verdict = "met" if ratio >= GOAL else "NOT met"
    print(f"{case:<12} {detail:<26} ours {ours_s * 1e3:7.2f} ms  {peer_name} {peer_s * 1e3:8.2f} ms  "
          f"ratio {ratio:6.1f}  (goal >= {GOAL:.0f}: {verdict})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=10, help="timed runs per side, best kept (default 10)")
    parser.add_argument("--quick", action="store_true", help="3 runs per side")
    args = parser.parse_args()
    runs = 3 if args.quick else args.runs
    if not DATA.is_dir():
        sys.exit(f"sample data folder {DATA} is absent")

    feed = DATA / "gtfs" / "nairobi"
    ours_s, ours = best_of(runs, lambda: ours_gtfs(feed))
    peer_s, peer = best_of(runs, lambda: peer_gtfs(feed))
    ours, peer = ours_gtfs_edges(ours), peer_gtfs_edges(peer)
    check_same("gtfs", ours, peer)
    report("gtfs", "gtfs_kit+pandas", ours_s, peer_s, f"nairobi {ours[1]} stops {len(ours[0])} edges")

    airports, routes = DATA / "openflights" / "airports.dat", DATA / "openflights" / "routes.dat"
    ours_s, ours = best_of(runs, lambda: ours_openflights(airports, routes))
    peer_s, peer = best_of(runs, lambda: peer_openflights(airports, routes))
    ours, peer = ours_openflights_edges(ours), peer_openflights_edges(peer)
    check_same("openflights", ours, peer)
    report("openflights", "pandas+networkx", ours_s, peer_s, f"{ours[1]} airports {len(ours[0])} routes")


if __name__ == "__main__":
    main()
