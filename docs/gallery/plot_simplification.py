"""
Simplifying a road network
==========================

``simplify_graph`` contracts chains of degree-2 nodes into single edges (keeping each road's
shape as edge geometry), keeps bridges, and estimates how much the distances it preserves
change. The analyses then run on far fewer nodes.
"""
import matplotlib.pyplot as plt
import numpy as np
from matplotlib.collections import LineCollection

import nubrix as nb

graph = nb.load_osm_graph(nb.datasets.monaco(), nb.SpeedProfile.car())  # installed with nubrix
ch = nb.nodes.build_ch(graph)
result = nb.nodes.simplify_graph(graph, ch, nb.ShortcutIndex(ch))
print(result)
print(result.degradation)

# %%
# The network's nodes before and after, over the same roads.
fig, axes = plt.subplots(1, 2, figsize=(11, 5), sharex=True, sharey=True)
for ax, g, title in ((axes[0], graph, "before"), (axes[1], result.graph, "after")):
    coords = g.node_coordinates()
    sources, targets, _ = g.to_coo()
    ax.add_collection(LineCollection(np.stack([coords[sources][:, ::-1], coords[targets][:, ::-1]], axis=1),
                                     colors="0.6", linewidths=0.4))
    ax.scatter(coords[:, 1], coords[:, 0], s=1.5, color="crimson")
    ax.set_title(f"{title}: {g.node_count} nodes, {g.edge_count} edges")
    ax.set_aspect(1 / np.cos(np.radians(43.73)))
axes[0].autoscale()
plt.show()
