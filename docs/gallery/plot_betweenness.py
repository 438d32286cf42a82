"""
Betweenness on a road map
=========================

Which roads carry the most fastest routes? Edge betweenness counts, for every edge, the
shortest paths through it; here from a sample of 500 sources, drawn with a fixed seed.
"""
import matplotlib.pyplot as plt
import numpy as np
from matplotlib.collections import LineCollection

import nubrix as nb

MONACO = nb.datasets.monaco()  # the OpenStreetMap extract installed with nubrix
graph = nb.load_osm_graph(str(MONACO), nb.SpeedProfile.car())
coords = graph.node_coordinates()

result = nb.nodes.edge_betweenness(graph, nb.BetweennessConfig(sample_sources=500, seed=42))
print(result)

# %%
# Line width and colour grow with the edge's share of the largest score.
scores = np.asarray(result.edge_scores)
share = scores / scores.max()
sources, targets, _ = graph.to_coo()
order = np.argsort(share)  # the busiest roads drawn last, on top
segments = np.stack([coords[sources][:, ::-1], coords[targets][:, ::-1]], axis=1)[order]

fig, ax = plt.subplots(figsize=(8, 6))
lines = LineCollection(segments, cmap="magma_r", linewidths=0.3 + 4 * share[order])
lines.set_array(share[order])
ax.add_collection(lines)
fig.colorbar(lines, ax=ax, label="betweenness / largest betweenness")
ax.set_xlim(coords[:, 1].min(), coords[:, 1].max())
ax.set_ylim(coords[:, 0].min(), coords[:, 0].max())
ax.set_aspect(1 / np.cos(np.radians(43.73)))
ax.set_title("Monaco: edge betweenness (500 sampled sources)")
plt.show()
