"""The networkx backend gives the answers of networkx 3.6 and later: with an older networkx
installed (CPython 3.10 gets 3.4 at most) it declines every call, so that networkx answers
them itself instead of the backend answering with another release's orders."""
import networkx as nx
import pytest

from nubrix.nx_backend import backend_interface as B
from nubrix.nx_backend.interface import NETWORKX_FROM

RELEASE = tuple(int(part) for part in nx.__version__.split(".")[:2])


@pytest.mark.parametrize("name, args", [
    ("single_source_dijkstra_path_length", (nx.path_graph(40), 0)),
    ("connected_components", (nx.path_graph(40),)),
    ("betweenness_centrality", (nx.path_graph(40),)),
])
def test_the_backend_runs_only_for_the_networkx_it_follows(name, args):
    answer = B.can_run(name, args, {})
    if RELEASE >= NETWORKX_FROM:
        assert answer is True
    elif RELEASE >= (3, 4):
        assert isinstance(answer, str) and f"networkx {RELEASE[0]}.{RELEASE[1]} is installed" in answer
    else:
        assert answer is False


@pytest.mark.skipif(RELEASE >= NETWORKX_FROM, reason="needs a networkx older than the backend's")
def test_an_older_networkx_answers_a_call_to_the_backend_itself():
    G = nx.path_graph(40)
    with pytest.raises(NotImplementedError, match="nubrix"):
        nx.single_source_dijkstra_path_length(G, 0, backend="nubrix")
    assert nx.single_source_dijkstra_path_length(G, 0) == {i: i for i in range(40)}
