"""Batch fragility on a Dask cluster against one process, on New York's road graph.

20,000 stratified O-D pairs (the DIMACS travel-time graph, its hierarchy built here): one
batch_fragility call in this process on all cores, then the same pairs split into tasks on a
LocalCluster of 1, 2 and 4 worker processes sharing those cores (threads per worker = cores /
workers), through nubrix.dask. Each cluster run is checked to equal the one call bit
for bit. The network is shipped to each cluster's workers both ways the command offers, by
shared path and by scatter, and the one-off cost (seconds, bytes per worker, worker memory) is
printed against the one-process run. Goals: shipping under 10% of the one-process run, a
cluster run within 1.15 times it.

    python bench/bench_dask.py [--pairs 20000] [--chunk-size 250] [--workers 1 2 4] [--rounds 5]

The pairs are dealt into --rounds slices, and every slice is run by the one process and by each
cluster in turn (the clusters stay up throughout), so that a change in the machine's load during
the minutes this takes weighs on every set-up alike; the times are summed over the slices.
"""
import argparse
import contextlib
import os
import tempfile
import time

import dask
import psutil
from distributed import Client, LocalCluster

import _nubrix as nb
import nubrix.dask as nd
from common import DATA, mib, new_york_parallel_hierarchy

GOAL_SHIP = 0.10
GOAL_RUN = 1.15


def worker_rss(client):
    return client.run(lambda: psutil.Process().memory_info().rss)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=20_000)
    parser.add_argument("--chunk-size", type=int, default=250)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--rounds", type=int, default=5, help="slices of the pairs, each run by every set-up")
    args = parser.parse_args()

    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cpus")
    if not (DATA / "dimacs" / "USA-road-t.NY.gr.gz").exists():
        print("New York DIMACS files not found under ../shared/data/dimacs: nothing to run")
        return
    graph, ch, index, read_s, build_s = new_york_parallel_hierarchy(shortcut_index=True)
    print(f"new-york  {graph.node_count} nodes  {graph.edge_count} edges  read {read_s:.1f} s  "
          f"hierarchy and index {build_s:.1f} s")
    sampling = nb.SamplingConfig()
    sampling.total_samples = args.pairs
    sampling.seed = args.seed
    start = time.perf_counter()
    pairs = nb.stratified_sample(graph, ch, sampling)
    print(f"sample    {len(pairs)} stratified pairs in {time.perf_counter() - start:.1f} s")

    cores = nb.max_threads()
    rounds = [pairs[i::args.rounds] for i in range(args.rounds)]
    clusters = []
    with contextlib.ExitStack() as stack:
        for workers in args.workers:
            threads = max(1, cores // workers)
            # The active memory manager off: it would drop the scattered copies (see ship_network).
            with dask.config.set({"distributed.scheduler.active-memory-manager.start": False,
                                  # keeps OMP_NUM_THREADS=1 out of this process's environment
                                  "distributed.nanny.pre-spawn-environ.OMP_NUM_THREADS": None}):
                cluster = stack.enter_context(LocalCluster(n_workers=workers, threads_per_worker=threads,
                                                           processes=True, resources={nd.RESOURCE: 1},
                                                           dashboard_address=None, memory_limit=0))
            client = stack.enter_context(Client(cluster))
            shared = stack.enter_context(tempfile.TemporaryDirectory(prefix="nubrix-bench-"))
            nd.prepare_workers(client, threads)
            before = worker_rss(client)
            files, path_s, path_bytes = nd.ship_network(client, graph, ch, index, how="path", shared_dir=shared)
            rss = max(after - before[w] for w, after in worker_rss(client).items())
            scattered, scatter_s, scatter_bytes = nd.ship_network(client, graph, ch, index, how="scatter")
            nd.release_network(client, scattered)
            clusters.append(dict(workers=workers, threads=threads, client=client, network=files, run_s=0.0,
                                 path_s=path_s, path_bytes=path_bytes, scatter_s=scatter_s,
                                 scatter_bytes=scatter_bytes, rss=rss))

        # The pairs in rounds, each run by every set-up in turn, so that a change in the machine's
        # load during these minutes weighs on all of them alike.
        single = 0.0
        for r, part in enumerate(rounds):
            nb.set_max_threads(cores)
            start = time.perf_counter()
            reference = nb.batch_fragility(ch, index, graph, part)
            single += time.perf_counter() - start
            for c in clusters:
                start = time.perf_counter()
                gathered = nd.fragility_on_cluster(c["client"], c["network"], part, args.chunk_size)
                c["run_s"] += time.perf_counter() - start
                assert nd.same_results(gathered, reference), f"{c['workers']} workers: results differ from one call"
            print(f"round {r + 1}/{len(rounds)}  load average {os.getloadavg()[0]:.1f}  one process {single:.1f} s  "
                  + "  ".join(f"{c['workers']} x {c['threads']} {c['run_s']:.1f} s" for c in clusters))

    print()
    for c in clusters:
        label = f"new-york {len(pairs)} pairs  {c['workers']} x {c['threads']}"
        print(f"batch_fragility  {label}  cluster {c['run_s']:.1f} s  one process {single:.1f} s  "
              f"ratio {c['run_s'] / single:.2f}  (goal <= {GOAL_RUN}; identical to one call)")
        print(f"ship by path     {label}  {c['path_s']:.2f} s  {mib(c['path_bytes']):.0f} MiB read per worker  "
              f"ratio to one process {c['path_s'] / single:.3f}  (goal < {GOAL_SHIP})")
        print(f"ship by scatter  {label}  {c['scatter_s']:.2f} s  {mib(c['scatter_bytes']):.0f} MiB sent per worker  "
              f"ratio to one process {c['scatter_s'] / single:.3f}  path / scatter {c['path_s'] / c['scatter_s']:.2f}")
        print(f"worker memory    {label}  {mib(c['rss']):.0f} MiB more resident after the network loaded")


if __name__ == "__main__":
    main()
