"""Nubrix objects in process pools whose workers start fresh (spawn, forkserver).

Such a worker gets everything it works on through pickle: the graph, the hierarchy
and the shortcut index once (the pool's initializer), and its results back. The
answers must equal those of the parent, bit for bit, whatever the start method.
"""
import multiprocessing
import pickle
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import _nubrix as nb

_shared = {}


def _keep(graph, ch, index):
    _shared.update(graph=graph, ch=ch, index=index)


def _route_fragility(pair):
    return nb.route_fragility(_shared["ch"], _shared["index"], _shared["graph"], pair[0], pair[1])


def _batch(pairs):
    return nb.batch_fragility(_shared["ch"], _shared["index"], _shared["graph"], pairs)


def _matrix(args):
    ch, origins, destinations = args
    return nb.CHQuery(ch).distance_matrix(origins, destinations)


def _same_fragility(a, b):
    assert type(a) is type(b)
    assert a.primary_distance == b.primary_distance or (np.isinf(a.primary_distance) and np.isinf(b.primary_distance))
    assert list(a.primary_path) == list(b.primary_path)
    assert [(e.source, e.target, e.replacement_distance, e.fragility_ratio) for e in a.edge_fragilities] == [
        (e.source, e.target, e.replacement_distance, e.fragility_ratio) for e in b.edge_fragilities
    ]
    assert pickle.dumps(a) == pickle.dumps(b)


@pytest.fixture(scope="module")
def monaco(monaco_pbf):
    graph = nb.load_osm_graph(str(monaco_pbf), nb.SpeedProfile.car())
    ch = nb.build_ch(graph)
    return graph, ch, nb.ShortcutIndex(ch)


def _pairs(graph, count, seed=5):
    rng = np.random.default_rng(seed)
    nodes = rng.integers(0, graph.node_count, size=(count, 2))
    return [(int(s), int(t)) for s, t in nodes]


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_fresh_workers_get_inputs_by_pickle_and_return_equal_results(monaco, method):
    graph, ch, index = monaco
    pairs = _pairs(graph, 12)
    expected = [nb.route_fragility(ch, index, graph, s, t) for s, t in pairs]
    context = multiprocessing.get_context(method)
    with ProcessPoolExecutor(2, mp_context=context, initializer=_keep, initargs=(graph, ch, index)) as pool:
        got = list(pool.map(_route_fragility, pairs))
        batches = list(pool.map(_batch, [pairs[:6], pairs[6:]]))
        matrix = pool.submit(_matrix, (ch, [p[0] for p in pairs], [p[1] for p in pairs])).result()
    for a, b in zip(got, expected):
        _same_fragility(a, b)
    for a, b in zip(batches[0] + batches[1], nb.batch_fragility(ch, index, graph, pairs)):
        _same_fragility(a, b)
    local = nb.CHQuery(ch).distance_matrix([p[0] for p in pairs], [p[1] for p in pairs])
    assert np.array_equal(matrix, local)
