"""Sample data installed with the package, so that examples run from a wheel as from a checkout.

``monaco()`` is the path of an OpenStreetMap extract of Monaco (2016-03-05, complete ways,
1.7 MB): about 7,600 road nodes once loaded, enough for every analysis of the library to run
in seconds. Its data is (c) OpenStreetMap contributors under the Open Database License 1.0:
maps and files made from it carry :data:`MONACO_ATTRIBUTION` (the ``README.md`` beside the
file says more).

    >>> import nubrix
    >>> graph = nubrix.load_osm_graph(nubrix.datasets.monaco(), nubrix.SpeedProfile.car())
"""
from __future__ import annotations

from pathlib import Path

__all__ = ["MONACO_ATTRIBUTION", "monaco"]

#: The attribution that the licence of the Monaco extract (ODbL 1.0) asks of maps made from it.
MONACO_ATTRIBUTION = "Map data \u00a9 OpenStreetMap contributors, ODbL"

_HERE = Path(__file__).resolve().parent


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
    path = _HERE / "monaco.osm.pbf"
    if not path.is_file():
        raise FileNotFoundError(f"nubrix.datasets.monaco: {path} is missing: reinstall nubrix (the wheel and the "
                                f"sdist carry it)")
    return path
