"""
Regions, their borders and fragility between them
=================================================

``assign_nodes_to_regions`` puts every node into the first region whose boundary holds it;
``summarize_border_edges`` finds the edges that cross between regions. A reduced graph keeps
one central node per region and the border nodes, and ``inter_region_fragility`` closes the
crossings between two neighbouring regions one by one to see how the trip between their
centres grows.
"""
import matplotlib.pyplot as plt
import numpy as np

import nubrix as nb

network = nb.Network.from_osm(nb.datasets.monaco())  # the extract installed with nubrix, seconds
graph = network.graph
ch, _ = network.hierarchy()

# %%
# Four regions: Monaco cut into quarters at its middle.
coords = graph.node_coordinates()
(lat0, lon0), (lat1, lon1) = coords.min(axis=0), coords.max(axis=0)
mid_lat, mid_lon = (lat0 + lat1) / 2, (lon0 + lon1) / 2
regions = []
for name, (south, north), (west, east) in (("south-west", (lat0, mid_lat), (lon0, mid_lon)),
                                           ("south-east", (lat0, mid_lat), (mid_lon, lon1)),
                                           ("north-west", (mid_lat, lat1), (lon0, mid_lon)),
                                           ("north-east", (mid_lat, lat1), (mid_lon, lon1))):
    ring = nb.Polygon(vertices=[nb.Coord(south - 1e-4, west - 1e-4), nb.Coord(south - 1e-4, east + 1e-4),
                                nb.Coord(north + 1e-4, east + 1e-4), nb.Coord(north + 1e-4, west - 1e-4)])
    regions.append(nb.RegionSpec(region_id=name, label=name, boundary=ring))
assignment = nb.nodes.assign_nodes_to_regions(graph, regions)
border = nb.nodes.summarize_border_edges(graph, assignment)
print(list(assignment.region_node_counts), border)

# %%
# Nodes by region, and the edges that cross a border.
region_of = np.asarray(assignment.region_index)
sources, targets, _ = graph.to_coo()
crossing = region_of[sources] != region_of[targets]
fig, ax = plt.subplots(figsize=(8, 6))
ax.scatter(coords[:, 1], coords[:, 0], c=region_of, cmap="Set2", s=2)
for s, t in zip(sources[crossing], targets[crossing]):
    ax.plot([coords[s, 1], coords[t, 1]], [coords[s, 0], coords[t, 0]], color="crimson", linewidth=2)
ax.set_aspect(1 / np.cos(np.radians(43.73)))
ax.set_title(f"Four regions and their {int(crossing.sum())} crossing edges (red)")
plt.show()

# %%
# Fragility between neighbouring regions: for each pair, the mean growth of the trip between
# the centres as more of their crossings close (the area under that curve, 0: none).
reduced = nb.nodes.build_reduced_geography_graph(graph, ch, assignment, border, nb.ReducedGraphConfig())
result = nb.nodes.inter_region_fragility(reduced, nb.InterRegionFragilityConfig(monte_carlo_runs=20))
pairs = nb.to_frame(result, network)
pairs[["source_region", "target_region", "shared_border_edges", "auc_inflation", "auc_disconnection"]]

# %%
fig, ax = plt.subplots(figsize=(8, 4))
labels = [f"{a}\n{b}" for a, b in zip(pairs["source_region"], pairs["target_region"])]
ax.bar(labels, pairs["auc_inflation"], color="slateblue")
ax.set_ylabel("trip growth as crossings close (AUC)")
ax.set_title("Inter-region fragility")
plt.show()
