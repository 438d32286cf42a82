"""Interactive maps of results: one self-contained HTML page, no network needed.

The page carries Leaflet (from Debian's ``libjs-leaflet``, read from
``/usr/share/javascript/leaflet`` or the folder named by ``NUBRIX_LEAFLET_DIR``) and the
features inline, so it opens from a file, an e-mail or an offline notebook. There is no tile
layer unless one is asked for (``tiles=``: tiles would need the network); an optional
background, such as the road network in grey, stands in for it.
"""
from __future__ import annotations

import datetime
import html
import json
import math
import numbers
import os
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

LEAFLET_DIRS = ("/usr/share/javascript/leaflet",)

#: Colours from low to high values of the coloured column (light yellow to dark red).
RAMP = ("#ffffb2", "#fed976", "#feb24c", "#fd8d3c", "#f03b20", "#bd0026")
#: Colour of features whose value is infinite (a failure that cuts the destination off), and
#: of rows a ``cut_off`` column marks.
INFINITE_COLOUR = "#6a00a8"
#: Colour of features without a value, and of the background.
NO_VALUE_COLOUR = "#999999"

#: Decimals kept of each coordinate (degrees): 1e-6 degrees is 0.11 m or less, below what a
#: map shows, and a position written with 6 decimals takes about half the text of one with 17.
COORDINATE_DECIMALS = 6

#: The tile layer ``tiles="OpenStreetMap"`` names, with the attribution its use requires.
OSM_TILES = ("https://tile.openstreetmap.org/{z}/{x}/{y}.png",
             "Map tiles &copy; OpenStreetMap contributors")

# GeometryCollections nest; deeper than this is no map's.
_MAX_GEOMETRY_DEPTH = 16

FeatureCollection = Mapping[str, Any]
PathArg = str | bytes | os.PathLike[str] | os.PathLike[bytes]


class MapPage(str):
    """The HTML text of a map page; in a notebook (or a gallery) it shows as the map itself,
    in a frame of its own, as GeoPandas' ``explore`` maps do."""

    def _repr_html_(self) -> str:
        return (f'<iframe srcdoc="{html.escape(self, quote=True)}" style="width: 100%; height: 480px; '
                f'border: 1px solid #ddd" sandbox="allow-scripts" title="map"></iframe>')


def leaflet_files() -> tuple[str, str]:
    """The text of leaflet.js and leaflet.css, or FileNotFoundError saying how to install them."""
    folders = [os.environ["NUBRIX_LEAFLET_DIR"]] if os.environ.get("NUBRIX_LEAFLET_DIR") else []
    folders += list(LEAFLET_DIRS)
    for folder in folders:
        js, css = Path(folder) / "leaflet.min.js", Path(folder) / "leaflet.css"
        if not js.is_file():
            js = Path(folder) / "leaflet.js"
        if js.is_file() and css.is_file():
            return js.read_text(encoding="utf-8"), css.read_text(encoding="utf-8")
    raise FileNotFoundError(
        "an interactive map needs Leaflet: apt-get install libjs-leaflet "
        "(or set NUBRIX_LEAFLET_DIR to a folder holding leaflet.js and leaflet.css)"
    )


def _number(value: Any) -> float | None:
    """A property as a number to colour by: ints and floats of Python and NumPy (np.int64,
    np.float32, ...); None for booleans, text and anything else."""
    if isinstance(value, (bool, np.bool_)):
        return None
    if isinstance(value, numbers.Real):
        try:
            return float(value)
        except (OverflowError, ValueError):
            return None
    return None


def _true(value: Any) -> bool:
    """Whether a property is a true boolean (Python's or NumPy's; a missing value is not)."""
    # NumPy's booleans by their class: NumPy 2 names it "bool", NumPy 1 "bool_".
    return value is True or (isinstance(value, np.bool_) and bool(value))


def _colour(value: float | None, low: float, high: float) -> str:
    if value is None or math.isnan(value):
        return NO_VALUE_COLOUR
    if math.isinf(value):
        return INFINITE_COLOUR
    if high <= low:
        return RAMP[-1]
    step = (value - low) / (high - low)
    return RAMP[min(len(RAMP) - 1, int(step * len(RAMP)))]


def _json_value(value: Any) -> Any:
    """A property as JSON for a popup: infinite numbers as text (JSON has none), NaN and
    missing values (None, pandas' NA and NaT) as null, NumPy scalars as their Python values,
    dates and times in ISO 8601, integers beyond 2**53 (which JavaScript would round) and
    anything else as text."""
    if value is None or isinstance(value, (str, bool)):
        return value
    kind = type(value).__name__
    if kind in ("NAType", "NaTType"):
        return None
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, numbers.Integral):
        number = int(value)
        return number if abs(number) <= 2**53 else str(number)
    if isinstance(value, numbers.Real):
        real = float(value)
        if math.isnan(real):
            return None
        return real if math.isfinite(real) else ("inf" if real > 0 else "-inf")
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    return str(value)


def _script_json(data: Any) -> str:
    # Inside <script>, "</" would end the element early: escape it (and the other
    # characters HTML or JavaScript treat specially) without changing the JSON.
    text = json.dumps(data, allow_nan=False, ensure_ascii=False, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026") \
        .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")


def _positions(coordinates: Any, depth: int) -> Any:
    """Nested coordinate lists `depth` levels above the positions, rounded to
    COORDINATE_DECIMALS; a position that is no pair of finite numbers is a ValueError."""
    if depth == 0:
        position = [float(c) for c in coordinates]
        if len(position) < 2 or not all(math.isfinite(c) for c in position):
            raise ValueError(f"explore: a geometry holds the position {list(coordinates)!r}, not finite "
                             f"[longitude, latitude]")
        return [round(c, COORDINATE_DECIMALS) for c in position[:2]]
    return [_positions(part, depth - 1) for part in coordinates]


_DEPTHS = {"Point": 0, "MultiPoint": 1, "LineString": 1, "Polygon": 2, "MultiLineString": 2, "MultiPolygon": 3}


def _geometry(geometry: Any) -> Any:
    """A GeoJSON geometry with compact coordinates (None stays None: a row without a place)."""
    if geometry is None:
        return None
    stack: list[tuple[Mapping[str, Any], list[Any] | None]] = [(geometry, None)]
    out: Any = None
    while stack:  # iterative: collections from outside may nest deeply
        item, parent = stack.pop()
        kind = item.get("type")
        if kind == "GeometryCollection":
            if len(stack) > _MAX_GEOMETRY_DEPTH:
                raise ValueError(f"explore: geometry collections nested more than {_MAX_GEOMETRY_DEPTH} deep")
            members: list[Any] = []
            made = {"type": kind, "geometries": members}
            stack.extend((g, members) for g in reversed(list(item.get("geometries") or [])))
        elif kind in _DEPTHS:
            made = {"type": kind, "coordinates": _positions(item["coordinates"], _DEPTHS[kind])}
        else:
            raise ValueError(f"explore: {kind!r} is no GeoJSON geometry type")
        if parent is None:
            out = made
        else:
            parent.append(made)
    return out


def _check_weight(weight: float) -> float:
    value = _number(weight)
    if value is None or not (math.isfinite(value) and value > 0):
        raise ValueError(f"explore: weight (the line width in pixels) must be a finite number > 0, got {weight!r}")
    return value


def _tile_layer(tiles: str | None, attribution: str | None) -> dict[str, str] | None:
    if tiles is None:
        return None
    if tiles == "OpenStreetMap":
        url, owed = OSM_TILES
        return {"url": url, "attribution": owed if attribution is None else html.escape(attribution)}
    if not isinstance(tiles, str) or not tiles.startswith(("https://", "http://")) \
            or not all(part in tiles for part in ("{z}", "{x}", "{y}")):
        raise ValueError(f"explore: tiles must be 'OpenStreetMap' or a URL template with {{z}}, {{x}} and {{y}} "
                         f"(https://.../{{z}}/{{x}}/{{y}}.png), got {tiles!r}")
    if not attribution:
        raise ValueError("explore: a tile layer needs the attribution its provider asks for: "
                         "tiles_attribution='...'")
    return {"url": tiles, "attribution": html.escape(attribution)}


def map_html(
    features: FeatureCollection,
    column: str | None = None,
    *,
    background: FeatureCollection | None = None,
    popup: Sequence[str] | None = None,
    title: str = "Nubrix map",
    labels: Mapping[str, str] | None = None,
    weight: float = 5.0,
    cut_off: str | None = None,
    attribution: str | None = None,
    tiles: str | None = None,
    tiles_attribution: str | None = None,
) -> MapPage:
    """A self-contained HTML page that maps a GeoJSON FeatureCollection with Leaflet.

    Parameters
    ----------
    features:
        A FeatureCollection ([lon, lat] positions, EPSG:4326) of LineStrings, Polygons or
        Points; each feature's ``properties`` are shown in its popup.
    column:
        The property that colours the features, from light yellow (lowest finite value) to
        dark red (highest); infinite values are purple, missing ones grey. Numbers of Python
        and NumPy alike. None: one colour.
    background:
        Features drawn first in thin grey lines, without popups (the road network); only
        their geometry is read.
    popup:
        The properties a popup shows, in order (default: all of them).
    title:
        The page's title, also shown over the map.
    labels:
        Popup labels for property names (default: the names).
    weight:
        Line width of the features, in pixels (a finite number > 0).
    cut_off:
        A boolean property whose true rows are drawn purple, as cut off, whatever their
        value of `column` (``"cut_off"`` of nubrix's fragility frames).
    attribution:
        Text shown in the map's corner, such as the data's licence ("Map data (c)
        OpenStreetMap contributors, ODbL"). None: none.
    tiles:
        A tile layer under the features: ``"OpenStreetMap"``, or a URL template
        (``https://.../{z}/{x}/{y}.png``). None (the default): no tiles, so the page needs no
        network.
    tiles_attribution:
        The attribution the tile provider requires; needed with a URL template (the
        OpenStreetMap layer has its own).

    Returns
    -------
    MapPage
        The page (a str; a notebook shows it as the map). Raises FileNotFoundError when
        Leaflet is not installed, ValueError for a bad weight, tile layer or geometry.
    """
    leaflet_js, leaflet_css = leaflet_files()
    line_width = _check_weight(weight)
    tile_layer = _tile_layer(tiles, tiles_attribution)
    items = list(features.get("features", []))
    properties = [dict(f.get("properties") or {}) for f in items]
    values = [_number(p.get(column)) for p in properties] if column else []
    apart = [_true(p.get(cut_off)) for p in properties] if column and cut_off else [False] * len(items)
    finite = [v for v, out in zip(values, apart) if v is not None and math.isfinite(v) and not out]
    low, high = (min(finite), max(finite)) if finite else (0.0, 0.0)
    keys: list[str] = list(popup) if popup is not None else list(dict.fromkeys(k for p in properties for k in p))
    palette: list[str] = []
    shown: list[dict[str, Any]] = []
    for i, (feature, props) in enumerate(zip(items, properties)):
        if not column:
            colour = RAMP[-1]
        else:
            colour = INFINITE_COLOUR if apart[i] else _colour(values[i], low, high)
        if colour not in palette:
            palette.append(colour)
        # The popup's values in the order of `keys` (the labels are written once, in the data);
        # a property the feature lacks is left out of its popup.
        row = [_json_value(props[k]) if k in props else None for k in keys]
        present = [k in props for k in keys]
        shown.append({"type": "Feature", "geometry": _geometry(feature.get("geometry")),
                      "properties": {"c": palette.index(colour), "v": row,
                                     **({} if all(present) else {"h": [j for j, p in enumerate(present) if p]})}})
    data = {
        "features": {"type": "FeatureCollection", "features": shown},
        "palette": palette,
        "labels": [(labels or {}).get(k, k) for k in keys],
        "background": {"type": "FeatureCollection", "features": [
            {"type": "Feature", "geometry": _geometry(f.get("geometry")), "properties": {}}
            for f in (background or {}).get("features", [])]},
        "weight": line_width,
        "tiles": tile_layer,
        "attribution": [html.escape(attribution)] if attribution else [],
    }
    legend = ""
    if column:
        legend = (f"<b>{html.escape((labels or {}).get(column, column))}</b><br>"
                  + "".join(f'<i style="background:{c}"></i>' for c in RAMP)
                  + f"<br>{low:.3g} &ndash; {high:.3g}")
        if any(apart):
            legend += f'<br><i style="background:{INFINITE_COLOUR}"></i> cut off'
        elif any(v is not None and math.isinf(v) for v in values):
            legend += f'<br><i style="background:{INFINITE_COLOUR}"></i> infinite'
    return MapPage(PAGE.format(
        title=html.escape(title),
        leaflet_css=leaflet_css.replace("</", "<\\/"),
        leaflet_js=leaflet_js.replace("</script", "<\\/script"),
        data=_script_json(data),
        legend_js=_script_json(legend),
    ))


def explore(
    frame: Any,
    column: str | None = None,
    *,
    background: Any = None,
    popup: Sequence[str] | None = None,
    title: str = "Nubrix map",
    path: PathArg | None = None,
    weight: float = 5.0,
    network: Any = None,
    part: str | None = None,
    weight_unit: str | None = None,
    pairs: Sequence[tuple[int, int]] | None = None,
    center: Any = None,
    config: Any = None,
    regions: Sequence[Any] | None = None,
    attribution: str | None = None,
    tiles: str | None = None,
    tiles_attribution: str | None = None,
) -> MapPage:
    """Maps a result of the library, a GeoDataFrame or a GeoJSON FeatureCollection as an
    offline HTML page.

    Like GeoPandas' ``explore``, but the page is self-contained (Leaflet inlined, no tiles
    unless asked for), so it needs no network. A result is first made a GeoDataFrame by
    :func:`nubrix.to_geodataframe` (on `network`, or on the network a Network method computed
    it on); a frame is taken to EPSG:4326. Infinite values stay infinite (purple), rows whose
    ``cut_off`` is true are purple too when a column of fragility frames colours the map, and
    every column is in the popups unless ``popup`` names them.

    Parameters
    ----------
    frame:
        A result (``route_fragility``'s, ``edge_fragility``'s, ...), a GeoDataFrame (for
        example from ``nubrix.to_geodataframe``) or a FeatureCollection dict.
    column:
        The column that colours the features (None: one colour); ``"extra_minutes"`` or
        ``"fragility_ratio"`` of a fragility frame, ``"isolation_risk"`` of tiles.
    background:
        Another GeoDataFrame, FeatureCollection or a :class:`nubrix.Network` (its edges)
        drawn under it in grey.
    popup, title, weight, attribution, tiles, tiles_attribution:
        As in :func:`map_html`.
    path:
        Where to write the page as UTF-8 (a str, bytes or path-like; None: not written).
    network, part, weight_unit, pairs, center, config, regions:
        For a result: as in :func:`nubrix.to_geodataframe`.

    Returns
    -------
    MapPage
        The page's HTML (a str; a notebook shows it as the map).

    Raises
    ------
    KeyError
        When `column` (or a name in `popup`) is not a column of the frame, naming the columns
        there are.
    TypeError
        For input that is none of the three.
    ValueError
        For a result with a network of another graph (see :func:`nubrix.to_geodataframe`), a
        background network that is not the result's (another graph, or other ids), a bad
        weight or tile layer.

    Examples
    --------
    >>> page = nubrix.explore(nubrix.to_geodataframe(result, network), "extra_minutes",
    ...                       background=network, path="route.html")  # doctest: +SKIP
    """
    for name, value in [("column", column), *(("popup", p) for p in (popup or []))]:
        if value is not None and not isinstance(value, str):
            raise TypeError(f"explore: {name} must name columns by text (a map's properties are named by text), "
                            f"got the {type(value).__name__} {value!r}: rename the column first, e.g. "
                            f"frame.rename(columns={{{value!r}: {str(value)!r}}})")
    _check_background(frame, network, background)
    features = _collection(frame, "frame", dict(network=network, part=part, weight_unit=weight_unit,
                                                pairs=pairs, center=center, config=config, regions=regions))
    columns = _columns(features)
    wanted = ([column] if column else []) + list(popup or [])
    missing = [name for name in wanted if name not in columns] if columns is not None else []
    if columns is not None and missing:
        raise KeyError(f"explore: {missing[0]!r} is not a column of the frame; its columns are "
                       f"{', '.join(repr(c) for c in columns) or 'none'}")
    prefix = "bottleneck_" if column and column.startswith("bottleneck_") else ""
    cut_off = f"{prefix}cut_off" if column and columns is not None and f"{prefix}cut_off" in columns else None
    page = map_html(features, column,
                    background=None if background is None else _collection(background, "background", {}),
                    popup=popup, title=title, weight=weight, cut_off=cut_off, attribution=attribution,
                    tiles=tiles, tiles_attribution=tiles_attribution)
    if path is not None:
        Path(os.fsdecode(path)).write_text(page, encoding="utf-8")
    return page


def _fingerprints(frame: Any) -> tuple[set[int], set[int]]:
    """(network fingerprints, graph fingerprints) a result records: of a Network's result,
    an edge list or a list of them, and of the library's records."""
    from .results import EdgeList, NetworkResult

    items = frame if isinstance(frame, list) and not isinstance(frame, EdgeList) else [frame]
    networks = {int(r.fingerprint) for r in items if isinstance(r, (NetworkResult, EdgeList))}
    graphs = {int(getattr(r.native if isinstance(r, NetworkResult) else r, "graph_fingerprint", 0) or 0)
              for r in items if not isinstance(r, EdgeList)} - {0}
    return networks, graphs


def _check_background(frame: Any, network: Any, background: Any) -> None:
    """A background network must be the one the result was computed on: one country's result
    is not drawn over another's roads."""
    from .network import Network
    from .results import NetworkMismatchError

    if not isinstance(background, Network):
        return
    networks, graphs = _fingerprints(frame)
    if isinstance(network, Network):
        networks, graphs = {network.fingerprint}, {network.graph.fingerprint}
    if (networks and networks != {background.fingerprint}) or (graphs and graphs != {background.graph.fingerprint}):
        raise NetworkMismatchError(
            f"explore: the background {background!r} (fingerprint {background.fingerprint:#018x}) is not the network "
            f"the result was computed on: pass that network as background")


def _columns(features: FeatureCollection) -> list[str] | None:
    """The columns (properties) there are, in order; None when there is nothing to tell by (a
    FeatureCollection without features)."""
    items = list(features.get("features", []))
    if not items:
        kept = features.get("columns")
        return list(kept) if kept is not None else None
    return list(dict.fromkeys(k for f in items for k in (f.get("properties") or {})))


def _collection(frame: Any, what: str, options: dict[str, Any]) -> FeatureCollection:
    if isinstance(frame, Mapping):
        return frame
    from .frames import edge_geodataframe, has_table, to_geodataframe
    from .network import Network

    if isinstance(frame, Network):
        frame = edge_geodataframe(frame)
    elif not (hasattr(frame, "to_crs") and hasattr(frame, "__geo_interface__")) and has_table(frame):
        frame = to_geodataframe(frame, **options)
    if hasattr(frame, "to_crs") and hasattr(frame, "__geo_interface__"):
        if frame.crs is not None:
            frame = frame.to_crs(4326)
        collection = dict(frame.__geo_interface__)
        if not collection.get("features") and len(frame.columns):
            # An empty frame still has its columns: keep them for the column check.
            collection["columns"] = [c for c in frame.columns if c != frame.geometry.name]
        return collection
    raise TypeError(f"explore: expected a result of the library, a GeoDataFrame or a GeoJSON FeatureCollection "
                    f"as {what}, got {type(frame).__name__}")


PAGE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>{leaflet_css}</style>
<style>
html, body {{ height: 100%; margin: 0; font-family: sans-serif; }}
#map {{ position: absolute; top: 2.2em; bottom: 0; width: 100%; background: #f4f4f0; }}
#title {{ height: 2.2em; line-height: 2.2em; padding: 0 0.8em; font-weight: bold; }}
.legend {{ background: white; padding: 6px 8px; border-radius: 4px; line-height: 1.4em; }}
.legend i {{ display: inline-block; width: 18px; height: 12px; }}
.popup td {{ padding: 0 0.4em 0 0; vertical-align: top; }}
</style>
</head>
<body>
<div id="title">{title}</div>
<div id="map"></div>
<script>{leaflet_js}</script>
<script id="data" type="application/json">{data}</script>
<script>
"use strict";
const data = JSON.parse(document.getElementById("data").textContent);
const map = L.map("map", {{ preferCanvas: false, attributionControl: true }});
if (data.tiles) {{
  L.tileLayer(data.tiles.url, {{ attribution: data.tiles.attribution, maxZoom: 19 }}).addTo(map);
}}
for (const text of data.attribution) map.attributionControl.addAttribution(text);
if (data.background.features.length) {{
  L.geoJSON(data.background, {{ style: {{ color: "#999999", weight: 1, opacity: 0.7 }}, interactive: false }}).addTo(map);
}}
function popupOf(p) {{
  // Text goes in as text, never as markup: road names come from outside files.
  const table = document.createElement("table");
  table.className = "popup";
  const shown = p.h || data.labels.map((_, j) => j);
  for (const j of shown) {{
    const row = table.insertRow();
    row.insertCell().textContent = data.labels[j];
    row.insertCell().textContent = p.v[j] === null ? "" : String(p.v[j]);
  }}
  return table;
}}
const layer = L.geoJSON(data.features, {{
  style: f => ({{ color: data.palette[f.properties.c], weight: data.weight, opacity: 0.9, fillOpacity: 0.5 }}),
  pointToLayer: (f, latlng) => L.circleMarker(latlng, {{ radius: 6 }}),
  onEachFeature: (f, l) => l.bindPopup(() => popupOf(f.properties)),
}}).addTo(map);
const bounds = layer.getBounds().isValid() ? layer.getBounds() : L.latLngBounds([[-60, -170], [75, 170]]);
map.fitBounds(bounds, {{ padding: [20, 20] }});
const legend = L.control({{ position: "bottomright" }});
legend.onAdd = () => {{ const d = L.DomUtil.create("div", "legend"); d.innerHTML = {legend_js}; return d; }};
if ({legend_js}) legend.addTo(map);
window.nubrixMap = {{ map: map, layer: layer, drawn: layer.getLayers().length }};
</script>
</body>
</html>
"""
