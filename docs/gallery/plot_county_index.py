"""
County fragility index choropleth
=================================

The county fragility index condenses the network inside a boundary into one number from its
algebraic connectivity, its bridges, how well its entry points reach one another and how
much sampled trips stretch. Here every cell of a grid over Monaco is a "county".
"""
import matplotlib.pyplot as plt
import numpy as np
from matplotlib.collections import LineCollection, PolyCollection

import nubrix as nb

MONACO = nb.datasets.monaco()  # the OpenStreetMap extract installed with nubrix
graph = nb.load_osm_graph(str(MONACO), nb.SpeedProfile.car())
coords = graph.node_coordinates()
ch = nb.nodes.build_ch(graph)
index = nb.ShortcutIndex(ch)

# %%
# A 4 x 6 grid of cells over the denser eastern part of the network.
lats = np.linspace(43.722, 43.752, 5)
lons = np.linspace(7.405, 7.445, 7)
cells, values = [], []
for i in range(len(lats) - 1):
    for j in range(len(lons) - 1):
        corners = [(lats[i], lons[j]), (lats[i], lons[j + 1]), (lats[i + 1], lons[j + 1]), (lats[i + 1], lons[j])]
        boundary = nb.Polygon(vertices=[nb.Coord(lat=a, lon=b) for a, b in corners])
        config = nb.CountyFragilityConfig(boundary=boundary, betweenness_samples=50, od_sample_count=50)
        result = nb.nodes.county_fragility_index(graph, ch, index, config)
        cells.append([(b, a) for a, b in corners])
        values.append(result.composite_index if result.subgraph_nodes else np.nan)
print(f"{np.isfinite(values).sum()} cells with roads; index from {np.nanmin(values):.3f} to {np.nanmax(values):.3f}")

# %%
fig, ax = plt.subplots(figsize=(8, 6))
sources, targets, _ = graph.to_coo()
ax.add_collection(LineCollection(np.stack([coords[sources][:, ::-1], coords[targets][:, ::-1]], axis=1),
                                 colors="0.3", linewidths=0.4, zorder=2))
polys = PolyCollection(cells, cmap="OrRd", alpha=0.7, edgecolors="white", zorder=1)
polys.set_array(np.ma.masked_invalid(values))
ax.add_collection(polys)
fig.colorbar(polys, ax=ax, label="county fragility index (composite)")
ax.set_xlim(lons[0], lons[-1])
ax.set_ylim(lats[0], lats[-1])
ax.set_aspect(1 / np.cos(np.radians(43.73)))
ax.set_title("Monaco: county fragility index of grid cells")
plt.show()
