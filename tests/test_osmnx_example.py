"""The osmnx example, examples/osmnx_fragility.py: its frames are the analyses' own results, its
map is written, and the whole run goes from the Monaco extract through osmnx to the PNG."""
import contextlib
import importlib.util
import io
import shutil
import sys
from pathlib import Path

import numpy as np
import pytest

import _nubrix as nb
import nubrix

gpd = pytest.importorskip("geopandas", reason="geopandas is not installed (requirements-pydata.txt)")
pytest.importorskip("matplotlib", reason="matplotlib is not installed (requirements-demo.txt)")
shapely = pytest.importorskip("shapely", reason="shapely is not installed (requirements-pydata.txt)")

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "osmnx_fragility.py"
MONACO = nubrix.datasets.monaco()
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("osmnx_fragility", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    yield module
    del sys.modules[spec.name]


@pytest.fixture(scope="module")
def roads():
    """Monaco from the module's own OSM loader, with road names and classes."""
    graph, metadata = nb.load_osm_graph_with_metadata(str(MONACO))
    return nubrix.Network(graph, edge_data={key: np.array(metadata.get(key), dtype=object)
                                            for key in ("name", "highway")})


def test_the_frames_are_the_analyses_results(example, roads, tmp_path):
    frames = example.fragility_frames(roads, example.CASINO, example.FONTVIEILLE, tile_size=500.0, radius=600.0,
                                      runs=4)
    graph = roads.graph
    ch = nb.build_ch(graph)
    source = example.nearest_node(roads, *example.CASINO)
    target = example.nearest_node(roads, *example.FONTVIEILLE)
    result = nb.route_fragility(ch, nb.ShortcutIndex(ch), graph, source, target)
    route = frames.route
    assert list(zip(route["u"], route["v"])) == [(e.source, e.target) for e in result.edge_fragilities]
    assert route["fragility_ratio"].tolist() == [e.fragility_ratio for e in result.edge_fragilities]
    assert np.isinf(route["replacement_distance_s"]).any()  # the Fontvieille end hangs on one road
    centres = shapely.points(frames.tiles[["center_lon", "center_lat"]].to_numpy())
    assert shapely.contains(frames.tiles.geometry.values, centres).all()
    assert len(frames.roads) == graph.edge_count and frames.place.geometry.iloc[0].y == example.CASINO[0]

    png = tmp_path / "map.png"
    example.draw_map(frames, png, "Monaco")
    assert png.read_bytes()[:8] == PNG_MAGIC
    assert "cut the destination off" in example.report(frames)


@pytest.mark.skipif(not hasattr(nubrix.Network, "from_networkx"),
                    reason="nubrix.Network.from_networkx is not there yet: the osmnx run needs it")
@pytest.mark.skipif(shutil.which("osmium") is None, reason="osmium-tool is not installed (scripts/setup.sh)")
def test_the_example_runs_from_osmnx_to_the_map(example, tmp_path):
    pytest.importorskip("osmnx", reason="osmnx is not installed (requirements-pydata.txt)")
    png = tmp_path / "fragility.png"
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        code = example.main([str(MONACO), "--png", str(png), "--tile-size", "600", "--radius", "500", "--runs", "3"])
    printed = out.getvalue()
    assert code == 0 and png.read_bytes()[:8] == PNG_MAGIC, printed
    assert "osmnx graph:" in printed and "route:" in printed and "tiles:" in printed, printed
    # osmnx's road names come with the network without being asked for.
    assert "(Avenue de Fontvieille)" in printed and "(nan)" not in printed, printed
