"""Nubrix: fast routing and network fragility analysis on weighted graphs.

``import nubrix`` speaks the user's own node ids: `Network` (a graph with its ids, edge data
and shapes, and the analyses as its methods), its results, the readers, results as pandas
and GeoPandas frames, maps, hazard rasters, and scale-out on Dask. The classes, configs,
enums, readers and helpers of the native module ``_nubrix`` are here as the very same objects
(so ``isinstance`` checks, pickles and type stubs agree between the two).

The native functions that read node numbers (the numbers 0 .. n-1 a `Graph` gives its
nodes: ``route_fragility(ch, index, graph, source, target)``, ``build_ch``, ...) live in
`nubrix.nodes`, the node-number layer. Their top-level names still work until the next
release, with a DeprecationWarning naming the `Network` method to use.

The libraries the tools use (networkx, pandas, GeoPandas and shapely, SciPy, Dask) are
optional and imported only when a tool that needs them is called.
"""
from __future__ import annotations

import warnings
from typing import Any

import _nubrix
from _nubrix import *  # noqa: F401,F403  (the native API, re-exported as the same objects)

from . import nodes  # noqa: E402  (the node-number layer)

# The node-number functions leave the top level: reached through __getattr__ below, with a warning.
for _name in nodes.__all__:
    del globals()[_name]
del _name

#: The public names of the native module, sorted.
NATIVE_NAMES: tuple[str, ...] = tuple(name for name in dir(_nubrix) if not name.startswith("_"))

__all__ = [name for name in NATIVE_NAMES if name not in nodes.__all__] + ["nodes"]


def __getattr__(name: str) -> Any:
    """The node-number functions under their former top-level names, for one more release."""
    if name in nodes.__all__:
        warnings.warn(nodes.deprecation_message(name), DeprecationWarning, stacklevel=2)
        return getattr(nodes, name)
    raise AttributeError(f"module 'nubrix' has no attribute {name!r}")


try:
    from importlib.metadata import PackageNotFoundError, version as _version
    try:
        #: The installed version of the package (from its metadata).
        __version__: str = _version("nubrix")
    except PackageNotFoundError:  # a source checkout on the path, not installed
        __version__ = "0+unknown"
finally:
    del PackageNotFoundError, _version

from ._ids import EdgeNotFoundError, NodeIdTypeError, NodeNotFoundError  # noqa: E402
from .network import Network  # noqa: E402
from .results import (  # noqa: E402
    AlternativeRoute, Betweenness, Bridges, EdgeList, EdgeRatings, LocationFragility, NetworkMismatchError,
    NetworkResult, Level, ProgressiveFragility, Route, RouteEdge, RouteFragility, ScenarioFragility, Tile, TiledFragility,
)

__all__ += ["Network", "NodeIdTypeError", "NodeNotFoundError", "EdgeNotFoundError", "NetworkMismatchError",
            "NetworkResult", "Route", "RouteEdge", "RouteFragility", "AlternativeRoute", "EdgeRatings", "Betweenness",
            "Bridges", "LocationFragility", "Level", "Tile", "TiledFragility", "ProgressiveFragility", "ScenarioFragility",
            "EdgeList"]

from .explore import explore  # noqa: E402

__all__ += ["explore"]

from . import datasets  # noqa: E402  (the bundled sample data)

__all__ += ["datasets"]

from .frames import edge_frame, edge_geodataframe, node_frame, node_geodataframe, to_frame, to_geodataframe  # noqa: E402

__all__ += ["to_frame", "to_geodataframe", "edge_frame", "edge_geodataframe", "node_frame", "node_geodataframe"]

from .raster import (  # noqa: E402
    Raster, close_edges, closure_probabilities, expected_annual_loss, flood_closures, raster_exposure, read_raster,
    trip_delays,
)

__all__ += ["Raster", "read_raster", "raster_exposure", "flood_closures", "close_edges", "closure_probabilities",
            "expected_annual_loss", "trip_delays"]
