"""
networkx code on Nubrix
=======================

The same networkx calls, run by networkx and by the ``nubrix`` backend: the road graph of
the extract as a networkx ``DiGraph`` of travel times, its edge betweenness from 100
sampled sources and a route across it. With ``nx.config.backend_priority = ["nubrix"]``
networkx hands the calls to Nubrix; the answers are networkx's own, in a fraction of the
time.
"""
import time

import matplotlib.pyplot as plt
import networkx as nx
import numpy as np
from matplotlib.collections import LineCollection

import nubrix as nb

graph = nb.load_osm_graph(str(nb.datasets.monaco()), nb.SpeedProfile.car())
coords = graph.node_coordinates()
sources, targets, seconds = graph.to_coo()
G = nx.DiGraph()
G.add_nodes_from(range(graph.node_count))
G.add_weighted_edges_from(zip(sources.tolist(), targets.tolist(), seconds.tolist()))
print(G)

# %%
# One call, two runs: networkx alone, then on the backend (its first call converts the
# graph and keeps the conversion with it for the calls after it, checking the weights at
# each call).


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def busiest_edges():
    return nx.edge_betweenness_centrality(G, k=100, weight="weight", seed=42)


theirs, t_networkx = timed(busiest_edges)
nx.config.backend_priority = ["nubrix"]
ours, t_nubrix = timed(busiest_edges)
print(f"edge betweenness: networkx {t_networkx:.2f} s, nubrix {t_nubrix:.3f} s")
print("same edges, same order:", list(ours) == list(theirs))
print("largest difference:", max(abs(ours[e] - theirs[e]) for e in theirs))

# A route between the west and east ends of the roads that all reach one another.
core = np.array(sorted(max(nx.strongly_connected_components(G), key=len)))
a, b = int(core[np.argmin(coords[core, 1])]), int(core[np.argmax(coords[core, 1])])
route = nx.shortest_path(G, a, b, weight="weight")
nx.config.backend_priority = []
assert route == nx.shortest_path(G, a, b, weight="weight")  # networkx's own route
print(f"route {a} -> {b}: {len(route)} nodes, {nx.path_weight(G, route, 'weight'):.0f} s")

# %%
# The map: line width and colour grow with an edge's share of the largest betweenness, the
# route on top.
scores = np.array([ours[(u, v)] for u, v in zip(sources.tolist(), targets.tolist())])
share = scores / scores.max()
order = np.argsort(share)
segments = np.stack([coords[sources][:, ::-1], coords[targets][:, ::-1]], axis=1)[order]

fig, ax = plt.subplots(figsize=(8, 6))
lines = LineCollection(segments, cmap="viridis_r", linewidths=0.3 + 3 * share[order])
lines.set_array(share[order])
ax.add_collection(lines)
ax.plot(coords[route, 1], coords[route, 0], color="crimson", linewidth=2.5, label="shortest_path (nubrix)")
fig.colorbar(lines, ax=ax, label="edge betweenness / largest")
ax.set_xlim(coords[:, 1].min(), coords[:, 1].max())
ax.set_ylim(coords[:, 0].min(), coords[:, 0].max())
ax.set_aspect(1 / np.cos(np.radians(43.73)))
ax.legend(loc="lower right")
ax.set_title(f"networkx on Nubrix: {t_networkx / t_nubrix:.0f}x faster, the same answers")
plt.show()
