"""
From osmnx to a map of the busiest roads
========================================

The analyst's path for network measures: an osmnx road graph, a :class:`nubrix.Network`,
edge betweenness, and the result as GeoDataFrames of edges and of nodes on a static and an
interactive map.

Which roads of Monaco carry the most fastest routes?
"""
import subprocess
import tempfile
from pathlib import Path

import matplotlib.pyplot as plt
import osmnx as ox

import nubrix

# %%
# The osmnx graph and the network
# -------------------------------
# The car roads of the bundled extract read by osmnx (online:
# ``ox.graph_from_place("Monaco", network_type="drive")``), with travel times in seconds.
car_roads = ",".join(sorted(nubrix.SpeedProfile.car()))
with tempfile.TemporaryDirectory() as folder:
    xml = Path(folder) / "roads.osm"
    subprocess.run(["osmium", "tags-filter", str(nubrix.datasets.monaco()), f"w/highway={car_roads}",
                    "-o", str(xml), "--overwrite"], check=True)
    G = ox.graph_from_xml(xml)
G = ox.routing.add_edge_travel_times(ox.routing.add_edge_speeds(G, fallback=30.0))
network = nubrix.Network.from_networkx(G, weight="travel_time")
print(network)

# %%
# Betweenness
# -----------
# For every edge, the number of fastest routes through it, from every node to every other
# (exact: all sources).
result = network.betweenness()
print(result)

# %%
# The result as GeoDataFrames: one row per edge (with the road's OSM ids, name and class) and
# one per node (a Point).
edges = nubrix.to_geodataframe(result)
nodes = nubrix.to_geodataframe(result, part="nodes")
edges.nlargest(8, "betweenness")[["u", "v", "name", "highway", "betweenness"]]

# %%
# A static map: line width and colour grow with the edge's betweenness; the ten busiest
# junctions as dots.
edges["share"] = edges["betweenness"] / edges["betweenness"].max()
fig, ax = plt.subplots(figsize=(8, 7))
ordered = edges.sort_values("share")  # the busiest drawn last, on top
ordered.plot(ax=ax, column="share", cmap="magma_r", linewidth=0.4 + 4 * ordered["share"], legend=True,
             legend_kwds={"label": "betweenness / largest betweenness", "shrink": 0.7})
nodes.nlargest(10, "betweenness").plot(ax=ax, color="deepskyblue", edgecolor="black", markersize=40, zorder=5)
ax.set_aspect(1 / 0.7224)
ax.set_title("Monaco: edge betweenness of the car roads")
ax.text(0.99, 0.01, nubrix.datasets.MONACO_ATTRIBUTION, transform=ax.transAxes, ha="right", fontsize=7)
plt.show()

# %%
# An interactive map, coloured by betweenness; click a road for its row.
page = nubrix.explore(edges, "betweenness", title="Edge betweenness", weight=3.0,
                      popup=["name", "highway", "betweenness"], attribution=nubrix.datasets.MONACO_ATTRIBUTION)
page
