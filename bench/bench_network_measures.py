"""Edge betweenness and algebraic connectivity against NetworKit, rustworkx, igraph
and networkx.

Graphs: the DIMACS road graph of New York (264,346 nodes, 733,846 arcs weighted by
travel time) from ../shared/data/dimacs/USA-road-t.NY.gr.gz, a size x size unit
grid (both directions), and parts of both small enough for full runs.

1. Sampled betweenness on the two large graphs: a full run would take hours for
   every peer, so each side runs the same fixed sample of sources (the first k of
   our seeded shuffle, computed here with the reference engine of the tests).
   igraph takes the sources as given (and its scores, scaled by n / k, are
   checked against ours); NetworKit cannot take a source list, so its figure is
   EstimateBetweenness over k sources of its own choosing (node scores only, so
   it does a little less work than we do); rustworkx has no sampling at all.
2. Exact betweenness on mid-size graphs where every peer finishes: NetworKit's
   parallel Betweenness with edge scores, rustworkx (unweighted only, so on the
   grid), igraph, and networkx on a small grid only. Scores are checked.
3. Memory: the growth of the peak resident size of a fresh process while our
   betweenness runs on the road graph, against the per-thread work state
   (node state, predecessor slots, accumulators) the design predicts.
4. Algebraic connectivity against networkx.algebraic_connectivity (its default
   method) on graphs within our eigen-solver range (at most 50,000 nodes), the
   values compared to 1e-6 relative.

Times are the best of --runs runs (one run for the slowest peers). Goals: our
betweenness on --threads threads at least 1.5x faster than the fastest peer, on
one thread no slower than igraph; algebraic connectivity at least 10x faster than
networkx.

    PYTHONPATH=build/dev python bench/bench_network_measures.py [--quick] [--threads 8]
        [--sources 64] [--grid 1000] [--runs 3]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ARGS = None


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small graphs and samples: about a minute")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--sources", type=int, default=None, help="sampled sources (default 64, quick 16)")
    parser.add_argument("--grid", type=int, default=None, help="side of the large grid (default 1000, quick 400)")
    parser.add_argument("--runs", type=int, default=3)
    return parser.parse_args()


ARGS = parse_args()
# rustworkx sizes its thread pool from this variable when it first starts it.
os.environ["RAYON_NUM_THREADS"] = str(ARGS.threads)

import _nubrix as nb  # noqa: E402
from common import NY_ARCS, Mt19937_64, best_of, dimacs_arcs, shuffled  # noqa: E402

def ball(graph, size, centre):
    """The subgraph on the first `size` nodes a breadth-first search of the
    undirected view reaches from `centre`, ids renumbered in ascending order."""
    import scipy.sparse as sp
    from scipy.sparse.csgraph import breadth_first_order
    s, t, w = graph.to_coo()
    n = graph.node_count
    m = sp.csr_matrix((np.ones(len(s)), (s, t)), shape=(n, n))
    order = breadth_first_order(m, centre, directed=False, return_predecessors=False)[:size]
    keep = np.zeros(n, bool)
    keep[order] = True
    new_id = np.cumsum(keep) - 1
    inside = keep[s] & keep[t]
    return nb.Graph.from_coo(int(keep.sum()), new_id[s[inside]].astype(np.uint32),
                             new_id[t[inside]].astype(np.uint32), w[inside])


def simple(graph):
    """The graph without self loops and with one arc per ordered pair (the
    lightest): NetworKit counts shortest paths by nodes, not by parallel arcs."""
    s, t, w = graph.to_coo()
    keep = s != t
    s, t, w = s[keep], t[keep], w[keep]
    order = np.lexsort((w, t, s))
    s, t, w = s[order], t[order], w[order]
    first = np.ones(len(s), bool)
    first[1:] = (s[1:] != s[:-1]) | (t[1:] != t[:-1])
    return nb.Graph.from_coo(graph.node_count, s[first], t[first], w[first])


def with_threads(threads, fn):
    before = nb.max_threads()
    nb.set_max_threads(threads)
    try:
        return fn()
    finally:
        nb.set_max_threads(before)


def coo(graph):
    s, t, w = graph.to_coo()
    return s.astype(np.int64), t.astype(np.int64), w


def unit_weights(w):
    return bool(len(w)) and bool(np.all(w == w[0]))


def igraph_graph(graph):
    import igraph as ig
    s, t, _ = coo(graph)
    return ig.Graph(n=graph.node_count, edges=np.column_stack([s, t]), directed=True)


def networkit_graph(graph, weighted):
    import networkit as nk
    s, t, w = coo(graph)
    g = nk.Graph(graph.node_count, weighted=weighted, directed=True)
    if weighted:
        g.addEdges((w, (s, t)), checkMultiEdge=False)
    else:
        g.addEdges((s, t), checkMultiEdge=False)
    g.indexEdges()
    return g


def check(name, ours, theirs, scale=1.0):
    ours = np.asarray(ours)
    theirs = np.asarray(theirs, dtype=float) * scale
    finite = np.isfinite(theirs)
    if not np.allclose(ours[finite], theirs[finite], rtol=1e-9, atol=1e-9):
        bad = np.flatnonzero(~np.isclose(ours, theirs, rtol=1e-9, atol=1e-9) & finite)[:5]
        sys.exit(f"{name}: scores differ at {bad}: ours {ours[bad]} theirs {theirs[bad]}")
    return int(np.count_nonzero(~finite))


def line(kind, name, figures, extra=""):
    text = "  ".join(f"{label} {seconds:.3f} s" for label, seconds in figures)
    print(f"{kind:<12} {name:<18} {text}{('  ' + extra) if extra else ''}", flush=True)


GOALS = []


def sampled_case(name, graph, k, seed=42):
    import networkit as nk
    n = graph.node_count
    s, t, w = coo(graph)
    weighted = not unit_weights(w)
    config = nb.BetweennessConfig()
    config.sample_sources, config.seed = k, seed
    t1, r1 = best_of(ARGS.runs, lambda: with_threads(1, lambda: nb.edge_betweenness(graph, config)))
    tt, _ = best_of(ARGS.runs, lambda: with_threads(ARGS.threads, lambda: nb.edge_betweenness(graph, config)))

    sources = shuffled(n, Mt19937_64(seed))[:k]
    gi = igraph_graph(graph)
    weights = w.tolist() if weighted else None
    ti, ei = best_of(1, lambda: gi.edge_betweenness(directed=True, weights=weights, sources=sources))
    overflowed = check(f"{name} igraph", r1.edge_scores, ei, scale=n / k)

    gk = networkit_graph(graph, weighted)
    nk.setNumberOfThreads(1)
    tk1, _ = best_of(1, lambda: nk.centrality.EstimateBetweenness(gk, k, False, False).run())
    nk.setNumberOfThreads(ARGS.threads)
    tkt, _ = best_of(1, lambda: nk.centrality.EstimateBetweenness(gk, k, False, True).run())

    T = ARGS.threads
    fastest = min(ti, tkt)
    line("sampled", f"{name} k={k}", [("ours-1t", t1), (f"ours-{T}t", tt), ("igraph-1t", ti),
                                       ("networkit-1t", tk1), (f"networkit-{T}t", tkt)],
         f"per source {tt / k * 1e3:.1f} ms on {T} threads"
         + (f"; igraph inf/NaN on {overflowed} edges (path counts past 1e308)" if overflowed else ""))
    GOALS.append((f"{name}: {T} threads vs fastest peer", fastest / tt, 1.5))
    GOALS.append((f"{name}: 1 thread vs igraph", ti / t1, 1.0))


def exact_case(name, graph, with_networkx=False, goals=True):
    import networkit as nk
    import rustworkx as rx
    n = graph.node_count
    s, t, w = coo(graph)
    weighted = not unit_weights(w)
    T = ARGS.threads
    t1, r1 = best_of(ARGS.runs, lambda: with_threads(1, lambda: nb.edge_betweenness(graph)))
    tt, _ = best_of(ARGS.runs, lambda: with_threads(T, lambda: nb.edge_betweenness(graph)))
    figures = [("ours-1t", t1), (f"ours-{T}t", tt)]
    peers = []

    gk = networkit_graph(graph, weighted)
    nk.setNumberOfThreads(T)
    run = nk.centrality.Betweenness(gk, False, True)
    tk, _ = best_of(1, run.run)
    check(f"{name} networkit", r1.edge_scores, run.edgeScores()[:len(s)])
    figures.append((f"networkit-{T}t", tk))
    peers.append(tk)

    if not weighted:
        gr = rx.PyDiGraph()
        gr.add_nodes_from(range(n))
        gr.add_edges_from_no_data(list(zip(s.tolist(), t.tolist())))
        tr, er = best_of(1, lambda: rx.edge_betweenness_centrality(gr, normalized=False))
        check(f"{name} rustworkx", r1.edge_scores, [er[i] for i in range(len(s))])
        figures.append((f"rustworkx-{T}t", tr))
        peers.append(tr)

    gi = igraph_graph(graph)
    ti, ei = best_of(1, lambda: gi.edge_betweenness(directed=True, weights=w.tolist() if weighted else None))
    check(f"{name} igraph", r1.edge_scores, ei)
    figures.append(("igraph-1t", ti))
    peers.append(ti)

    if with_networkx:
        import networkx as nx
        g = nx.MultiDiGraph()
        g.add_nodes_from(range(n))
        g.add_weighted_edges_from(zip(s.tolist(), t.tolist(), w.tolist()))
        tx, ex = best_of(1, lambda: nx.edge_betweenness_centrality(g, normalized=False, weight="weight"))
        check(f"{name} networkx", r1.edge_scores, [ex[(u, v, 0)] for u, v in zip(s.tolist(), t.tolist())])
        figures.append(("networkx-1t", tx))
    line("exact", name, figures)
    if goals:
        GOALS.append((f"{name} exact: {T} threads vs fastest peer", min(peers) / tt, 1.5))
        GOALS.append((f"{name} exact: 1 thread vs igraph", ti / t1, 1.0))


MEMORY_CHILD = r"""
import json, sys, time
import _nubrix as nb

def peak_kb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

g = nb.Graph.load(sys.argv[1])
nb.set_max_threads(int(sys.argv[2]))
c = nb.BetweennessConfig()
c.sample_sources = int(sys.argv[3])
before = peak_kb()
r = nb.edge_betweenness(g, c)
print(json.dumps(dict(before_kb=before, peak_kb=peak_kb())))
"""


def memory_case(name, graph, k):
    n, m = graph.node_count, graph.edge_count
    with tempfile.TemporaryDirectory() as tmp:
        path = str(Path(tmp) / "graph.nbrx")
        graph.save(path)
        rows = []
        for threads in (1, ARGS.threads):
            out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, path, str(threads), str(k)],
                                 capture_output=True, text=True, check=True).stdout
            r = json.loads(out)
            rows.append((threads, (r["peak_kb"] - r["before_kb"]) / 1024.0))
    # Per thread: node state 32 n, predecessor slots 8 m, edge sums 8 m, node sums
    # 8 n, settle list 4 n and touched list 4 n, plus the heap.
    predicted = (48 * n + 16 * m) / 2**20
    text = "  ".join(f"{t} threads +{mb:.0f} MB" for t, mb in rows)
    per_thread = (rows[1][1] - rows[0][1]) / max(1, ARGS.threads - 1)
    print(f"{'memory':<12} {name:<18} {text}  (about {per_thread:.0f} MB per extra thread; work state "
          f"{predicted:.0f} MB per thread predicted; an n x n table would be {8 * n * n / 2**30:.0f} GiB)",
          flush=True)


def algebraic_case(name, graph):
    import networkx as nx
    s, t, _ = coo(graph)
    g = nx.Graph()
    g.add_nodes_from(range(graph.node_count))
    g.add_edges_from((u, v) for u, v in zip(s.tolist(), t.tolist()) if u != v)
    ours_t, ours = best_of(ARGS.runs, lambda: nb.algebraic_connectivity(graph))
    theirs_t, theirs = best_of(1, lambda: nx.algebraic_connectivity(g))
    rel = abs(ours - theirs) / abs(theirs)
    line("fiedler", name, [("ours", ours_t), ("networkx", theirs_t)],
         f"value {ours:.9g} vs {theirs:.9g} (relative difference {rel:.1e})")
    if rel > 1e-6:
        sys.exit(f"{name}: algebraic connectivity differs by {rel:.1e}")
    GOALS.append((f"{name}: algebraic connectivity vs networkx", theirs_t / ours_t, 10.0))


def main():
    quick = ARGS.quick
    k = ARGS.sources or (32 if quick else 128)
    side = ARGS.grid or (400 if quick else 1000)
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; {ARGS.threads} threads; "
          f"quick={quick}", flush=True)
    n, s, t, w = dimacs_arcs(NY_ARCS)
    ny = nb.Graph.from_coo(n, s, t, w)
    grid = nb.make_grid_graph(side, side)
    centre = 140000  # a node in the middle of the city's network

    sampled_case("NY", ny, k)
    sampled_case(f"grid-{side}x{side}", grid, k)

    exact_side = 40 if quick else 100
    exact_case(f"grid-{exact_side}x{exact_side}", nb.make_grid_graph(exact_side, exact_side))
    exact_case(f"NY-ball-{3000 if quick else 10000}", simple(ball(ny, 3000 if quick else 10000, centre)))
    # networkx only on a graph it finishes quickly; too small to say much of threads.
    exact_case("grid-20x20", nb.make_grid_graph(20, 20), with_networkx=True, goals=False)

    memory_case("NY", ny, k)

    algebraic_case("grid-60x60" if quick else "grid-200x200", nb.make_grid_graph(60, 60) if quick
                   else nb.make_grid_graph(200, 200))
    algebraic_case(f"NY-ball-{5000 if quick else 40000}", ball(ny, 5000 if quick else 40000, centre))

    print()
    for text, ratio, goal in GOALS:
        print(f"goal  {text:<48} {ratio:6.2f}x  (needs {goal:g}x)  {'met' if ratio >= goal else 'NOT met'}")


if __name__ == "__main__":
    main()
