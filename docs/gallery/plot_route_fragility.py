"""
Route fragility map
===================

How much longer does a drive across Monaco get when one road of its route fails? Every edge
of the fastest route is blocked in turn and the trip measured again; the route is coloured
by the extra minutes its worst failure costs.
"""
import matplotlib.pyplot as plt
import numpy as np
from matplotlib.collections import LineCollection

import nubrix as nb

MONACO = nb.datasets.monaco()  # the OpenStreetMap extract installed with nubrix
graph, metadata = nb.load_osm_graph_with_metadata(str(MONACO))
coords = graph.node_coordinates()  # (lat, lon) per node
ch = nb.nodes.build_ch(graph)
index = nb.ShortcutIndex(ch)


def nearest(lat, lon):
    return int(np.argmin((coords[:, 0] - lat) ** 2 + ((coords[:, 1] - lon) * np.cos(np.radians(lat))) ** 2))


# %%
# From the casino to Fontvieille.
source, target = nearest(43.7396, 7.4276), nearest(43.7285, 7.4150)
result = nb.nodes.route_fragility(ch, index, graph, source, target)
print(result)
print(f"trip {result.primary_distance / 60:.1f} min over {len(result.primary_path)} nodes")

# %%
# Extra minutes per route edge (infinite where a failure cuts the destination off).
path = np.asarray(result.primary_path)
extra = np.array([e.replacement_distance - result.primary_distance for e in result.edge_fragilities]) / 60.0
sources, targets, _ = graph.to_coo()
network = np.stack([coords[sources][:, ::-1], coords[targets][:, ::-1]], axis=1)  # (lon, lat) segments
route = np.stack([coords[path[:-1]][:, ::-1], coords[path[1:]][:, ::-1]], axis=1)

fig, ax = plt.subplots(figsize=(8, 6))
ax.add_collection(LineCollection(network, colors="0.8", linewidths=0.5))
cut = ~np.isfinite(extra)
lines = LineCollection(route[~cut], cmap="YlOrRd", linewidths=3)
lines.set_array(extra[~cut])
ax.add_collection(lines)
if cut.any():
    ax.add_collection(LineCollection(route[cut], colors="purple", linewidths=3, label="failure cuts the trip off"))
    ax.legend(loc="lower right")
fig.colorbar(lines, ax=ax, label="extra minutes if this edge fails")
ax.set_xlim(coords[:, 1].min(), coords[:, 1].max())
ax.set_ylim(coords[:, 0].min(), coords[:, 0].max())
ax.set_aspect(1 / np.cos(np.radians(43.73)))
ax.set_title("Monaco: fastest route from the casino to Fontvieille")
ax.set_xlabel("longitude")
ax.set_ylabel("latitude")
plt.show()
