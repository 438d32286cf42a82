"""
From osmnx to a map of places cut off
=====================================

The analyst's path for places: an osmnx road graph, a :class:`nubrix.Network`, location
fragility at one place and over tiles of the whole area, and the results as GeoDataFrames on
a static and an interactive map.

How easily is a place in Monaco cut off from its surroundings when roads near it fail?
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
# As in the route example: the car roads of the bundled extract read by osmnx (online:
# ``ox.graph_from_place("Monaco", network_type="drive")``), travel times in seconds, and the
# network on them with OSM ids, names and road shapes.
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
# One place
# ---------
# Around the casino, within 800 m: roads are removed one at a time, the most used first
# (greedy betweenness), and each time the share of the place's surroundings it still reaches
# is measured. The isolation risk sums what is lost along the way (0: never cut off).
place = network.location_fragility((43.7396, 7.4276), 800.0,
                                   strategy=nubrix.SelectionStrategy.GREEDY_BETWEENNESS)
print(place)

# %%
# The place as a row (a Point), the curve of what it reaches as edges go, and the removed
# edges as LineStrings, in the order they were removed.
summary = nubrix.to_geodataframe(place)
curve = nubrix.to_frame(place, part="curve")
removed = nubrix.to_geodataframe(place, part="removals")
curve[["k", "mean_isolation_risk", "mean_disconnected_frac"]].head(8)

# %%
# Tiles of the whole area
# -----------------------
# The same analysis at the centre of every 300 m tile over Monaco, as one GeoDataFrame of
# tile polygons with their risk.
# Bounds are (min_lat, min_lon, max_lat, max_lon); without them, the network's own box.
tiles = nubrix.to_geodataframe(network.tiled_fragility((43.724, 7.407, 43.752, 7.440), 300.0,
                                                       radius_meters=400.0, monte_carlo_runs=6))
print(f"{len(tiles)} tiles; most fragile: {tiles['isolation_risk'].max():.3f}")

# %%
# A static map: tiles shaded by their risk, the roads in grey, the edges removed around the
# casino numbered in removal order.
roads = nubrix.edge_geodataframe(network)
fig, ax = plt.subplots(figsize=(8, 7))
tiles.plot(ax=ax, column="isolation_risk", cmap="Reds", alpha=0.5, edgecolor="white", linewidth=0.4,
           legend=True, legend_kwds={"label": "isolation risk of the tile", "shrink": 0.7})
roads.plot(ax=ax, color="0.55", linewidth=0.5)
removed.plot(ax=ax, color="navy", linewidth=3)
summary.plot(ax=ax, color="white", edgecolor="black", markersize=70, zorder=5)
for row in removed.head(5).itertuples():
    point = row.geometry.interpolate(0.5, normalized=True)
    ax.annotate(str(row.order + 1), (point.x, point.y), color="navy", fontsize=9, xytext=(4, 4),
                textcoords="offset points")
west, south, east, north = tiles.total_bounds
ax.set_xlim(west, east)
ax.set_ylim(south, north)
ax.set_aspect(1 / 0.7224)
ax.set_title("Monaco: isolation risk by tile, and the casino's first removals")
ax.text(0.99, 0.01, nubrix.datasets.MONACO_ATTRIBUTION, transform=ax.transAxes, ha="right", fontsize=7)
plt.show()

# %%
# An interactive map of the tiles; click one for its row.
page = nubrix.explore(tiles, "isolation_risk", background=roads, title="Isolation risk by tile",
                      popup=["row", "col", "isolation_risk", "reachable_nodes"], weight=1.0,
                      attribution=nubrix.datasets.MONACO_ATTRIBUTION)
page
