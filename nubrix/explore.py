"""Interactive maps of results: one self-contained HTML page, no network needed.

The page carries Leaflet (from Debian's ``libjs-leaflet``, read from
``/usr/share/javascript/leaflet`` or the folder named by ``NUBRIX_LEAFLET_DIR``) and the
features inline, so it opens from a file, an e-mail or an offline notebook. There is no tile
layer (tiles would need the network): an optional background, such as the road network in
grey, stands in for it.
"""
from __future__ import annotations

import html
import json
import math
import os
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

LEAFLET_DIRS = ("/usr/share/javascript/leaflet",)

#: Colours from low to high values of the coloured column (light yellow to dark red).
RAMP = ("#ffffb2", "#fed976", "#feb24c", "#fd8d3c", "#f03b20", "#bd0026")
#: Colour of features whose value is infinite (a failure that cuts the destination off).
INFINITE_COLOUR = "#6a00a8"
#: Colour of features without a value, and of the background.
NO_VALUE_COLOUR = "#999999"

FeatureCollection = Mapping[str, Any]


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


def _colour(value: Any, low: float, high: float) -> str:
    if not isinstance(value, (int, float)) or isinstance(value, bool) or math.isnan(value):
        return NO_VALUE_COLOUR
    if math.isinf(value):
        return INFINITE_COLOUR
    if high <= low:
        return RAMP[-1]
    step = (value - low) / (high - low)
    return RAMP[min(len(RAMP) - 1, int(step * len(RAMP)))]


def _finite(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _json_value(value: Any) -> Any:
    """A property as JSON: infinite and NaN numbers as text (JSON has no such numbers)."""
    if isinstance(value, float) and not math.isfinite(value):
        return "inf" if value > 0 else "-inf" if value < 0 else None
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    if hasattr(value, "item"):  # NumPy scalars
        return _json_value(value.item())
    return str(value)


def _script_json(data: Any) -> str:
    # Inside <script>, "</" would end the element early: escape it (and the other
    # characters HTML or JavaScript treat specially) without changing the JSON.
    text = json.dumps(data, allow_nan=False, ensure_ascii=False, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026") \
        .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029")


def map_html(
    features: FeatureCollection,
    column: str | None = None,
    *,
    background: FeatureCollection | None = None,
    popup: Sequence[str] | None = None,
    title: str = "Nubrix map",
    labels: Mapping[str, str] | None = None,
    weight: float = 5.0,
) -> str:
    """A self-contained HTML page that maps a GeoJSON FeatureCollection with Leaflet.

    Parameters
    ----------
    features:
        A FeatureCollection ([lon, lat] positions, EPSG:4326) of LineStrings, Polygons or
        Points; each feature's ``properties`` are shown in its popup.
    column:
        The property that colours the features, from light yellow (lowest finite value) to
        dark red (highest); infinite values are purple, missing ones grey. None: one colour.
    background:
        Features drawn first in thin grey lines, without popups (the road network).
    popup:
        The properties a popup shows, in order (default: all of them).
    title:
        The page's title, also shown over the map.
    labels:
        Popup labels for property names (default: the names).
    weight:
        Line width of the features, in pixels.

    Returns
    -------
    str
        The page. Raises FileNotFoundError when Leaflet is not installed.
    """
    leaflet_js, leaflet_css = leaflet_files()
    items = list(features.get("features", []))
    values = [f.get("properties", {}).get(column) for f in items] if column else []
    finite = [float(v) for v in values if _finite(v)]
    low, high = (min(finite), max(finite)) if finite else (0.0, 0.0)
    shown: list[dict[str, Any]] = []
    for i, feature in enumerate(items):
        properties = dict(feature.get("properties") or {})
        keys = list(popup) if popup is not None else list(properties)
        rows = [[(labels or {}).get(k, k), _json_value(properties.get(k))] for k in keys if k in properties]
        colour = _colour(values[i], low, high) if column else RAMP[-1]
        shown.append({"type": "Feature", "geometry": feature.get("geometry"),
                      "properties": {"colour": colour, "rows": rows}})
    data = {
        "features": {"type": "FeatureCollection", "features": shown},
        "background": {"type": "FeatureCollection", "features": list((background or {}).get("features", []))},
        "weight": weight,
    }
    legend = ""
    if column:
        legend = (f"<b>{html.escape((labels or {}).get(column, column))}</b><br>"
                  + "".join(f'<i style="background:{c}"></i>' for c in RAMP)
                  + f"<br>{low:.3g} &ndash; {high:.3g}")
        if any(isinstance(v, float) and math.isinf(v) for v in values):
            legend += f'<br><i style="background:{INFINITE_COLOUR}"></i> infinite'
    return PAGE.format(
        title=html.escape(title),
        leaflet_css=leaflet_css.replace("</", "<\\/"),
        leaflet_js=leaflet_js.replace("</script", "<\\/script"),
        data=_script_json(data),
        legend_js=_script_json(legend),
    )


def explore(
    frame: Any,
    column: str | None = None,
    *,
    background: Any = None,
    popup: Sequence[str] | None = None,
    title: str = "Nubrix map",
    path: str | os.PathLike[str] | None = None,
    weight: float = 5.0,
) -> str:
    """Maps a GeoDataFrame of results (or a GeoJSON FeatureCollection) as an offline HTML page.

    Like GeoPandas' ``explore``, but the page is self-contained (Leaflet inlined, no tiles),
    so it needs no network. The frame is taken to EPSG:4326 first; infinite values stay
    infinite (purple) and every column is in the popups unless ``popup`` names them.

    Parameters
    ----------
    frame:
        A GeoDataFrame (for example from ``nubrix.to_geodataframe``) or a FeatureCollection dict.
    column:
        The column that colours the features (None: one colour).
    background:
        Another GeoDataFrame or FeatureCollection drawn under it in grey (the network).
    popup, title, weight:
        As in :func:`map_html`.
    path:
        Where to write the page as UTF-8 (None: not written).

    Returns
    -------
    str
        The page's HTML.
    """
    page = map_html(_collection(frame), column, background=None if background is None else _collection(background),
                    popup=popup, title=title, weight=weight)
    if path is not None:
        Path(path).write_text(page, encoding="utf-8")
    return page


def _collection(frame: Any) -> FeatureCollection:
    if isinstance(frame, Mapping):
        return frame
    if hasattr(frame, "to_crs") and hasattr(frame, "__geo_interface__"):
        if frame.crs is not None:
            frame = frame.to_crs(4326)
        return dict(frame.__geo_interface__)
    raise TypeError(f"explore: expected a GeoDataFrame or a GeoJSON FeatureCollection, got {type(frame).__name__}")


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
map.attributionControl.addAttribution("Data &copy; OpenStreetMap contributors");
if (data.background.features.length) {{
  L.geoJSON(data.background, {{ style: {{ color: "#999999", weight: 1, opacity: 0.7 }}, interactive: false }}).addTo(map);
}}
function popupOf(rows) {{
  // Text goes in as text, never as markup: road names come from outside files.
  const table = document.createElement("table");
  table.className = "popup";
  for (const [key, value] of rows) {{
    const row = table.insertRow();
    row.insertCell().textContent = key;
    row.insertCell().textContent = value === null ? "" : String(value);
  }}
  return table;
}}
const layer = L.geoJSON(data.features, {{
  style: f => ({{ color: f.properties.colour, weight: data.weight, opacity: 0.9, fillOpacity: 0.5 }}),
  pointToLayer: (f, latlng) => L.circleMarker(latlng, {{ radius: 6 }}),
  onEachFeature: (f, l) => l.bindPopup(() => popupOf(f.properties.rows)),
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
