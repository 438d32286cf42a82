"""
A hazard scenario
=================

A flood closes every road around Port Hercule. ``edges_in_polygon`` finds the roads inside
the hazard's footprint, ``scenario_fragility`` compares the county index of the surrounding
area with and without them, and a blocked query shows what the closure does to one trip.
"""
import matplotlib.pyplot as plt
import numpy as np
from matplotlib.collections import LineCollection
from matplotlib.patches import Polygon as Patch

import nubrix as nb

MONACO = nb.datasets.monaco()  # the OpenStreetMap extract installed with nubrix
graph = nb.load_osm_graph(str(MONACO), nb.SpeedProfile.car())
coords = graph.node_coordinates()
ch = nb.nodes.build_ch(graph)
index = nb.ShortcutIndex(ch)

# %%
# The flood's footprint, and the area whose index it changes.
flood = [(43.7325, 7.4195), (43.7325, 7.4265), (43.7375, 7.4265), (43.7375, 7.4195)]
area = [(43.725, 7.410), (43.725, 7.435), (43.745, 7.435), (43.745, 7.410)]
footprint = nb.Polygon(vertices=[nb.Coord(lat=a, lon=b) for a, b in flood])
closed = nb.nodes.edges_in_polygon(graph, footprint)
config = nb.ScenarioConfig(
    baseline=nb.CountyFragilityConfig(boundary=nb.Polygon(vertices=[nb.Coord(lat=a, lon=b) for a, b in area])),
    hazard_footprint=footprint)
scenario = nb.nodes.scenario_fragility(graph, ch, index, config)
print(scenario)
print(f"{len(closed)} directed edges closed; index {scenario.baseline.composite_index:.3f} -> "
      f"{scenario.scenario.composite_index:.3f} ({scenario.relative_change:+.1%})")

# %%
# One trip across the flooded area, with and without the closure.
def nearest(lat, lon):
    return int(np.argmin((coords[:, 0] - lat) ** 2 + ((coords[:, 1] - lon) * np.cos(np.radians(lat))) ** 2))


source, target = nearest(43.7396, 7.4276), nearest(43.7285, 7.4150)
before = nb.CHQuery(ch).distance(source, target)
after = nb.BlockedCHQuery(ch, index, graph).distance_blocking(source, target, closed)
print(f"casino to Fontvieille: {before / 60:.1f} min, {after / 60:.1f} min with the flood")

# %%
fig, ax = plt.subplots(figsize=(8, 6))
sources, targets, _ = graph.to_coo()
segments = np.stack([coords[sources][:, ::-1], coords[targets][:, ::-1]], axis=1)
ax.add_collection(LineCollection(segments, colors="0.6", linewidths=0.5))
closed_set = set(closed)
mask = np.array([(int(u), int(v)) in closed_set for u, v in zip(sources, targets)])
ax.add_collection(LineCollection(segments[mask], colors="tab:red", linewidths=2, label="closed by the flood"))
ax.add_patch(Patch([(b, a) for a, b in flood], closed=True, facecolor="tab:blue", alpha=0.25, label="flood"))
ax.add_patch(Patch([(b, a) for a, b in area], closed=True, fill=False, linestyle="--", label="area rated"))
ax.set_xlim(7.405, 7.440)
ax.set_ylim(43.722, 43.748)
ax.set_aspect(1 / np.cos(np.radians(43.73)))
ax.legend(loc="lower right")
ax.set_title(f"Flood at Port Hercule: county index {scenario.relative_change:+.1%}")
plt.show()
