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
    """Returns ticks(call): runs call() while another Python thread samples the clock every
    millisecond, and returns how many samples fall inside the call's interval. A call that
    holds the interpreter lock throughout lets the other thread take at most one (just
    before the native code starts); one that releases it lets it take many."""
    import threading
    import time

    def ticks(call):
        stamps, stop = [], threading.Event()

        def tick():
            while not stop.is_set():
                stamps.append(time.perf_counter())
                time.sleep(0.001)

        ticker = threading.Thread(target=tick)
        ticker.start()
        time.sleep(0.01)
        start = time.perf_counter()
        try:
            call()
        finally:
            end = time.perf_counter()
            stop.set()
            ticker.join()
        return sum(start < s < end for s in stamps)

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
    osmium = shutil.which("osmium")
    if osmium is None:
        message = "osmium (osmium-tool, installed by scripts/setup.sh) is not on PATH"
        if os.environ.get("CI", "").lower() == "true":
            pytest.fail(message)
        pytest.skip(message)
    root = Path(__file__).resolve().parents[1]
    xml = tmp_path_factory.mktemp("osmnx") / "monaco_roads.osm"
    subprocess.run([osmium, "tags-filter", str(root / "examples" / "data" / "monaco.osm.pbf"), "w/highway",
                    "-o", str(xml), "-f", "osm", "--overwrite"], check=True, capture_output=True)
    return ox.graph_from_xml(xml, retain_all=True)
