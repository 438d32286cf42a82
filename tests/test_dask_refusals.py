"""What nubrix.dask refuses before any task runs, on a real in-process cluster: a shipping mode
it does not know, shipping by path without a shared folder, scattering while the scheduler's
active memory manager would drop the copies; and workers that lack the resource: none of them
is a RuntimeError, some of them a RuntimeWarning naming them."""
import warnings

import pytest

import _nubrix as nb

distributed = pytest.importorskip("distributed", reason="dask[distributed] is not installed (requirements-dask.txt)")
import nubrix.dask as nd  # noqa: E402


@pytest.fixture(scope="module")
def network():
    graph = nb.make_grid_graph(3, 3)
    ch = nb.build_ch(graph)
    return graph, ch, nb.ShortcutIndex(ch)


@pytest.fixture(scope="module")
def mixed():
    """One worker declaring the resource and one without it, in this process; the scheduler's
    active memory manager on, as it starts by default."""
    with distributed.SpecCluster(
            scheduler={"cls": distributed.Scheduler, "options": {"dashboard_address": ":0"}},
            workers={"with": {"cls": distributed.Worker, "options": {"nthreads": 1, "resources": {nd.RESOURCE: 1}}},
                     "without": {"cls": distributed.Worker, "options": {"nthreads": 1}}}) as cluster, \
            distributed.Client(cluster) as client:
        client.wait_for_workers(2)
        yield client


# (case, keyword arguments of ship_network, words of the ValueError)
REFUSED = [
    ("an unknown mode", dict(how="ftp", shared_dir="."), "how must be 'path' or 'scatter', got 'ftp'"),
    ("by path without a folder", dict(how="path"), "shipping by path needs shared_dir"),
    ("scattered with the memory manager on", dict(how="scatter"), "active memory manager off"),
]


@pytest.mark.parametrize("kwargs, words", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_shipping_that_cannot_work_is_refused_before_anything_is_sent(mixed, network, kwargs, words):
    with pytest.raises(ValueError, match=words):
        nd.ship_network(mixed, *network, **kwargs)
    assert mixed.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) == 0


def test_workers_without_the_resource_are_named(mixed, thread_cap):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        caps = nd.prepare_workers(mixed, threads=1)
    lacking = [w for w in caught if issubclass(w.category, RuntimeWarning) and "lack the resource" in str(w.message)]
    assert len(lacking) == 1
    workers = mixed.scheduler_info()["workers"]
    without = next(a for a, w in workers.items() if not w.get("resources"))
    assert str(lacking[0].message).startswith("1 worker(s) lack the resource nubrix=1")
    assert without in str(lacking[0].message)
    assert set(caps) == set(workers)


def fail_first(network, part):
    """A task that fails on part 0 at once and takes a second on any other."""
    import time

    if part == [0]:
        raise ValueError("part 0 fails")
    time.sleep(1.0)
    return part


def test_a_failed_task_cancels_the_tasks_of_its_run(mixed):
    import time

    with pytest.raises(ValueError, match="part 0 fails") as caught:
        nd.run_tasks(mixed, fail_first, None, [[0], [1], [2], [3], [4]], "failing")
    deadline = time.monotonic() + 3.0
    while time.monotonic() < deadline:
        left = mixed.run_on_scheduler(lambda dask_scheduler: [str(k) for k in dask_scheduler.tasks
                                                              if str(k).startswith("failing")])
        if not left:
            break
        time.sleep(0.05)
    assert left == [] and caught.value is not None  # the run's futures are still held here
