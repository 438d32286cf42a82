"""
Fastest route and alternatives
==============================

A contraction hierarchy answers a route query in microseconds; ``find_alternative_routes``
adds via-node alternatives within a stretch bound (at most 1.4 times as long here) and a
sharing bound (at most 80 % of their edges in common with the fastest route).
"""
import matplotlib.pyplot as plt
import numpy as np

import nubrix as nb

network = nb.Network.from_osm(nb.datasets.monaco())  # the extract installed with nubrix, seconds
(source, target), _ = network.nearest_nodes([43.7396, 43.7285], [7.4276, 7.4150], strongly_connected=True)

fastest = network.route(source, target)  # OSM ids in; the hierarchy is built once and kept
alternatives = network.alternative_routes(source, target, max_alternatives=3, max_stretch=1.4, max_sharing=0.8)
print(f"fastest: {fastest.distance / 60:.1f} min; alternatives: "
      + ", ".join(f"{r.distance / 60:.1f} min (stretch {r.stretch:.2f})" for r in alternatives))

# %%
# The routes as one GeoDataFrame (a LineString per route), drawn over the network.
routes = nb.to_geodataframe(alternatives)
roads = nb.edge_geodataframe(network)
fig, ax = plt.subplots(figsize=(8, 6))
roads.plot(ax=ax, color="0.8", linewidth=0.4)
colours = plt.get_cmap("tab10")
for i, row in routes.iterrows():
    ax.plot(*row.geometry.xy, color=colours(i + 1), linewidth=3, alpha=0.8,
            label=f"alternative {i + 1}: {row['distance_s'] / 60:.1f} min")
line = nb.to_geodataframe(fastest).geometry.iloc[0]  # the route, OSM ids along it, as a LineString
ax.plot(*line.xy, color="black", linewidth=2, label=f"fastest: {fastest.distance / 60:.1f} min")
ax.legend(loc="lower right", fontsize=8)
west, south, east, north = routes.total_bounds if len(routes) else roads.total_bounds
ax.set_xlim(west - 0.004, east + 0.004)
ax.set_ylim(south - 0.003, north + 0.003)
ax.set_aspect(1 / np.cos(np.radians(43.73)))
ax.set_title("Monaco: the casino to Fontvieille")
plt.show()
