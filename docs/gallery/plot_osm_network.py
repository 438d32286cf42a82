"""
An OpenStreetMap road network
=============================

``load_osm_graph_with_metadata`` reads an OpenStreetMap file into a graph whose weights are
travel times in seconds (from each way's class and speed limit) and keeps the tags of each
way (``name``, ``highway``, ``maxspeed``, ...) per edge.
"""
import matplotlib.pyplot as plt
import numpy as np

import nubrix as nb

graph, metadata = nb.load_osm_graph_with_metadata(nb.datasets.monaco())  # installed with nubrix
print(graph, metadata)

# %%
# The network by road class, the main roads drawn last.
network = nb.Network(graph, edge_data={"highway": np.array(metadata.get("highway"), dtype=object)},
                     weight_name="travel_time", weight_unit="s")
roads = nb.edge_geodataframe(network)
order = ["motorway", "trunk", "primary", "secondary", "tertiary", "unclassified", "residential", "service"]
counts = roads["highway"].value_counts()
fig, ax = plt.subplots(figsize=(8, 6))
colours = plt.get_cmap("viridis", len(order))
for rank, kind in reversed(list(enumerate(order))):
    part = roads[roads["highway"].str.startswith(kind)]
    if len(part):
        part.plot(ax=ax, color=colours(rank), linewidth=2.5 - 0.25 * rank, label=f"{kind} ({len(part)})")
others = roads[~roads["highway"].str.startswith(tuple(order))]
others.plot(ax=ax, color="0.75", linewidth=0.4, label=f"other ({len(others)})")
ax.legend(loc="lower right", fontsize=8)
ax.set_aspect(1 / np.cos(np.radians(43.73)))
ax.set_title(f"Monaco: {graph.node_count} nodes, {graph.edge_count} directed edges")
ax.text(0.01, 0.01, nb.datasets.MONACO_ATTRIBUTION, transform=ax.transAxes, fontsize=7)
plt.show()
