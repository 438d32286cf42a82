"""
Origin-destination pairs by trip length
=======================================

``stratified_sample`` draws origin-destination pairs spread over trip lengths: a pilot of
random pairs cuts the trip times into strata of equal frequency, and each stratum gets its
quota, the long ones more. Fragility measured on such pairs covers short and long trips alike.
"""
import matplotlib.pyplot as plt
import numpy as np

import nubrix as nb

graph = nb.load_osm_graph(nb.datasets.monaco(), nb.SpeedProfile.car())  # installed with nubrix
ch = nb.nodes.build_ch(graph)
pairs = nb.nodes.stratified_sample(graph, ch, nb.SamplingConfig(total_samples=300, seed=7))
query = nb.CHQuery(ch)
minutes = np.array([query.distance(s, t) for s, t in pairs]) / 60.0
print(f"{len(pairs)} pairs, trips of {minutes.min():.1f} to {minutes.max():.1f} min")

# %%
# Each pair as a straight line from origin to destination, coloured by its trip time, and
# the spread of trip times.
coords = graph.node_coordinates()
fig, (ax, hist) = plt.subplots(1, 2, figsize=(11, 5), gridspec_kw={"width_ratios": [3, 2]})
cmap = plt.get_cmap("viridis")
for (s, t), m in zip(pairs, minutes):
    ax.plot([coords[s, 1], coords[t, 1]], [coords[s, 0], coords[t, 0]], color=cmap(m / minutes.max()),
            linewidth=0.6, alpha=0.7)
ax.set_aspect(1 / np.cos(np.radians(43.73)))
ax.set_title("300 stratified pairs (origin to destination)")
hist.hist(minutes, bins=20, color="teal")
hist.set_xlabel("trip time (min)")
hist.set_ylabel("pairs")
plt.show()
