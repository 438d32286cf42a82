"""Betweenness: networkx's betweenness_centrality and edge_betweenness_centrality.

The sums run natively (``_nubrix._nx_betweenness``) from the same sources, in the same
order and with the same tie rules as networkx's; the rescaling is networkx's _rescale,
factor for factor, applied to the whole array at once.
"""
from __future__ import annotations

import math
from collections.abc import Hashable
from itertools import chain
from operator import methodcaller
from typing import Any

import numpy as np
import numpy.typing as npt

import _nubrix

from .._ids import object_array
from .._optional import require
from .graph import Adjacency, NubrixGraph

nx = require("networkx", "the networkx backend")

_keys = methodcaller("keys")


def _sources(G: NubrixGraph, k: Any, seed: Any) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.uint32] | None]:
    """All nodes in order, or networkx's own sample of k of them (seed.sample over the node list)."""
    if k is None:
        return np.arange(len(G), dtype=np.uint32), None
    sample = nx.utils.create_py_random_state(seed).sample(list(G.nodes), k)
    ids = G.node_ids(sample)
    return ids, ids


def _native(G: NubrixGraph, weight: Hashable | None, operation: str) -> _nubrix.Graph:
    forward = G.topology.forward
    if weight is None:
        return forward.unit_graph()
    return forward.weighted_graph(G.weights(weight, operation))


def _rescale(scores: npt.NDArray[np.float64], n: int, *, normalized: bool, directed: bool, endpoints: bool = True,
             sampled: npt.NDArray[np.uint32] | None = None) -> npt.NDArray[np.float64]:
    k = None if sampled is None else len(sampled)
    N = n if endpoints else n - 1
    if N < 2:
        return scores
    K_source = N if k is None else k
    if k is None or endpoints:
        if normalized:
            scale = 1 / (K_source * (N - 1))
        else:
            scale = N / (K_source * (1 if directed else 2))
        return scores * scale if scale != 1 else scores
    assert sampled is not None
    correction = 1 if directed else 2
    if normalized:
        scale_source = 1 / ((K_source - 1) * (N - 1)) if K_source > 1 else math.nan
        scale_nonsource = 1 / (K_source * (N - 1))
    else:
        scale_source = N / ((K_source - 1) * correction) if K_source > 1 else math.nan
        scale_nonsource = N / (K_source * correction)
    factors = np.full(scores.size, scale_nonsource)
    factors[sampled] = scale_source
    rescaled: npt.NDArray[np.float64] = scores * factors
    return rescaled


def betweenness_centrality(G: NubrixGraph, k: Any = None, normalized: bool = True, weight: Hashable | None = None,
                           endpoints: bool = False, seed: Any = None) -> dict[Any, float]:
    n = len(G)
    if k == n:
        k = None
    # The weights first: a column left to networkx must be refused before the sample
    # advances the caller's generator, so that networkx's own run draws the same sources.
    graph = _native(G, weight, "betweenness_centrality")
    sources, sampled = _sources(G, k, seed)
    scores = _nubrix._nx_betweenness(graph, sources, weight is not None, bool(endpoints))
    scores = _rescale(scores, n, normalized=normalized, directed=G.is_directed(), endpoints=bool(endpoints),
                      sampled=sampled)
    return dict(zip(G.nodes, scores.tolist()))


class EdgeSlots:
    """The edges of G.edges() in its order, and the slot of every CSR entry among them.

    A directed graph's edges are its CSR entries; an undirected graph's are the entries
    u -> v with v not before u in node order (self loops included), and the entry v -> u
    shares the slot of u -> v."""

    def __init__(self, adjacency: Adjacency, directed: bool) -> None:
        self.ends: tuple[list[Any], list[Any]] | None = None
        # A simple graph's result dict with every key in place (values 0.0) and its keys in
        # order: copying the dict reuses its hash table (a copy of the memory), and filling
        # in the scores then finds each key by its hash without growing the table, in about
        # 60% of the time of building the dict anew (0.14 s against 0.24 s for New York's
        # 733,846 edges).
        self.template: dict[tuple[Any, Any], float] | None = None
        self.keys: list[tuple[Any, Any]] | None = None
        src = adjacency.sources()
        tgt = adjacency.targets.astype(np.int64)
        if directed:
            self.edges = np.arange(tgt.size, dtype=np.int64)
            self.slot = self.edges.astype(np.uint32)
            return
        n = max(1, adjacency.offsets.size - 1)
        forward = tgt >= src
        self.edges = np.flatnonzero(forward)
        slot = np.empty(tgt.size, dtype=np.int64)
        slot[self.edges] = np.arange(self.edges.size)
        keys = src[self.edges].astype(np.uint64) * np.uint64(n) + tgt[self.edges].astype(np.uint64)
        order = np.argsort(keys, kind="stable")
        back = np.flatnonzero(~forward)
        wanted = tgt[back].astype(np.uint64) * np.uint64(n) + src[back].astype(np.uint64)
        slot[back] = order[np.searchsorted(keys[order], wanted)]
        self.slot = slot.astype(np.uint32)


def _edge_slots(G: NubrixGraph) -> EdgeSlots:
    topology = G.topology
    slots: EdgeSlots | None = getattr(topology, "edge_slots", None)
    if slots is None:
        slots = EdgeSlots(topology.forward, topology.directed)
        topology.edge_slots = slots  # type: ignore[attr-defined]
    return slots


def edge_betweenness_centrality(G: NubrixGraph, k: Any = None, normalized: bool = True,
                                weight: Hashable | None = None, seed: Any = None) -> dict[Any, float]:
    n = len(G)
    graph = _native(G, weight, "edge_betweenness_centrality")  # before the sample, as above
    sources, sampled = _sources(G, k, seed)
    slots = _edge_slots(G)
    scores = _nubrix._nx_betweenness(graph, sources, weight is not None, False, slots.slot, slots.edges.size)
    scores = _rescale(scores, n, normalized=normalized, directed=G.is_directed(), sampled=sampled)
    forward = G.topology.forward
    if slots.ends is None:  # the (u, v) of every edge, made once per graph
        at = G.nodes.__getitem__
        slots.ends = (list(map(at, forward.sources()[slots.edges].tolist())),
                      list(map(at, forward.targets[slots.edges].tolist())))
    us, vs = slots.ends
    if not G.is_multigraph():
        if slots.template is None:
            slots.keys = list(zip(us, vs))
            slots.template = dict.fromkeys(slots.keys, 0.0)
        assert slots.keys is not None
        result = slots.template.copy()
        result.update(zip(slots.keys, scores.tolist()))
        return result
    # networkx's _add_edge_keys: a pair's score shared equally among its keys of the
    # pair's (lightest) weight; the other keys get 0.
    assert forward.key_counts is not None
    counts = forward.key_counts[slots.edges]
    first_key = np.concatenate(([0], np.cumsum(forward.key_counts)[:-1]))[slots.edges]
    key_index = np.repeat(first_key - np.concatenate(([0], np.cumsum(counts)[:-1])), counts) + np.arange(counts.sum())
    if weight is None:
        ties = np.ones(key_index.size, dtype=bool)
    else:
        column = G.weights(weight, "edge_betweenness_centrality")
        assert column.key_values is not None and column.values is not None
        ties = column.key_values[key_index] == np.repeat(column.values[slots.edges], counts)
    tie_counts = np.add.reduceat(ties.astype(np.int64), np.concatenate(([0], np.cumsum(counts)[:-1]))) \
        if ties.size else np.zeros(0, dtype=np.int64)
    shares = np.repeat(scores / np.maximum(tie_counts, 1), counts)
    values = np.where(ties, shares, 0.0)
    keys = list(chain.from_iterable(map(_keys, map(forward.data.__getitem__, slots.edges.tolist()))))
    triples = zip(np.repeat(object_array(us), counts).tolist(), np.repeat(object_array(vs), counts).tolist(), keys)
    return dict(zip(triples, values.tolist()))
