"""
From osmnx to a route fragility map
===================================

The analyst's path: a road graph from osmnx, a :class:`nubrix.Network` on it, the fragility
of a route between two places, and the result as a GeoDataFrame drawn on a static map and
on an interactive one.

Which roads of a drive across Monaco, from the casino to Fontvieille, cost the most extra
minutes when they fail?
"""
import subprocess
import tempfile
from pathlib import Path

import matplotlib.pyplot as plt
import osmnx as ox
from matplotlib.lines import Line2D

import nubrix

# %%
# The osmnx graph
# ---------------
# With a connection, osmnx downloads the drivable roads:
# ``ox.graph_from_place("Monaco", network_type="drive")``. Offline, as here, it reads the
# OpenStreetMap extract of Monaco installed with nubrix (``nubrix.datasets.monaco()``), once
# ``osmium`` has kept its car roads as OSM XML (osmnx reads XML, not PBF).
car_roads = ",".join(sorted(nubrix.SpeedProfile.car()))
with tempfile.TemporaryDirectory() as folder:
    xml = Path(folder) / "roads.osm"
    subprocess.run(["osmium", "tags-filter", str(nubrix.datasets.monaco()), f"w/highway={car_roads}",
                    "-o", str(xml), "--overwrite"], check=True)
    G = ox.graph_from_xml(xml)
G = ox.routing.add_edge_travel_times(ox.routing.add_edge_speeds(G, fallback=30.0))  # seconds
print(G)

# %%
# The network
# -----------
# :meth:`nubrix.Network.from_networkx` keeps the graph's OSM node ids, edge keys, osmnx's
# road attributes (names, classes, ...) and the curved shapes of the roads; the weights are
# the travel times in seconds.
network = nubrix.Network.from_networkx(G, weight="travel_time")
print(network, network.weight_unit)

# %%
# The route and its fragility
# ---------------------------
# The two places are snapped to their nearest junctions (OSM ids) among those that reach
# each other (the largest strongly connected part), and every edge of the fastest route
# between them is failed in turn. The network runs the analysis in its own ids, building the
# contraction hierarchy it needs once and keeping it.
(casino, fontvieille), metres = network.nearest_nodes([43.7396, 43.7275], [7.4276, 7.4165],
                                                      strongly_connected=True)
result = network.route_fragility(casino, fontvieille)
print(f"snapped {metres.round(1)} m; trip {result.primary_distance / 60:.1f} min over "
      f"{len(result.edge_fragilities)} edges")

# %%
# The result as a GeoDataFrame
# ----------------------------
# One row per route edge, in the user's ids (``u``, ``v`` are OSM ids), with the road's name
# and class, the trip time without the edge, the ratio to the trip time, and the columns to
# colour maps by: ``extra_minutes`` (finite) and ``cut_off`` (the edge's failure leaves no way
# to the destination; ``extra_minutes`` is then missing).
route = nubrix.to_geodataframe(result)  # the result knows its network
route[["u", "v", "name", "highway", "fragility_ratio", "extra_minutes", "cut_off"]].head(8)

# %%
# A static map
# ------------
# The roads around the route in grey, the route coloured by the extra minutes of each edge's
# failure, edges whose failure cuts the trip off in black.
roads = nubrix.edge_geodataframe(network)
west, south, east, north = route.total_bounds
fig, ax = plt.subplots(figsize=(8, 7))
roads.cx[west - 0.004:east + 0.004, south - 0.003:north + 0.003].plot(ax=ax, color="0.75", linewidth=0.6)
route.plot(ax=ax, column="extra_minutes", cmap="YlOrRd", linewidth=4, legend=True,
           legend_kwds={"label": "extra minutes if this edge fails", "shrink": 0.7},
           missing_kwds={"color": "black", "label": "cuts the trip off"})
ax.legend(handles=[Line2D([], [], color="black", linewidth=4, label="its failure cuts the trip off")],
          loc="upper left")
ax.set_xlim(west - 0.004, east + 0.004)
ax.set_ylim(south - 0.003, north + 0.003)
ax.set_aspect(1 / 0.7224)  # degrees of longitude are shorter at 43.7 degrees north
ax.set_title("Monaco: the casino to Fontvieille")
ax.text(0.99, 0.01, nubrix.datasets.MONACO_ATTRIBUTION, transform=ax.transAxes, ha="right", fontsize=7)
plt.show()

# %%
# An interactive map
# ------------------
# :func:`nubrix.explore` writes one self-contained page (Leaflet inside, no tiles, so it opens
# offline); a notebook shows it in place. Click an edge for its row.
nearby = roads.cx[west - 0.004:east + 0.004, south - 0.003:north + 0.003]
page = nubrix.explore(route, "extra_minutes", background=nearby, title="The casino to Fontvieille",
                      popup=["name", "highway", "fragility_ratio", "extra_minutes", "cut_off"],
                      attribution=nubrix.datasets.MONACO_ATTRIBUTION)
page
