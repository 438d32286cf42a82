"""Bridge finding: ours against networkx.bridges on large generated graphs.

Run with the module on the path, e.g. PYTHONPATH=build/dev python bench/bench_bridges.py
Prints one line per case: name, input, our best time, the peer's best time and
their ratio (ours / peer).
"""
import sys

import networkx as nx
import numpy as np

import _nubrix as nb
from common import best_of


def grid_with_trees(rows, cols, keep, tree_nodes, seed):
    """A rows x cols grid with a fraction `keep` of its links, plus random trees
    hung off it; every link two-way."""
    rng = np.random.default_rng(seed)
    ids = np.arange(rows * cols, dtype=np.int64).reshape(rows, cols)
    us = np.concatenate([ids[:, :-1].ravel(), ids[:-1, :].ravel()])
    vs = np.concatenate([ids[:, 1:].ravel(), ids[1:, :].ravel()])
    mask = rng.random(len(us)) < keep
    us, vs = us[mask], vs[mask]
    grid_n = rows * cols
    new = np.arange(grid_n, grid_n + tree_nodes, dtype=np.int64)
    # Each tree node hangs off a grid node or an earlier tree node.
    parent = (rng.random(tree_nodes) * new).astype(np.int64)
    us = np.concatenate([us, parent])
    vs = np.concatenate([vs, new])
    n = grid_n + tree_nodes
    src = np.concatenate([us, vs]).astype(np.uint32)
    dst = np.concatenate([vs, us]).astype(np.uint32)
    return n, src, dst


def bridge_set_from_flags(graph, flags):
    s, t, _ = graph.to_coo()
    s, t = s[flags == 1].astype(np.int64), t[flags == 1].astype(np.int64)
    return set(zip(np.minimum(s, t).tolist(), np.maximum(s, t).tolist()))


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    peer_runs = max(1, runs // 2)
    cases = [
        ("grid-300x300+30k-tree", (300, 300, 0.9, 30_000, 1)),
        ("grid-1000x1000+200k-tree", (1000, 1000, 0.9, 200_000, 2)),
    ]
    for label, args in cases:
        n, src, dst = grid_with_trees(*args)
        g = nb.Graph.from_coo(n, src, dst, np.ones(len(src)))
        accept_all = nb.make_category_filter(nb.EdgeCategoryLabels(), 0)

        nxg = nx.Graph()
        nxg.add_nodes_from(range(n))
        nxg.add_edges_from(zip(src[: len(src) // 2].tolist(), dst[: len(dst) // 2].tolist()))
        t_nx, nx_bridges = best_of(peer_runs, lambda: list(nx.bridges(nxg)))
        expected = {(min(a, b), max(a, b)) for a, b in nx_bridges}

        t_info, info = best_of(runs, lambda: nb.bridge_edge_info(g))
        assert bridge_set_from_flags(g, info.is_bridge) == expected
        t_list, cls = best_of(runs, lambda: nb.classify_bridges(g, accept_all))
        assert cls.bridges == sorted(expected)

        for name, ours in (("bridge_edge_info", t_info), ("classify_bridges", t_list)):
            print(f"{name}  {label}  ours {ours * 1e3:.0f} ms  networkx {t_nx * 1e3:.0f} ms  "
                  f"ratio {ours / t_nx:.4f}  ({len(expected)} bridges, {g.edge_count} edges)", flush=True)


if __name__ == "__main__":
    main()
