"""Nubrix: fast routing and network fragility analysis on weighted graphs.

``import nubrix`` gives every public name of the native module ``_nubrix`` as the very
same object (so ``isinstance`` checks, pickles and type stubs agree between the two), and
adds the Python-side tools on top of it: networks in the user's own node ids, results as
pandas and GeoPandas frames, and scale-out on Dask. The libraries those tools use
(networkx, pandas, GeoPandas and shapely, SciPy, Dask) are optional and imported only when
a tool that needs them is called.
"""
from __future__ import annotations

import _nubrix
from _nubrix import *  # noqa: F401,F403  (the native API, re-exported as the same objects)

#: The public names of the native module, sorted.
NATIVE_NAMES: tuple[str, ...] = tuple(name for name in dir(_nubrix) if not name.startswith("_"))

__all__ = list(NATIVE_NAMES)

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
