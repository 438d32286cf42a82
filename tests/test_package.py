"""The nubrix package: the native API under its own names, the node-number layer apart, and
optional libraries named when missing."""
import pickle
import re
import subprocess
import sys
import warnings

import pytest

import _nubrix
import nubrix
from nubrix import nodes

PUBLIC = [name for name in dir(_nubrix) if not name.startswith("_")]
# The readers that take a graph only to place what they read on it.
READERS_OF_A_GRAPH = {"load_srtm_elevation"}
# What a parameter of the node-number layer is.
NODE_NUMBER_TYPES = {"_nubrix.Graph", "_nubrix.CH", "_nubrix.CHQuery", "_nubrix.ShortcutIndex",
                     "_nubrix.DijkstraResult", "_nubrix.ReducedGraph"}


def test_every_native_name_is_the_same_object():
    assert PUBLIC, "the native module exposes no names"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        top = [name for name in PUBLIC if name not in nodes.__all__]
        assert [name for name in top if getattr(nubrix, name, None) is not getattr(_nubrix, name)] == []
    assert [name for name in nodes.__all__ if getattr(nodes, name) is not getattr(_nubrix, name)] == []
    assert set(top) | {"nodes"} <= set(nubrix.__all__)
    assert not set(nodes.__all__) & set(nubrix.__all__)
    assert set(nodes.__all__) <= set(PUBLIC)


def test_the_node_number_layer_holds_every_function_over_a_graph_or_hierarchy():
    def first_parameter_type(name):
        signature = (getattr(_nubrix, name).__doc__ or "").splitlines()[0]
        match = re.match(r"\w+\(\w+: ([\w.]+)", signature)
        return match.group(1) if match else None

    functions = [name for name in PUBLIC if callable(getattr(_nubrix, name)) and not isinstance(getattr(_nubrix, name), type)]
    over_graphs = {name for name in functions if first_parameter_type(name) in NODE_NUMBER_TYPES}
    assert over_graphs - READERS_OF_A_GRAPH <= set(nodes.__all__)
    # And nothing that takes no node numbers.
    assert set(nodes.__all__) - over_graphs == {"write_fragility_jsonl"}  # its pairs are node numbers


@pytest.mark.parametrize("name", nodes.__all__)
def test_a_node_number_function_at_the_top_level_warns_and_names_the_way(name):
    with pytest.warns(DeprecationWarning, match=rf"nubrix\.{name} reads node numbers") as caught:
        function = getattr(nubrix, name)
    assert function is getattr(_nubrix, name)
    message = str(caught[0].message)
    assert f"nubrix.nodes.{name}" in message
    method = nodes.NETWORK_METHODS.get(name)
    if method is not None:
        assert f"Network.{method} " in message
        assert callable(getattr(nubrix.Network, method))
    # The warning points at the caller's line, not at the package.
    assert caught[0].filename == __file__


def test_the_network_methods_named_are_methods():
    assert set(nodes.NETWORK_METHODS) <= set(nodes.__all__)
    missing = [m for m in nodes.NETWORK_METHODS.values() if not callable(getattr(nubrix.Network, m, None))]
    assert missing == []


def test_star_import_and_plain_names_do_not_warn():
    code = ("import warnings; warnings.simplefilter('error')\n"
            "from nubrix import *\n"
            "import nubrix\n"
            "nubrix.Graph, nubrix.CHQuery, nubrix.Network, nubrix.nodes.route_fragility, nubrix.load_osm_graph\n"
            "assert 'route_fragility' not in dir()\n")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_a_name_that_is_nowhere_is_an_attribute_error():
    with pytest.raises(AttributeError, match="no attribute 'no_such_function'"):
        nubrix.no_such_function  # noqa: B018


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
