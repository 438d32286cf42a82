"""
Closure risk from elevation
===========================

``classify_closure_risk`` puts every road edge into a winter closure tier from the elevation
of its ends and its road class: the higher and the more minor the road, the higher the tier.
Elevations come from SRTM tiles (``load_srtm_elevation``) or, as here, from an array of one
height per node. Monaco's hills are low, so this example makes up a terrain (rising 4 m per
100 m inland from the sea front) and lowers the thresholds to match: it shows the tiers, not
Monaco's winters.
"""
import matplotlib.pyplot as plt
import numpy as np

import nubrix as nb

graph, metadata = nb.load_osm_graph_with_metadata(nb.datasets.monaco())  # installed with nubrix
coords = graph.node_coordinates()
# Made up: metres inland from the south-east coast line, 4 m of height per 100 m.
inland = ((coords[:, 0] - 43.725) * 111320.0 * 0.8 - (coords[:, 1] - 7.42) * 80540.0 * 0.6).clip(0)
elevation = nb.elevation_from_array((0.04 * inland).tolist())
config = nb.ClosureRiskConfig.defaults()
config.moderate_elevation, config.high_elevation, config.severe_elevation = 20.0, 40.0, 60.0
risk = nb.nodes.classify_closure_risk(graph, elevation, metadata.get("highway"), config)
print(risk)

# %%
# Edges by tier.
network = nb.Network(graph, weight_name="travel_time", weight_unit="s")
roads = nb.to_geodataframe(risk, network)
colours = {"LOW": "#1a9850", "MODERATE": "#fee08b", "HIGH": "#f46d43", "SEVERE": "#a50026"}
fig, ax = plt.subplots(figsize=(8, 6))
for tier, colour in colours.items():
    part = roads[roads["closure_risk"] == tier]
    part.plot(ax=ax, color=colour, linewidth=1.2, label=f"{tier.lower()} ({len(part)})")
ax.legend(loc="lower right")
ax.set_aspect(1 / np.cos(np.radians(43.73)))
ax.set_title("Closure risk tiers on a made-up terrain")
plt.show()
