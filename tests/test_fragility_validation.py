"""The two fragility self-checks against Dijkstra on the graph without each
route edge: sampling, counting and the comparison rule."""
import math

import numpy as np
import pytest

import _nubrix as nb
from format_versions import hierarchy_v4
from fragility_oracle import csr_graph, hierarchy, random_graph
from scipy_oracle import scipy_distances

VALIDATORS = [nb.validate_fragility, nb.validate_shortcut_interaction]


def report_tuple(r):
    return (r.passed, r.pairs_tested, r.edges_tested, r.mismatches, r.max_absolute_error)


INITIAL = (True, 0, 0, 0, 0.0)


def sampled_pairs(n, count):
    """The validators' draws: MT19937 seeded with 42 (numpy's legacy generator
    seeds an int the standard way and yields the raw 32-bit outputs), two
    outputs per sample, each reduced modulo n."""
    raw = np.random.RandomState(42).randint(0, 2**32, size=2 * count, dtype=np.uint32).astype(np.int64)
    return list(zip((raw[0::2] % n).tolist(), (raw[1::2] % n).tolist()))


@pytest.mark.parametrize("validate", VALIDATORS)
def test_sample_count_zero_and_tiny_graphs(validate):
    g = random_graph(1, 20, "two-way")
    assert report_tuple(validate(*hierarchy(g), g, sample_count=0)) == INITIAL
    one = csr_graph(1, [(0, 0, 1.0)])
    assert report_tuple(validate(*hierarchy(one), one)) == INITIAL
    empty = csr_graph(0, [])
    assert report_tuple(validate(*hierarchy(empty), empty, 10)) == INITIAL


@pytest.mark.parametrize("validate", VALIDATORS)
@pytest.mark.parametrize("kind", ["two-way", "one-way", "parallel"])
def test_correct_hierarchy_passes_and_counts_the_drawn_pairs(validate, kind):
    n, count = 40, 60
    g = random_graph(13, n, kind, integer_weights=True)
    ch, si = hierarchy(g)
    report = validate(ch, si, g, sample_count=count)
    assert report_tuple(report)[0::3] == (True, 0) and report.max_absolute_error == 0.0
    dist = scipy_distances(g)
    tested = [(s, t) for s, t in sampled_pairs(n, count) if s != t and math.isfinite(dist[s][t])]
    assert report.pairs_tested == len(tested)
    query = nb.CHQuery(ch)
    assert report.edges_tested == sum(len(query.route(s, t).path) - 1 for s, t in tested)
    assert report_tuple(validate(ch, si, g, sample_count=count)) == report_tuple(report)


@pytest.mark.parametrize("validate", VALIDATORS)
def test_parallel_twin_and_bridges_pass(validate):
    # 0 -> 1 twice; the pair (0, 1) blocked leaves 0 -> 2 -> 1. Node 3 hangs off 1 by
    # a bridge, whose entries are unreachable on both sides.
    g = csr_graph(4, [(0, 1, 1.0), (0, 1, 1.0), (0, 2, 2.0), (1, 3, 1.0), (2, 1, 3.0), (3, 1, 1.0)])
    report = validate(*hierarchy(g), g, sample_count=50)
    assert report.passed and report.edges_tested > 0 and report.max_absolute_error == 0.0


def of_unknown_origin(ch):
    """The hierarchy as an older file or pickle gives it back (the version-4 file's bytes):
    without the fingerprint of the graph it was built from, so only its node count can be
    checked."""
    loaded = nb.CH.__new__(nb.CH)
    loaded.__setstate__(("CH", 1, hierarchy_v4(ch.__getstate__()[2])))
    return loaded


def wrong_hierarchy():
    """A graph with the hierarchy of the same roads at half weight, of unknown origin
    (one built here is refused by its fingerprint): its overlay edges undercut the
    graph's."""
    n = 40
    g = random_graph(3, n, "two-way", integer_weights=True)
    s, t, w = g.to_coo()
    ch = of_unknown_origin(nb.build_ch(nb.Graph.from_coo(n, s, t, w * 0.5)))
    return g, ch, nb.ShortcutIndex(ch)


@pytest.mark.parametrize("validate", VALIDATORS)
def test_a_hierarchy_known_to_be_of_another_graph_is_refused(validate):
    g, ch, _ = wrong_hierarchy()
    s, t, w = g.to_coo()
    built = hierarchy(nb.Graph.from_coo(g.node_count, s, t, w * 0.5))
    with pytest.raises(ValueError, match=f"^{validate.__name__}: the hierarchy was built from another graph"):
        validate(*built, g)


def test_a_wrong_hierarchy_is_caught_by_the_blocked_query_check():
    # Blocked distances come out too short. (With heavier weights the blocked query
    # would still be exact, as it also relaxes the graph's edges.)
    g, ch, si = wrong_hierarchy()
    validate = nb.validate_shortcut_interaction
    report = validate(ch, si, g, sample_count=30)
    assert not report.passed and report.mismatches > 0 and report.max_absolute_error > 0.0
    assert repr(report) == (f"FragilityValidationReport(passed=False, pairs={report.pairs_tested}, "
                            f"edges={report.edges_tested}, mismatches={report.mismatches})")
    # Same reachability on both sides, so every mismatch is a finite difference; a
    # difference equal to the tolerance passes.
    relaxed = validate(ch, si, g, sample_count=30, tolerance=report.max_absolute_error)
    assert report_tuple(relaxed) == (True, report.pairs_tested, report.edges_tested, 0,
                                     report.max_absolute_error)


def test_route_fragility_measures_the_detours_on_the_graph_itself():
    # The hierarchy only supplies the route; every trip without a route edge is
    # measured on the graph, so even a wrong hierarchy gives exact replacements.
    g, ch, si = wrong_hierarchy()
    report = nb.validate_fragility(ch, si, g, sample_count=30)
    assert report.passed and report.edges_tested > 0 and report.max_absolute_error == 0.0


def test_hierarchy_of_another_size_is_refused():
    g = random_graph(1, 20, "two-way")
    ch, si = hierarchy(random_graph(1, 21, "two-way"))
    for validate in VALIDATORS:
        with pytest.raises(ValueError, match="must belong"):
            validate(ch, si, g)


def test_report_object():
    g = random_graph(1, 10, "two-way")
    r = nb.validate_fragility(*hierarchy(g), g, 0)
    assert repr(r) == "FragilityValidationReport(passed=True, pairs=0, edges=0, mismatches=0)"
    with pytest.raises(AttributeError):
        r.passed = False
    with pytest.raises(TypeError):
        nb.validate_fragility(*hierarchy(g), g, -1)
