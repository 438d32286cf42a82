"""Sample data installed with the package, so that examples run from a wheel as from a checkout.

``monaco()`` is the path of an OpenStreetMap extract of Monaco (2016-03-05, complete ways,
1.7 MB): about 7,600 road nodes once loaded, enough for every analysis of the library to run
in seconds. Its data is (c) OpenStreetMap contributors under the Open Database License 1.0:
maps and files made from it carry :data:`MONACO_ATTRIBUTION` (the ``README.md`` beside the
file says more).

    >>> import nubrix
    >>> graph = nubrix.load_osm_graph(nubrix.datasets.monaco(), nubrix.SpeedProfile.car())

``monaco_elevation()`` is the path of the ground heights under the same extract: a GeoTIFF
cut from the SRTM 3-arc-second tile N43E007 (NASA, public domain), 96 by 192 cells of about
90 m, int16 metres above sea level in EPSG:4326, -32768 where the tile has a void. It is the
ground that flood examples raise water over (``nubrix.read_raster`` reads it).
"""
from __future__ import annotations

from pathlib import Path

__all__ = ["MONACO_ATTRIBUTION", "monaco", "monaco_elevation"]

#: The attribution that the licence of the Monaco extract (ODbL 1.0) asks of maps made from it.
MONACO_ATTRIBUTION = "Map data \u00a9 OpenStreetMap contributors, ODbL"

_HERE = Path(__file__).resolve().parent


def _installed(name: str, caller: str) -> Path:
    path = _HERE / name
    if not path.is_file():
        raise FileNotFoundError(f"nubrix.datasets.{caller}: {path} is missing: reinstall nubrix (the wheel and the "
                                f"sdist carry it)")
    return path


def monaco() -> Path:
    """The path of the bundled OpenStreetMap extract of Monaco (``monaco.osm.pbf``).

    Returns
    -------
    pathlib.Path
        An existing file; every loader of the library takes it (``load_osm_graph``,
        ``Network.from_osm``), and so does ``osmium``.

    Raises
    ------
    FileNotFoundError
        When the installation lacks the file (a package copied without its data).
    """
    return _installed("monaco.osm.pbf", "monaco")


def monaco_elevation() -> Path:
    """The path of the bundled ground heights of Monaco (``monaco_srtm.tif``, from SRTM).

    Returns
    -------
    pathlib.Path
        An existing GeoTIFF (one int16 band, metres, nodata -32768, EPSG:4326) covering the
        extract of :func:`monaco` with a margin; ``nubrix.read_raster`` reads it (with the
        ``raster`` extra installed).

    Raises
    ------
    FileNotFoundError
        When the installation lacks the file (a package copied without its data).
    """
    return _installed("monaco_srtm.tif", "monaco_elevation")
