"""The edge sampler: every strategy against a Python model of its draws on the
reference engine, the fallbacks, the result lengths, statistical shares over
seeds, and the Python API."""
import gc
import math
from bisect import bisect_left

import numpy as np
import pytest

import _nubrix as nb
from reference_rng import Mt19937_64, bounded, shuffled, uniform01

S = nb.SamplingStrategy


# --- the model --------------------------------------------------------------------

def haversine_m(a, b):
    """The library's haversine, operation for operation."""
    k = 0.017453292519943295
    s1 = math.sin((b[0] - a[0]) * k * 0.5)
    s2 = math.sin((b[1] - a[1]) * k * 0.5)
    h = math.cos(a[0] * k) * math.cos(b[0] * k) * s2 * s2 + s1 * s1
    return math.atan2(math.sqrt(h), math.sqrt(1 - h)) * 12742000.0


def apply(items, perm):
    return [items[p] for p in perm]


def model_uniform(cfg, cand):
    n = min(cfg.target_count, len(cand))
    return apply(cand, shuffled(len(cand), Mt19937_64(cfg.seed)))[:n]


def model_importance(cfg, cand):
    if not cfg.weights:
        return model_uniform(cfg, cand)
    cum, total = [], 0.0
    for e in cand:
        w = cfg.weights[e] if e < len(cfg.weights) else 0.0
        if w > 0:
            total += w
        cum.append(total)
    if not total > 0:
        return model_uniform(cfg, cand)
    n = min(cfg.target_count, len(cand))
    rng, out, taken = Mt19937_64(cfg.seed), [], set()
    for _ in range(10 * n):
        if len(out) >= n:
            break
        at = min(bisect_left(cum, uniform01(rng) * total), len(cand) - 1)
        if at not in taken:
            taken.add(at)
            out.append(cand[at])
    return out


def grid_index(x, lo, step, cells):
    t = (x - lo) / step
    if not t > 0:
        return 0
    return cells - 1 if t >= cells - 1 else int(t)


def model_spatial(cfg, cand, mids):
    if mids is None or cfg.grid_rows == 0 or cfg.grid_cols == 0:
        return model_uniform(cfg, cand)
    lat0, lat1, lon0, lon1 = 90.0, -90.0, 180.0, -180.0
    for lat, lon in mids:
        lat0, lat1 = (lat if lat < lat0 else lat0), (lat if lat > lat1 else lat1)
        lon0, lon1 = (lon if lon < lon0 else lon0), (lon if lon > lon1 else lon1)
    h = (lat1 - lat0) / cfg.grid_rows
    w = (lon1 - lon0) / cfg.grid_cols
    h, w = (h if h > 0 else 1.0), (w if w > 0 else 1.0)
    cells = {}
    for e, (lat, lon) in zip(cand, mids):
        cell = grid_index(lat, lat0, h, cfg.grid_rows) * cfg.grid_cols + grid_index(lon, lon0, w, cfg.grid_cols)
        cells.setdefault(cell, []).append(e)
    per = max(1, cfg.target_count // len(cells))
    rng, out = Mt19937_64(cfg.seed), []
    for cell in sorted(cells):
        out += apply(cells[cell], shuffled(len(cells[cell]), rng))[:per]
    if len(out) > cfg.target_count:
        out = apply(out, shuffled(len(out), rng))[:cfg.target_count]
    return out


def model_dispersed(cfg, cand, mids):
    """The plain farthest-point selection: every distance updated after every choice."""
    if mids is None:
        return model_uniform(cfg, cand)
    n = min(cfg.target_count, len(cand))
    first = bounded(Mt19937_64(cfg.seed), len(cand))
    out, chosen = [cand[first]], {first}
    gap = [haversine_m(mids[first], m) for m in mids]
    while len(out) < n:
        best, best_gap = -1, -1.0
        for i, g in enumerate(gap):
            if i not in chosen and g > best_gap:
                best, best_gap = i, g
        if best < 0 or best_gap < cfg.min_spacing_m:
            break
        out.append(cand[best])
        chosen.add(best)
        for i in range(len(cand)):
            if i not in chosen:
                d = haversine_m(mids[best], mids[i])
                if d < gap[i]:
                    gap[i] = d
    return out


def model_sample(graph, cfg):
    if cfg.target_count == 0 or graph.edge_count == 0:
        return []
    cand = list(range(graph.edge_count))
    mids = None
    if graph.has_coordinates:
        s, t, _ = graph.to_coo()
        xy = graph.node_coordinates()
        mids = [((xy[u][0] + xy[v][0]) / 2, (xy[u][1] + xy[v][1]) / 2) for u, v in zip(s.tolist(), t.tolist())]
    if cfg.strategy == S.IMPORTANCE_WEIGHTED:
        return model_importance(cfg, cand)
    if cfg.strategy == S.SPATIALLY_STRATIFIED:
        return model_spatial(cfg, cand, mids)
    if cfg.strategy == S.CLUSTER_DISPERSED:
        return model_dispersed(cfg, cand, mids)
    return model_uniform(cfg, cand)  # STRATIFIED_BY_CLASS has no labels from Python


# --- graphs -----------------------------------------------------------------------

def config(**fields):
    c = nb.SamplerConfig()
    for name, value in fields.items():
        setattr(c, name, value)
    return c


def random_graph(seed, n, m, coords="box"):
    """Random multigraph with parallel edges, self loops and nodes without
    out-edges (every tenth node only receives)."""
    rng = np.random.default_rng(seed)
    src = rng.integers(0, n, m)
    src[src % 10 == 3] = 0
    dst = rng.integers(0, n, m)
    xy = None
    if coords == "box":
        xy = np.column_stack([rng.uniform(40.5, 41.0, n), rng.uniform(-74.2, -73.7, n)])
    elif coords == "clustered":
        centres = rng.uniform([40.0, -75.0], [41.0, -73.0], (4, 2))
        xy = centres[rng.integers(0, 4, n)] + rng.normal(0.0, 0.01, (n, 2))
        xy[: n // 8] = xy[0]  # a pile of equal midpoints
    return nb.Graph.from_coo(n, src.astype(np.uint32), dst.astype(np.uint32), rng.uniform(1, 5, m), xy)


@pytest.fixture(scope="module")
def box():
    return random_graph(1, 300, 900)


@pytest.fixture(scope="module")
def clustered():
    return random_graph(2, 240, 700, "clustered")


@pytest.fixture(scope="module")
def plain():
    return random_graph(3, 200, 600, coords=None)


# --- every strategy against the model --------------------------------------------

CASES = {
    "uniform": {"strategy": S.UNIFORM_RANDOM, "target_count": 37},
    "uniform-all": {"strategy": S.UNIFORM_RANDOM, "target_count": 5000},
    "by-class-no-labels": {"strategy": S.STRATIFIED_BY_CLASS, "target_count": 37},
    "importance": {"strategy": S.IMPORTANCE_WEIGHTED, "target_count": 40, "seed": 5},
    "importance-many": {"strategy": S.IMPORTANCE_WEIGHTED, "target_count": 600},
    "spatial": {"strategy": S.SPATIALLY_STRATIFIED, "target_count": 60, "grid_rows": 4, "grid_cols": 7},
    "spatial-over": {"strategy": S.SPATIALLY_STRATIFIED, "target_count": 9, "grid_rows": 6, "grid_cols": 6},
    "spatial-fine-grid": {"strategy": S.SPATIALLY_STRATIFIED, "target_count": 3000, "grid_rows": 50,
                             "grid_cols": 50},
    "dispersed": {"strategy": S.CLUSTER_DISPERSED, "target_count": 40, "min_spacing_m": 500.0, "seed": 8},
    "dispersed-zero-spacing": {"strategy": S.CLUSTER_DISPERSED, "target_count": 120, "min_spacing_m": 0.0},
    "dispersed-stops": {"strategy": S.CLUSTER_DISPERSED, "target_count": 500, "min_spacing_m": 2500.0},
}


def importance_weights(graph, seed):
    rng = np.random.default_rng(seed)
    w = rng.exponential(1.0, graph.edge_count)
    w[rng.random(graph.edge_count) < 0.3] = 0.0
    w[rng.random(graph.edge_count) < 0.1] = -2.0  # counts as 0
    w[5] = math.nan  # counts as 0
    w[graph.edge_count - 20:] = 0.0  # the last edges weigh 0
    return list(w)


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("which", ["box", "clustered", "plain"])
def test_each_strategy_follows_the_model(request, case, which):
    graph = request.getfixturevalue(which)
    cfg = config(**CASES[case])
    if cfg.strategy == S.IMPORTANCE_WEIGHTED:
        cfg.weights = importance_weights(graph, 4)
    got = nb.EdgeSampler(graph).sample(cfg)
    assert got == model_sample(graph, cfg)
    assert len(set(got)) == len(got)


def test_result_lengths(box):
    sampler, m = nb.EdgeSampler(box), box.edge_count
    assert len(sampler.sample(config(target_count=100))) == 100
    assert sorted(sampler.sample(config(target_count=m + 10))) == list(range(m))
    weights = [0.0] * m
    weights[10], weights[20] = 1.0, 3.0
    # All weight on two edges: those two, after 50 draws for the five wanted.
    assert sorted(sampler.sample(config(strategy=S.IMPORTANCE_WEIGHTED, target_count=5, weights=weights))) == [
        10, 20]
    spatial = sampler.sample(config(strategy=S.SPATIALLY_STRATIFIED, target_count=50))
    assert len(spatial) <= 50
    spread = sampler.sample(config(strategy=S.CLUSTER_DISPERSED, target_count=50, min_spacing_m=1e7))
    assert len(spread) == 1  # nothing is 10,000 km away: only the random first edge


@pytest.mark.parametrize("strategy", list(S.__members__.values()))
def test_empty_cases_give_empty_lists(box, strategy):
    assert nb.EdgeSampler(box).sample(config(strategy=strategy, target_count=0)) == []
    empty = nb.Graph.from_coo(3, np.zeros(0, np.uint32), np.zeros(0, np.uint32), np.zeros(0))
    assert nb.EdgeSampler(empty).sample(config(strategy=strategy)) == []
    assert nb.EdgeSampler(empty).sample_pairs(config(strategy=strategy)) == []


@pytest.mark.parametrize(
    "fields",
    [
        {"strategy": S.SPATIALLY_STRATIFIED},
        {"strategy": S.CLUSTER_DISPERSED},
        {"strategy": S.STRATIFIED_BY_CLASS},
        {"strategy": S.IMPORTANCE_WEIGHTED},
        {"strategy": S.IMPORTANCE_WEIGHTED, "weights": lambda m: [(0.0, -1.0, math.nan)[e % 3] for e in range(m)]},
    ],
    ids=["spatial", "dispersed", "by-class", "importance-empty", "importance-no-positive"],
)
def test_missing_inputs_fall_back_to_uniform(plain, box, fields):
    for graph in (plain, box) if fields["strategy"] in (S.STRATIFIED_BY_CLASS, S.IMPORTANCE_WEIGHTED) else (plain,):
        sampler = nb.EdgeSampler(graph)
        uniform = sampler.sample(config(target_count=50, seed=13))
        given = {name: value(graph.edge_count) if callable(value) else value for name, value in fields.items()}
        assert sampler.sample(config(target_count=50, seed=13, **given)) == uniform


@pytest.mark.parametrize("rows, cols", [(0, 10), (10, 0)])
def test_zero_grid_dimension_falls_back_to_uniform(box, rows, cols):
    sampler = nb.EdgeSampler(box)
    assert sampler.sample(config(strategy=S.SPATIALLY_STRATIFIED, grid_rows=rows, grid_cols=cols)) == sampler.sample(
        config())


def test_grid_of_two_to_the_32_cells_is_refused(box, plain):
    # 65536 x 65536 wraps to 0 in 32 bits; the product is checked in 64.
    for graph in (box, plain):
        with pytest.raises(ValueError, match="grid_rows x grid_cols must be below 2\\^32"):
            nb.EdgeSampler(graph).sample(config(strategy=S.SPATIALLY_STRATIFIED, grid_rows=65536, grid_cols=65536))
    # Just below: the grid costs nothing per cell; every edge gets its own cell.
    cfg = config(strategy=S.SPATIALLY_STRATIFIED, grid_rows=65536, grid_cols=65535, target_count=50)
    assert nb.EdgeSampler(box).sample(cfg) == model_sample(box, cfg)
    # Other strategies ignore the grid.
    assert len(nb.EdgeSampler(box).sample(config(grid_rows=65536, grid_cols=65536))) == 100


def test_spatial_edge_cases():
    # All midpoints equal: one cell, min(count, target) edges in shuffled order.
    n = 6
    src = np.array([0, 1, 2, 3, 4, 5, 0], np.uint32)
    dst = np.array([1, 2, 3, 4, 5, 0, 1], np.uint32)
    same = nb.Graph.from_coo(n, src, dst, np.ones(7), np.tile([45.0, 7.0], (n, 1)))
    cfg = config(strategy=S.SPATIALLY_STRATIFIED, target_count=5)
    got = nb.EdgeSampler(same).sample(cfg)
    assert len(got) == 5 and got == model_sample(same, cfg)
    # Ten edges, one per cell of a 1 x 10 grid, target 5: one per cell, shuffled, five kept.
    k = 10
    xy = np.column_stack([np.zeros(2 * k), np.repeat(np.arange(k, dtype=float), 2)])
    line = nb.Graph.from_coo(2 * k, np.arange(0, 2 * k, 2, dtype=np.uint32), np.arange(1, 2 * k, 2, dtype=np.uint32),
                             np.ones(k), xy)
    cfg = config(strategy=S.SPATIALLY_STRATIFIED, target_count=5, grid_rows=1, grid_cols=k)
    got = nb.EdgeSampler(line).sample(cfg)
    assert len(got) == 5 and got == model_sample(line, cfg)
    # The largest latitude lands in the last row, not past it: with a 10 x 1 grid and
    # target 10, every edge of a north-south line is its own cell.
    ns = nb.Graph.from_coo(2 * k, np.arange(0, 2 * k, 2, dtype=np.uint32), np.arange(1, 2 * k, 2, dtype=np.uint32),
                           np.ones(k), xy[:, ::-1].copy())
    assert sorted(nb.EdgeSampler(ns).sample(config(strategy=S.SPATIALLY_STRATIFIED, target_count=k, grid_rows=k,
                                                   grid_cols=1))) == list(range(k))


def test_dispersed_keeps_its_spacing(clustered):
    cfg = config(strategy=S.CLUSTER_DISPERSED, target_count=200, min_spacing_m=3000.0, seed=3)
    got = nb.EdgeSampler(clustered).sample(cfg)
    s, t, _ = clustered.to_coo()
    xy = clustered.node_coordinates()
    mids = [((xy[s[e]][0] + xy[t[e]][0]) / 2, (xy[s[e]][1] + xy[t[e]][1]) / 2) for e in got]
    closest = min(haversine_m(a, b) for i, a in enumerate(mids) for b in mids[i + 1:])
    assert closest >= 3000.0
    assert 1 < len(got) < 200


def test_dispersed_on_a_graph_without_nan_coordinates():
    # Midpoints of NaN coordinates would have no comparable distance; a graph cannot
    # hold them, so every midpoint is comparable and the selection matches the model.
    n = 8
    xy = np.full((n, 2), np.nan)
    with pytest.raises(ValueError, match=r"^Graph.from_coo: coords\[0\].lat = nan is not a latitude"):
        nb.Graph.from_coo(n, np.arange(n - 1, dtype=np.uint32), np.arange(1, n, dtype=np.uint32), np.ones(n - 1), xy)
    cfg = config(strategy=S.CLUSTER_DISPERSED, target_count=5, min_spacing_m=0.0)
    xy[: n // 2] = np.column_stack([np.linspace(40, 41, n // 2), np.linspace(-74, -73, n // 2)])
    xy[n // 2:] = xy[0]
    g = nb.Graph.from_coo(n, np.arange(n - 1, dtype=np.uint32), np.arange(1, n, dtype=np.uint32), np.ones(n - 1), xy)
    for seed in range(6):
        cfg.seed = seed
        got = nb.EdgeSampler(g).sample(cfg)
        assert got == model_sample(g, cfg)


def test_sample_pairs_give_the_true_tail(box):
    sampler = nb.EdgeSampler(box)
    s, t, _ = box.to_coo()
    for strategy in S.__members__.values():
        cfg = config(strategy=strategy, target_count=80, seed=21)
        edges = sampler.sample(cfg)
        assert sampler.sample_pairs(cfg) == [(int(s[e]), int(t[e])) for e in edges]


def test_equal_configs_give_equal_lists_for_any_thread_count(box, thread_cap):
    sampler = nb.EdgeSampler(box)
    cfgs = [config(strategy=st, target_count=70) for st in S.__members__.values()]
    thread_cap(1)
    one = [sampler.sample(c) for c in cfgs]
    thread_cap(4)
    assert [sampler.sample(c) for c in cfgs] == one
    assert [nb.EdgeSampler(box).sample(c) for c in cfgs] == one


# --- statistical shares over fixed seeds -----------------------------------------

def within_binomial(count, trials, p, sigmas=4.0):
    return abs(count - trials * p) <= sigmas * math.sqrt(trials * p * (1 - p)) + 1


def test_importance_first_draw_follows_the_weights(box):
    m = box.edge_count
    weights = [0.0] * m
    shares = {3: 1.0, 50: 2.0, 400: 7.0}
    for e, w in shares.items():
        weights[e] = w
    sampler = nb.EdgeSampler(box)
    trials = 3000
    counts = {e: 0 for e in shares}
    for seed in range(trials):
        (e,) = sampler.sample(config(strategy=S.IMPORTANCE_WEIGHTED, target_count=1, weights=weights, seed=seed))
        counts[e] += 1
    for e, w in shares.items():
        assert within_binomial(counts[e], trials, w / 10.0), (e, counts[e])


def test_uniform_includes_every_edge_equally(plain):
    sampler = nb.EdgeSampler(plain)
    m, n, trials = plain.edge_count, 60, 400
    hits = np.zeros(m, int)
    for seed in range(trials):
        hits[sampler.sample(config(target_count=n, seed=seed))] += 1
    p = n / m
    assert all(within_binomial(h, trials, p, sigmas=4.5) for h in hits)
    assert abs(hits.mean() - trials * p) < 1e-9


def test_spatial_takes_one_share_per_cell(box):
    # A 3 x 3 grid and target 90: ten per non-empty cell, so every cell with at
    # least ten midpoints gives exactly ten.
    cfg = config(strategy=S.SPATIALLY_STRATIFIED, target_count=90, grid_rows=3, grid_cols=3)
    got = nb.EdgeSampler(box).sample(cfg)
    s, t, _ = box.to_coo()
    xy = box.node_coordinates()
    mids = (xy[s] + xy[t]) / 2
    lo, hi = mids.min(axis=0), mids.max(axis=0)
    cell_of = np.minimum(((mids - lo) / ((hi - lo) / 3)).astype(int), 2)
    cells = cell_of[:, 0] * 3 + cell_of[:, 1]
    sizes = np.bincount(cells, minlength=9)
    taken = np.bincount(cells[got], minlength=9)
    assert (sizes > 0).all()
    assert list(taken) == [min(10, int(k)) for k in sizes]


# --- the Python API ---------------------------------------------------------------

def test_config_defaults_and_conversions():
    c = nb.SamplerConfig()
    assert (c.strategy, c.target_count, c.weights, c.proportional, c.grid_rows, c.grid_cols, c.min_spacing_m,
            c.seed) == (S.UNIFORM_RANDOM, 100, [], True, 10, 10, 500.0, 42)
    assert not hasattr(c, "category_labels") and not hasattr(c, "edge_filter")
    with pytest.raises(TypeError):
        nb.SamplerConfig(1)
    assert int(S.CLUSTER_DISPERSED) == 4 and S(2) == S.IMPORTANCE_WEIGHTED
    assert S.IMPORTANCE_WEIGHTED != 2
    assert not hasattr(nb, "UNIFORM_RANDOM")
    with pytest.raises(TypeError):
        c.strategy = 1
    with pytest.raises(TypeError):
        c.grid_rows = -1
    with pytest.raises(TypeError):
        c.target_count = 2**32
    kept = c.strategy
    c.strategy = S.IMPORTANCE_WEIGHTED
    assert kept == S.IMPORTANCE_WEIGHTED  # the object read earlier refers to the member
    weights = c.weights
    weights.append(1.0)
    assert c.weights == []
    c.weights = (1, 2.5)
    assert c.weights == [1.0, 2.5]
    c.min_spacing_m = 3
    assert c.min_spacing_m == 3.0


def test_sampler_keeps_its_graph_alive():
    sampler = nb.EdgeSampler(random_graph(9, 50, 140))
    gc.collect()
    edges = sampler.sample(config(target_count=140))
    assert sorted(edges) == list(range(140))
    assert len(sampler.sample_pairs(config(strategy=S.CLUSTER_DISPERSED, target_count=10, min_spacing_m=0.0))) == 10


def test_constructor_and_methods_refuse_bad_arguments(box):
    with pytest.raises(TypeError):
        nb.EdgeSampler()
    with pytest.raises(TypeError):
        nb.EdgeSampler(None)
    with pytest.raises(TypeError):
        nb.EdgeSampler(nb.SamplerConfig())
    sampler = nb.EdgeSampler(graph=box)
    with pytest.raises(TypeError):
        sampler.sample()
    with pytest.raises(TypeError):
        sampler.sample(None)
    assert sampler.sample(config=config(target_count=3)) == sampler.sample(config(target_count=3))
