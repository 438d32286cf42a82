"""Module functions pickle by reference, as Python functions do: loading gives back the very
function object, at every protocol, so joblib (loky worker processes) and Dask (dask.delayed
and Client.submit on a LocalCluster of processes) run them directly, and the results from
the other processes equal one call in this process."""
import os
import pickle

import pytest

import _nubrix as nb
from fragility_oracle import result_tuple

PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))
FUNCTIONS = sorted(name for name in dir(nb)
                   if not name.startswith("_") and type(getattr(nb, name)).__name__ == "builtin_function_or_method")
# Trips on the grid below: corner to corner both ways, a middle pair, and a node to itself.
TRIPS = [(0, 47), (47, 0), (9, 30), (5, 5)]


def test_the_table_holds_every_function():
    # The module has several dozen functions; a filter that matched none would prove nothing.
    assert len(FUNCTIONS) > 80 and {"route_fragility", "build_ch", "dijkstra", "set_max_threads"} <= set(FUNCTIONS)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_function_loads_as_itself(name):
    function = getattr(nb, name)
    for protocol in PROTOCOLS:
        assert pickle.loads(pickle.dumps(function, protocol=protocol)) is function, protocol


def test_the_package_names_pickle_as_the_same_functions():
    nubrix = pytest.importorskip("nubrix")
    for name in ("route_fragility", "batch_fragility", "load_osm_graph"):
        assert getattr(nubrix, name) is getattr(nb, name)
        assert pickle.loads(pickle.dumps(getattr(nubrix, name), protocol=5)) is getattr(nb, name)


def test_bound_methods_pickle_with_their_object():
    g = nb.make_grid_graph(4, 4)
    query = nb.CHQuery(nb.build_ch(g))
    distance = pickle.loads(pickle.dumps(query.distance, protocol=5))
    assert distance.__self__ is not query and distance(0, 15) == query.distance(0, 15)


@pytest.fixture(scope="module")
def network():
    """A 6 x 8 grid with its hierarchy and index: every trip has detours, so each result
    holds replacement distances as well as the route."""
    g = nb.make_grid_graph(6, 8)
    ch = nb.build_ch(g)
    return g, ch, nb.ShortcutIndex(ch)


@pytest.fixture(scope="module")
def in_process(network):
    g, ch, index = network
    return [result_tuple(nb.route_fragility(ch, index, g, s, t)) for s, t in TRIPS]


def test_joblib_runs_module_functions_in_worker_processes(network, in_process):
    joblib = pytest.importorskip("joblib", reason="joblib is not installed (requirements-dev.txt)")
    g, ch, index = network
    with joblib.parallel_config(backend="loky", n_jobs=2):
        results = joblib.Parallel()(joblib.delayed(nb.route_fragility)(ch, index, g, s, t) for s, t in TRIPS)
        distances = joblib.Parallel()(joblib.delayed(nb.dijkstra)(g, s) for s, _ in TRIPS)
        pids = set(joblib.Parallel()(joblib.delayed(os.getpid)() for _ in range(4)))
    assert [result_tuple(r) for r in results] == in_process
    assert [d.distances.tolist() for d in distances] == [nb.dijkstra(g, s).distances.tolist() for s, _ in TRIPS]
    assert pids and os.getpid() not in pids  # the calls ran in other processes


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed",
                                      reason="dask[distributed] is not installed (requirements-dask.txt)")
    import dask

    # The nannies would write OMP_NUM_THREADS=1 into this process's environment, and every
    # process started from here later (other tests' pools) would inherit it.
    with dask.config.set({"distributed.nanny.pre-spawn-environ.OMP_NUM_THREADS": None}):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=None, memory_limit=0)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def test_dask_submit_runs_a_module_function(client, network, in_process):
    g, ch, index = network
    futures = [client.submit(nb.route_fragility, ch, index, g, s, t, pure=False) for s, t in TRIPS]
    assert [result_tuple(r) for r in client.gather(futures)] == in_process
    assert os.getpid() not in set(client.run(os.getpid).values())


def test_dask_delayed_runs_a_module_function(client, network, in_process):
    import dask

    g, ch, index = network
    tasks = [dask.delayed(nb.route_fragility)(ch, index, g, s, t) for s, t in TRIPS]
    assert [result_tuple(r) for r in dask.compute(*tasks, scheduler=client)] == in_process
    # A graph built by one task and used by the next, all by module functions.
    built = dask.delayed(nb.build_ch)(dask.delayed(nb.make_grid_graph)(6, 8))
    index_task = dask.delayed(nb.ShortcutIndex)(built)
    on_cluster = dask.delayed(nb.route_fragility)(built, index_task, g, 0, 47).compute(scheduler=client)
    assert result_tuple(on_cluster) == in_process[0]
