"""
Progressive degradation curve
=============================

How fast does a district degrade as its roads fail one after another? Progressive fragility
removes edges of the area in random orders (Monte Carlo) and records, after each removal, how
much a fixed sample of trips stretches and how many are cut off.
"""
import matplotlib.pyplot as plt
import numpy as np

import nubrix as nb

MONACO = nb.datasets.monaco()  # the OpenStreetMap extract installed with nubrix
graph = nb.load_osm_graph(str(MONACO), nb.SpeedProfile.car())
ch = nb.nodes.build_ch(graph)
index = nb.ShortcutIndex(ch)

# %%
# Monte-Carlo: 30 random removal orders of up to 40 edges in Monte-Carlo's centre.
corners = [(43.735, 7.415), (43.735, 7.430), (43.745, 7.430), (43.745, 7.415)]
area = nb.CountyFragilityConfig(boundary=nb.Polygon(vertices=[nb.Coord(lat=a, lon=b) for a, b in corners]),
                                od_sample_count=100)
config = nb.ProgressiveFragilityConfig(base_config=area, selection_strategy=nb.SelectionStrategy.MONTE_CARLO,
                                       k_max=40, monte_carlo_runs=30)
result = nb.nodes.progressive_fragility(graph, ch, index, config)
print(result)

# %%
k = np.array([level.k for level in result.curve])
mean = np.array([level.mean_composite for level in result.curve])
p25 = np.array([level.p25 for level in result.curve])
p75 = np.array([level.p75 for level in result.curve])
cut = np.array([level.fraction_disconnected for level in result.curve])

fig, ax = plt.subplots(figsize=(8, 5))
ax.fill_between(k, p25, p75, color="tab:red", alpha=0.2, label="25th to 75th percentile of the runs")
ax.plot(k, mean, color="tab:red", label="mean degradation")
ax.plot(k, cut, color="tab:blue", linestyle="--", label="share of runs fully degraded")
ax.set_xlabel("edges removed")
ax.set_ylabel("degradation (0: intact, 1: every trip cut off)")
ax.set_title(f"Monte-Carlo district: {result.subgraph_edges} edges, area under the curve {result.auc_normalized:.3f}")
ax.legend(loc="upper left")
plt.show()
