"""The nubrix package: the native API under its own names, and optional libraries named when missing."""
import pickle
import subprocess
import sys

import pytest

import _nubrix
import nubrix


def test_every_native_name_is_the_same_object():
    public = [name for name in dir(_nubrix) if not name.startswith("_")]
    assert public, "the native module exposes no names"
    missing = [name for name in public if getattr(nubrix, name, None) is not getattr(_nubrix, name)]
    assert missing == []
    assert set(public) <= set(nubrix.__all__)


def test_objects_pickle_across_the_two_names():
    graph = nubrix.Graph.from_edges(3, [(0, 1, 1.0), (1, 2, 2.0)])
    back = pickle.loads(pickle.dumps(graph))
    assert isinstance(back, _nubrix.Graph)
    assert back.edge_count == 2


def test_a_missing_optional_library_names_its_extra():
    # A child with the library hidden: the import fails as on a machine without it.
    code = (
        "import sys; sys.modules['networkx'] = None\n"
        "from nubrix._optional import require\n"
        "try:\n"
        "    require('networkx', 'Network.from_networkx')\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "Network.from_networkx" in out and "nubrix[networkx]" in out
