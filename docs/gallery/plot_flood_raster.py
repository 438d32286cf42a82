"""
A flood raster over Monaco
==========================

Water up to 15 m above the sea on the floor of La Condamine's valley, as a depth raster made
from the SRTM elevation tile of the sample data (read with ``read_raster``, only the window
the road network covers). ``raster_exposure`` walks every road through
the raster's cells exactly; the roads under more than 30 cm of water close (bridges and
tunnels stay open), and the trip from the casino to Fontvieille is rated with them closed:
how much longer it gets, and which of its roads the flooded town can least afford to lose.
"""
import matplotlib.pyplot as plt
import numpy as np
from matplotlib.collections import LineCollection
from scipy import ndimage

import nubrix as nb

network = nb.Network.from_osm(nb.datasets.monaco())

# %%
# The ground: the SRTM heights that come with the package, only the window that the network
# covers (``bounds=network``). Voids (-32768) are the file's nodata.
dem = nb.read_raster(nb.datasets.monaco_elevation(), bounds=network)
print(dem)

# %%
# The flood: the land cells below the water level that join the valley floor at the port of
# La Condamine (sideways or corner to corner), each as deep as the level is above the ground.
level = 15.0
ground = dem.values[0]
a, _, c, _, e, f = dem.transform
low = (ground > 0) & (ground < level) & (ground != dem.nodata[0])
valley, _ = ndimage.label(low, structure=np.ones((3, 3)))
floor = valley[int((43.7350 - f) / e), int((7.4220 - c) / a)]
depth = np.where(valley == floor, level - ground, 0.0)
flood = nb.Raster(depth, dem.transform, dem.crs)
print(f"{int((depth > 0).sum())} cells under water, up to {depth.max():.0f} m deep")

# %%
# Every road's exposure: one row per edge, with the user's node ids and the OSM tags. A
# two-way road is walked once and its row copied to both directions.
exposure = nb.raster_exposure(network, flood, thresholds=[0.3])
wet = exposure[exposure["wet_m"] > 0]
print(f"{len(wet)} of {len(exposure)} edges in the water, {wet['over_0.3_m'].sum() / 2:.0f} m of road "
      f"under more than 30 cm (each two-way road counted once)")
print(wet[["u", "v", "name", "highway", "max", "mean", "wet_fraction", "over_0.3_m"]]
      .sort_values("max", ascending=False).head(8).to_string(index=False))

# %%
# Roads under more than 30 cm close; bridges and tunnels stay open (the raster gives the
# water under a bridge, or on the ground above a tunnel).
closed = nb.flood_closures(network, exposure, 0.3, exempt=True)
flooded = nb.close_edges(network, closed)
print(f"{len(closed)} directed edges closed; the flooded network keeps {flooded.graph.edge_count} edges")

# %%
# The trip from the casino to Fontvieille before and during the flood, and the route
# fragility of the detour: for each of its edges, how long the trip gets if that road fails
# too.
(casino, fontvieille), _ = network.nearest_nodes([43.7396, 43.7285], [7.4276, 7.4150], strongly_connected=True)
before = network.route(casino, fontvieille)
result = flooded.route_fragility(casino, fontvieille)  # the same OSM ids on the flooded network
print(f"casino to Fontvieille: {before.distance / 60:.1f} min, {result.primary_distance / 60:.1f} min during the "
      f"flood")
route = nb.to_geodataframe(result)
print(route[["u", "v", "name", "fragility_ratio"]].sort_values("fragility_ratio", ascending=False).head(5)
      .to_string(index=False))

# %%
left, bottom, right, top = flood.bounds
fig, ax = plt.subplots(figsize=(8, 6.5))
water = np.where(depth > 0, depth, np.nan)
shown = ax.imshow(water, extent=(left, right, bottom, top), cmap="Blues", vmin=0, vmax=level, alpha=0.6,
                  interpolation="nearest")
fig.colorbar(shown, ax=ax, shrink=0.7, label="water depth (m)")
coords = network.graph.node_coordinates()
sources, targets, _ = network.graph.to_coo()
segments = np.stack([coords[sources][:, ::-1], coords[targets][:, ::-1]], axis=1)
ax.add_collection(LineCollection(segments, colors="0.6", linewidths=0.4))
shut = np.isin(np.arange(len(sources)), closed.indices)  # the CSR edges of the closed (u, v, key)
ax.add_collection(LineCollection(segments[shut], colors="tab:red", linewidths=1.6, label="closed by the flood"))
ratio = np.nan_to_num(route["fragility_ratio"].to_numpy(), posinf=5.0)
lines = [np.asarray(g.coords) for g in route.geometry]
trip = LineCollection(lines, array=np.clip(ratio, 1, 3), cmap="plasma", linewidths=3.5)
ax.add_collection(trip)
fig.colorbar(trip, ax=ax, shrink=0.7, label="fragility ratio of the detour's roads (capped at 3)")
for name, node in (("casino", casino), ("Fontvieille", fontvieille)):
    lat, lon = coords[network.nodes(node)]
    ax.plot(lon, lat, "ko", ms=5)
    ax.annotate(name, (lon, lat), xytext=(5, 5), textcoords="offset points")
ax.set_xlim(7.405, 7.440)
ax.set_ylim(43.722, 43.748)
ax.set_aspect(1 / np.cos(np.radians(43.73)))
ax.legend(loc="lower right")
ax.set_title(f"Water up to {level:.0f} m in La Condamine's valley: the trip takes "
             f"{result.primary_distance / before.distance:.2f}x as long")
plt.show()
