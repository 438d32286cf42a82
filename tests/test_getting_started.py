"""The code of "Getting started" and of the landing page runs as a user runs it: from a folder
outside the project, with the sample data the package installs (nubrix.datasets)."""
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import nubrix

ROOT = Path(__file__).resolve().parents[1]


def python_blocks(path):
    return re.findall(r"```python\n(.*?)```", path.read_text(), re.S)


def test_the_sample_data_is_inside_the_package():
    path = nubrix.datasets.monaco()
    assert path.is_file() and path.parent == Path(nubrix.__file__).resolve().parent / "datasets"
    assert path.read_bytes()[:4] == b"\x00\x00\x00\x0e"  # a PBF file's first block header
    assert "OpenStreetMap contributors" in (path.parent / "README.md").read_text()
    assert "OpenStreetMap contributors" in nubrix.datasets.MONACO_ATTRIBUTION


def test_the_bundled_heights_are_the_srtm_tile_under_the_extract(data_dir):
    """The GeoTIFF of heights is the SRTM tile's own cells over the extract, unresampled."""
    rasterio = pytest.importorskip("rasterio", reason="rasterio is not installed (requirements-raster.txt)")
    tile = data_dir / "srtm" / "N43E007.hgt.zip"
    heights = nubrix.read_raster(nubrix.datasets.monaco_elevation())
    lat, lon = nubrix.Network.from_osm(nubrix.datasets.monaco()).graph.node_coordinates().T
    left, bottom, right, top = heights.bounds
    assert left < lon.min() and lon.max() < right and bottom < lat.min() and lat.max() < top
    with rasterio.open(f"/vsizip/{tile}/N43E007.hgt") as src:
        window = rasterio.windows.from_bounds(left, bottom, right, top, src.transform)
        expected = src.read(1, window=window.round_offsets().round_lengths())
    assert heights.values.shape[-2:] == expected.shape
    np.testing.assert_array_equal(heights.values.reshape(expected.shape), expected)
    assert heights.crs is not None and heights.nodata[0] == -32768


@pytest.mark.parametrize("page", ["getting_started.md", "index.md"])
def test_the_pages_code_runs_from_another_folder(page, tmp_path):
    pytest.importorskip("geopandas", reason="geopandas is not installed (requirements-pydata.txt)")
    blocks = python_blocks(ROOT / "docs" / page)
    assert len(blocks) >= 2
    # The modules the suite imports (a build and this package, or the installed wheel), and not
    # the folder the code runs in.
    import _nubrix

    homes = [Path(nubrix.__file__).resolve().parents[1], Path(_nubrix.__file__).resolve().parent]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(dict.fromkeys(str(h) for h in homes)))
    run = subprocess.run([sys.executable, "-c", "\n".join(blocks)], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    written = {p.name for p in tmp_path.iterdir()}
    assert "route.html" in written  # the interactive map, written where the user runs
