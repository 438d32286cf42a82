import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

DATA_DIR = Path(__file__).resolve().parents[1].parent / "shared" / "data"


@pytest.fixture(scope="session")
def data_dir():
    """The shared sample data. Absent data skips the test, except under CI, where it fails."""
    if not DATA_DIR.is_dir():
        message = f"sample data folder {DATA_DIR} is absent"
        if os.environ.get("CI", "").lower() == "true":
            pytest.fail(message)
        pytest.skip(message)
    return DATA_DIR


@pytest.fixture(scope="session")
def monaco_pbf(data_dir):
    """The Monaco OpenStreetMap extract of the sample data."""
    return data_dir / "osm" / "monaco.osm.pbf"


@pytest.fixture
def thread_cap():
    """Yields set_max_threads; the process-wide cap is restored after the test. Meanwhile every
    kernel starts a team for any work (set_parallel_threshold_scale(0)), so that a test of
    thread-count independence runs the parallel paths on its small inputs too."""
    import _nubrix as nb

    before = nb.max_threads()
    scale = nb.parallel_threshold_scale()
    nb.set_parallel_threshold_scale(0.0)
    yield nb.set_max_threads
    nb.set_max_threads(before)
    nb.set_parallel_threshold_scale(scale)


@pytest.fixture
def ticks_during():
    """Returns ticks(call, wanted=3): the most samples (lock_probe.ticks_once) that fell inside
    one run of call(), running it again, up to 8 times, while fewer than `wanted` did. A short
    call on a loaded machine may end before the scheduler gives the sampler a turn (at a load
    of 20 to 30 a 30 ms load once took 1 sample where 3 were asked); another run then gets
    turns if the call releases the lock, while a native call that holds it lets no sample in,
    run after run. So the answer depends on the lock, not on how busy the machine is."""

    from lock_probe import ticks_once

    def ticks(call, wanted=3, attempts=8):
        best = 0
        for _ in range(attempts):
            best = max(best, ticks_once(call))
            if best >= wanted:
                break
        return best

    return ticks


@pytest.fixture(scope="session")
def probe_dir():
    """Folder with the import-entry probes built by scripts/test.sh."""
    path = os.environ.get("NUBRIX_PROBE_DIR")
    if not path or not Path(path).is_dir():
        pytest.skip("NUBRIX_PROBE_DIR is not set to the built probes (scripts/test.sh sets it)")
    return Path(path)


@pytest.fixture(scope="session")
def osmnx_monaco(tmp_path_factory):
    """The road network of the bundled Monaco extract as osmnx reads it, offline: osmium
    keeps the ways tagged highway (with their nodes) as OSM XML, then graph_from_xml
    builds and simplifies the graph (3,429 nodes, 8,160 edges). Built once per session."""
    import shutil
    import subprocess

    if os.environ.get("CI", "").lower() == "true":
        import osmnx as ox  # installed by scripts/setup.sh (requirements-pydata.txt)
    else:
        ox = pytest.importorskip("osmnx")
    import nubrix

    osmium = shutil.which("osmium")
    if osmium is None:
        message = "osmium (osmium-tool, installed by scripts/setup.sh) is not on PATH"
        if os.environ.get("CI", "").lower() == "true":
            pytest.fail(message)
        pytest.skip(message)
    xml = tmp_path_factory.mktemp("osmnx") / "monaco_roads.osm"
    subprocess.run([osmium, "tags-filter", str(nubrix.datasets.monaco()), "w/highway",
                    "-o", str(xml), "-f", "osm", "--overwrite"], check=True, capture_output=True)
    return ox.graph_from_xml(xml, retain_all=True)
