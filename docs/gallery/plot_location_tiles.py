"""
Location fragility on tiles
===========================

How easily is each part of Monaco cut off from its surroundings? ``tiled_fragility_analysis``
runs ``location_fragility`` at the centre of every square tile of a grid over the network
and returns one isolation risk per tile (0: well connected, 1: cut off).
"""
import matplotlib.pyplot as plt
import numpy as np
from matplotlib.collections import LineCollection
from matplotlib.patches import Rectangle

import nubrix as nb

MONACO = nb.datasets.monaco()  # the OpenStreetMap extract installed with nubrix
graph = nb.load_osm_graph(str(MONACO), nb.SpeedProfile.car())
coords = graph.node_coordinates()
ch = nb.nodes.build_ch(graph)

# %%
# A grid of 400 m tiles over the network's box; around each centre, the network within 800 m.
(min_lat, min_lon), (max_lat, max_lon) = coords.min(axis=0), coords.max(axis=0)
location = nb.LocationFragilityConfig(radius_meters=800.0, sample_count=100, monte_carlo_runs=5)
config = nb.TileConfig(min_lat=min_lat, max_lat=max_lat, min_lon=min_lon, max_lon=max_lon,
                       tile_size_meters=400.0, location_config=location)
tiles = nb.nodes.tiled_fragility_analysis(graph, ch, config)
print(tiles)

# %%
# Tiles are laid out in rows from the south and columns from the west; a tile's square spans
# half a tile size around its centre (111,320 m per degree of latitude, longitude scaled by
# the cosine of the latitude).
half_lat = 200.0 / 111320.0
fig, ax = plt.subplots(figsize=(8, 6))
sources, targets, _ = graph.to_coo()
ax.add_collection(LineCollection(np.stack([coords[sources][:, ::-1], coords[targets][:, ::-1]], axis=1),
                                 colors="0.6", linewidths=0.4))
cmap = plt.get_cmap("RdYlGn_r")
for tile in tiles.tiles:
    half_lon = half_lat / np.cos(np.radians(tile.center.lat))
    risk = tile.fragility.isolation_risk
    ax.add_patch(Rectangle((tile.center.lon - half_lon, tile.center.lat - half_lat), 2 * half_lon, 2 * half_lat,
                           facecolor=cmap(risk), alpha=0.45, edgecolor="none"))
mappable = plt.cm.ScalarMappable(cmap=cmap, norm=plt.Normalize(0, 1))
fig.colorbar(mappable, ax=ax, label="isolation risk")
ax.set_xlim(min_lon, max_lon)
ax.set_ylim(min_lat, max_lat)
ax.set_aspect(1 / np.cos(np.radians(43.73)))
ax.set_title(f"Monaco: isolation risk of {tiles.rows} x {tiles.cols} tiles of 400 m")
plt.show()
