"""Lazy imports of the optional libraries, each with the extra that installs it."""
from __future__ import annotations

import importlib
from types import ModuleType

# Module -> the extra of the nubrix distribution that installs it.
EXTRAS = {
    "networkx": "networkx",
    "pandas": "pandas",
    "geopandas": "geo",
    "shapely": "geo",
    "pyproj": "geo",
    "scipy": "scipy",
    "dask": "dask",
    "distributed": "dask",
    "rasterio": "raster",
    "rioxarray": "raster",
    "xarray": "raster",
    "tqdm": "progress",
}


def require(module: str, feature: str) -> ModuleType:
    """Imports `module`, or raises ImportError naming the extra that installs it.

    `feature` is what the caller wanted to do, for the message ("Network.from_networkx").
    """
    try:
        return importlib.import_module(module)
    except ImportError as error:
        top = module.split(".", 1)[0]
        extra = EXTRAS.get(top, top)
        raise ImportError(
            f"{feature} needs {top}, which is not installed: "
            f"pip install 'nubrix[{extra}]' (or pip install {top})"
        ) from error
