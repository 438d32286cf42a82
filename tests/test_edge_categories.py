"""Edge category ranks, the opaque EdgeFilter and bridge classification."""

import numpy as np
import pytest

import _nubrix as nb
from bridge_oracle import bridge_cuts
from graph_helpers import both_ways, graph

OSM = {
    "motorway": 0, "motorway_link": 0, "trunk": 1, "trunk_link": 1,
    "primary": 2, "primary_link": 2, "secondary": 3, "secondary_link": 3,
    "tertiary": 4, "tertiary_link": 4, "residential": 5, "unclassified": 5,
    "service": 6, "living_street": 6,
}


def test_osm_road_ranks_table():
    ranks = nb.EdgeCategoryLabels.osm_road_ranks()
    assert ranks == OSM
    ranks["motorway"] = 9  # a new dict each call
    assert nb.EdgeCategoryLabels.osm_road_ranks()["motorway"] == 0


@pytest.mark.parametrize(
    "labels,rank_map,default,expected",
    [
        (["primary", "no such class", "residential"], OSM, None, [2, 255, 5]),
        (["motorway", "track", "residential"], OSM, None, [0, 255, 5]),
        (["motorway", "track", "residential"], OSM, 9, [0, 9, 5]),
        (["Motorway", "motorway "], OSM, 7, [7, 7]),  # exact, case-sensitive match
        ([], OSM, None, []),
        (("a", "b", "a"), {"a": 3}, 0, [3, 0, 3]),  # any sequence of str
    ],
)
def test_from_strings(labels, rank_map, default, expected):
    if default is None:
        labels_obj = nb.EdgeCategoryLabels.from_strings(labels, rank_map)
    else:
        labels_obj = nb.EdgeCategoryLabels.from_strings(labels=labels, rank_map=rank_map, default_rank=default)
    assert labels_obj.categories == expected


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(labels=["a"], rank_map={"a": 256}),
        dict(labels=["a"], rank_map={"a": -1}),
        dict(labels=["a"], rank_map={"a": 1}, default_rank=-1),
        dict(labels=["a"], rank_map={"a": 1}, default_rank=256),
        dict(labels=["a"], rank_map=[("a", 1)]),
        dict(labels=["a"], rank_map={1: 1}),
        dict(labels="abc", rank_map={}),
    ],
)
def test_from_strings_rejects_bad_arguments(kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        nb.EdgeCategoryLabels.from_strings(**kwargs)


def test_categories_field():
    labels = nb.EdgeCategoryLabels()
    assert labels.categories == []
    labels.categories = (0, 255, np.uint8(7))
    first = labels.categories
    first.append(3)
    assert labels.categories == [0, 255, 7]
    for bad in ([256], [-1], [1.5], ["1"]):
        with pytest.raises(TypeError):
            labels.categories = bad
        assert labels.categories == [0, 255, 7]


def test_no_python_attributes():
    with pytest.raises(AttributeError):
        nb.EdgeCategoryLabels().extra = 1


def test_bridge_type_enum():
    t = nb.BridgeType.FILTER_INDUCED
    assert t.value == 1 and t.name == "FILTER_INDUCED" and int(t) == 1
    assert t != 1
    assert nb.BridgeType(0) == nb.BridgeType.STRUCTURAL
    assert not hasattr(nb, "FILTER_INDUCED")


def classify(g, categories, max_category):
    labels = nb.EdgeCategoryLabels()
    labels.categories = categories
    c = nb.classify_bridges(g, nb.make_category_filter(labels, max_category))
    return c.bridges, [t.name for t in c.types], c.structural_count, c.filter_induced_count


def test_filter_decides_per_edge_and_passes_edges_past_the_ranks():
    # A star 0-1, 0-2, 0-3, 0-4 whose one-way CSR edges 0..3 have ranks
    # [0, 4, 3, 255]; edges 4..7 (the returns) lie past the ranks and pass.
    g = graph(5, [(0, 1), (0, 2), (0, 3), (0, 4), (1, 0), (2, 0), (3, 0), (4, 0)])
    # Every pair keeps at least its return edge, so all four remain bridges;
    # drop the returns to see the filter's own answers.
    g1 = graph(5, [(0, 1), (0, 2), (0, 3), (0, 4)])
    assert classify(g1, [0, 4, 3, 255], 3)[0] == [(0, 1), (0, 3)]
    assert classify(g, [0, 4, 3, 255], 3)[0] == [(0, 1), (0, 2), (0, 3), (0, 4)]
    # Three edges, two ranks: the third edge passes as it lies past the ranks.
    g2 = graph(4, [(0, 1), (1, 2), (2, 3)])
    assert classify(g2, [9, 9], 0)[0] == [(2, 3)]


@pytest.mark.parametrize(
    "name,n,edges,categories,max_category,expected",
    [
        (
            "accept all gives structural only",
            4, both_ways([(0, 1), (1, 2), (2, 0), (2, 3)]), [], 255,
            ([(2, 3)], ["STRUCTURAL"], 1, 0),
        ),
        (
            "nothing passes",
            3, both_ways([(0, 1), (1, 2)]), [5] * 4, 4,
            ([], [], 0, 0),
        ),
        (
            # Edges of pair (0, 2) rank 5, the rest 0.
            "triangle with one minor side",
            3, [(0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1)], [0, 5, 0, 0, 5, 0], 4,
            ([(0, 1), (1, 2)], ["FILTER_INDUCED", "FILTER_INDUCED"], 0, 2),
        ),
        (
            # Cycle 0-1-2-3-0 with the two edges of pair (0, 3) rejected.
            "cycle cut open",
            4, [(0, 1), (0, 3), (1, 0), (1, 2), (2, 1), (2, 3), (3, 2), (3, 0)], [0, 1, 0, 0, 0, 0, 0, 1], 0,
            ([(0, 1), (1, 2), (2, 3)], ["FILTER_INDUCED"] * 3, 0, 3),
        ),
        (
            # CSR edges 1 and 5 are 0->2 and 2->0.
            "mixed kinds",
            5, both_ways([(0, 1), (1, 2), (2, 0), (2, 3), (3, 4)]), [0, 9, 0, 0, 0, 9, 0, 0, 0, 0], 8,
            ([(0, 1), (1, 2), (2, 3), (3, 4)], ["FILTER_INDUCED", "FILTER_INDUCED", "STRUCTURAL", "STRUCTURAL"], 2, 2),
        ),
        ("no edges", 3, [], [], 0, ([], [], 0, 0)),
    ],
)
def test_classify_worked_examples(name, n, edges, categories, max_category, expected):
    assert classify(graph(n, edges), categories, max_category) == expected


def test_filter_does_not_follow_later_changes_of_its_labels():
    g = graph(3, [(0, 1), (0, 2), (1, 0), (1, 2), (2, 0), (2, 1)])
    labels = nb.EdgeCategoryLabels()
    labels.categories = [0, 5, 0, 0, 5, 0]
    f = nb.make_category_filter(labels, 4)
    before = nb.classify_bridges(g, f).bridges
    labels.categories = [0] * 6
    assert nb.classify_bridges(g, f).bridges == before == [(0, 1), (1, 2)]
    del labels
    assert nb.classify_bridges(g, edge_filter=f).bridges == before


def oracle_bridges(n, edges):
    return sorted(bridge_cuts(n, edges))


@pytest.mark.parametrize("seed", range(30))
def test_classify_matches_networkx(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 30))
    edges = [(int(rng.integers(0, v)), v) for v in range(1, n)]
    edges += [tuple(int(x) for x in rng.integers(0, n, size=2)) for _ in range(n // 2)]
    edges += [(v, u) for u, v in edges if rng.random() < 0.6]
    g = graph(n, edges)
    src, dst, _ = g.to_coo()
    m = len(src)
    categories = rng.integers(0, 6, size=int(rng.integers(0, m + 1))).tolist()
    max_category = int(rng.integers(0, 6))
    kept = [
        (int(u), int(v)) for e, (u, v) in enumerate(zip(src, dst))
        if e >= len(categories) or categories[e] <= max_category
    ]
    full = set(oracle_bridges(n, list(zip(src.tolist(), dst.tolist()))))
    expected = oracle_bridges(n, kept)
    bridges, types, structural, induced = classify(g, categories, max_category)
    assert bridges == expected
    assert types == ["STRUCTURAL" if b in full else "FILTER_INDUCED" for b in expected]
    assert structural == sum(b in full for b in expected)
    assert induced == len(expected) - structural


def plain_function(edge):
    return True


@pytest.mark.parametrize("bad", [None, plain_function, lambda e: True, nb.EdgeCategoryLabels()])
def test_classify_takes_only_a_native_filter(bad):
    g = graph(2, [(0, 1)])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        nb.classify_bridges(g, bad)


@pytest.mark.parametrize("max_category", [-1, 256, 1.0])
def test_make_category_filter_range(max_category):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        nb.make_category_filter(nb.EdgeCategoryLabels(), max_category)


def test_result_lists_are_fresh():
    g = graph(3, both_ways([(0, 1), (1, 2)]))
    c = nb.classify_bridges(g, nb.make_category_filter(nb.EdgeCategoryLabels(), 0))
    b = c.bridges
    b.append((7, 8))
    assert c.bridges == [(0, 1), (1, 2)]
    t = c.types
    assert t is not c.types and t == c.types
