"""The worked fragility examples through every route-level algorithm that must
agree on them: route_fragility, batch_fragility, filtered_route_fragility with
only the bridge screen (which settles bridges exactly), and hershberger_suri
(exact here except where an example gives its own values). Each result is also
checked against scipy's Dijkstra on the graph without the blocked edge."""
import math

import pytest

import _nubrix as nb
from fragility_oracle import INF, WORKED_EXAMPLES, check_route_entries, csr_graph, hierarchy


def bridges_only():
    config = nb.FilterConfig()
    config.use_ch_level_filter = False
    config.use_alt_filter = False
    return config


ALGORITHMS = {
    "route_fragility": lambda g, ch, si, s, t: nb.route_fragility(ch, si, g, s, t),
    "batch_fragility": lambda g, ch, si, s, t: nb.batch_fragility(ch, si, g, [(s, t)])[0],
    "filtered_route_fragility": lambda g, ch, si, s, t: nb.filtered_route_fragility(
        ch, si, g, nb.precompute_landmarks(g, 2, 42), s, t, bridges_only()),
    "hershberger_suri": lambda g, ch, si, s, t: nb.hershberger_suri(g, s, t),
}


@pytest.mark.parametrize("algorithm", list(ALGORITHMS))
@pytest.mark.parametrize("example", list(WORKED_EXAMPLES))
def test_worked_example(example, algorithm):
    x = WORKED_EXAMPLES[example]
    g = csr_graph(x["n"], x["edges"])
    ch, si = hierarchy(g)
    r = ALGORITHMS[algorithm](g, ch, si, x["source"], x["target"])
    own = x.get("hershberger") if algorithm == "hershberger_suri" else None
    replacements = own or x["replacements"]
    assert r.primary_path == x["path"]
    assert [(e.source, e.target) for e in r.edge_fragilities] == list(zip(x["path"], x["path"][1:]))
    assert [e.replacement_distance for e in r.edge_fragilities] == replacements
    assert [e.fragility_ratio for e in r.edge_fragilities] == [
        INF if math.isinf(d) else d / r.primary_distance for d in replacements]
    assert r.bottleneck_index() == x["bottleneck"]
    if replacements == x["replacements"]:
        check_route_entries(g, r, x["source"], x["target"])
