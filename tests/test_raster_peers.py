"""What the flood page says of rasterstats holds: its mean with all_touched=True is our
cell_mean (the plain mean of the distinct cells a line crosses), and its default
(all_touched=False, only the cells whose centre the line's rasterization hits) is not."""
import numpy as np
import pytest

import nubrix

rasterstats = pytest.importorskip("rasterstats")
affine = pytest.importorskip("affine")
# rasterstats multiplies affine transforms with `*`, which affine now asks to spell `@`.
pytestmark = pytest.mark.filterwarnings("ignore::PendingDeprecationWarning:rasterstats")


@pytest.fixture(scope="module")
def monaco_under_fine_cells():
    """Every 16th road of the bundled extract as lines, under a random raster of 0.0002-degree
    cells (about 20 m, a road crosses several), with our exposure of each."""
    network = nubrix.Network.from_osm(nubrix.datasets.monaco())
    coords = network.graph.node_coordinates()
    (lat0, lon0), (lat1, lon1) = coords.min(axis=0), coords.max(axis=0)
    cell = 0.0002
    shape = (int((lat1 - lat0) / cell) + 3, int((lon1 - lon0) / cell) + 3)
    values = np.random.default_rng(5).uniform(0.0, 3.0, shape)
    transform = (cell, 0.0, lon0 - cell, 0.0, -cell, lat1 + cell)
    frame = nubrix.raster_exposure(network, nubrix.Raster(values, transform, 4326), geometry=True)
    return frame.iloc[::16], values, transform


def share_equal_to_theirs(lines, values, transform, all_touched, column="cell_mean"):
    stats = rasterstats.zonal_stats(list(lines.geometry), values, affine=affine.Affine(*transform),
                                    nodata=-1.0, all_touched=all_touched, stats=["mean"])
    theirs = np.array([np.nan if s["mean"] is None else s["mean"] for s in stats], dtype=float)
    return np.isclose(theirs, lines[column].to_numpy(), rtol=1e-12, atol=0.0, equal_nan=True).mean()


def test_rasterstats_all_touched_mean_is_cell_mean(monaco_under_fine_cells):
    lines, values, transform = monaco_under_fine_cells
    assert len(lines) > 400
    # All but the few lines its rasterization touches at a cell corner only.
    assert share_equal_to_theirs(lines, values, transform, all_touched=True) >= 0.995
    # The length-weighted mean is another statistic.
    assert share_equal_to_theirs(lines, values, transform, all_touched=True, column="mean") < 0.5


def test_rasterstats_default_mean_is_not_cell_mean(monaco_under_fine_cells):
    lines, values, transform = monaco_under_fine_cells
    assert share_equal_to_theirs(lines, values, transform, all_touched=False) < 0.9
