import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

DATA_DIR = Path(__file__).resolve().parents[1].parent / "shared" / "data"


@pytest.fixture(scope="session")
def data_dir():
    if not DATA_DIR.is_dir():
        pytest.skip(f"sample data folder {DATA_DIR} is absent")
    return DATA_DIR


@pytest.fixture(scope="session")
def probe_dir():
    """Folder with the import-entry probes built by scripts/test.sh."""
    path = os.environ.get("NUBRIX_PROBE_DIR")
    if not path or not Path(path).is_dir():
        pytest.skip("NUBRIX_PROBE_DIR is not set to the built probes (scripts/test.sh sets it)")
    return Path(path)
