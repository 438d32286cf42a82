#!/usr/bin/env python3
"""Checks a run of networkx's suite on the Nubrix backend (scripts/test_networkx_suite.sh).

    networkx_call_report.py LOG_DIR JUNIT_XML [--fallback] [--fallback-log DIR]

1. Every function the backend claims (_nubrix_nx.FUNCTIONS) ran, answered by the backend,
   inside its own networkx test module (from the call log of scripts/networkx_suite_plugin.py,
   which names the test of each call).

   This must hold in both legs. Without fallback networkx ends a test as an expected
   failure at its first call of any function the backend lacks, so a test module whose
   set-up calls such a function (test_weighted.py, test_unweighted.py, test_generic.py and
   test_connected.py make their graphs with convert_node_labels_to_integers, and
   test_connected.py joins them with union; networkx compares the backend's graphs with its
   own, which call relabel_nodes and union_all: the backend answers all four for that reason) would never reach the function of interest; a function
   listed in NOT_ANSWERED_WITHOUT_FALLBACK, with the reason, is excused from this leg. For a
   gap, --fallback-log (the log of the leg with fallback) names the tests of its own module
   in which the backend answered it, and the report lists where they stopped here.
2. Expected failures come only from networkx's own markers, from networkx's dispatch
   (a function the backend does not implement, or a call it declines, when networkx may
   not fall back), or from the backend's on_start_tests list with its reason; with
   --fallback only the first and the last.

Prints a table of the functions and the xfail counts by cause; exits 1 on a gap.
"""
from __future__ import annotations

import argparse
import collections
import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

from _nubrix_nx import FUNCTIONS

SHORTEST = "algorithms/shortest_paths/tests/"
COMPONENTS = "algorithms/components/tests/"
# The networkx test module(s) of each function: where networkx tests that function.
OWN_MODULES = {
    **{name: [SHORTEST + "test_weighted.py"] for name in FUNCTIONS
       if "dijkstra" in name},
    **{name: [SHORTEST + "test_unweighted.py"] for name in (
        "single_source_shortest_path", "single_source_shortest_path_length", "single_target_shortest_path",
        "single_target_shortest_path_length", "bidirectional_shortest_path", "all_pairs_shortest_path",
        "all_pairs_shortest_path_length")},
    "shortest_path": [SHORTEST + "test_generic.py"],
    "shortest_path_length": [SHORTEST + "test_generic.py"],
    "has_path": [SHORTEST + "test_generic.py"],
    "betweenness_centrality": ["algorithms/centrality/tests/test_betweenness_centrality.py"],
    "edge_betweenness_centrality": ["algorithms/centrality/tests/test_betweenness_centrality.py"],
    **{name: [COMPONENTS + "test_connected.py"] for name in (
        "connected_components", "number_connected_components", "is_connected", "node_connected_component")},
    **{name: [COMPONENTS + "test_strongly_connected.py"] for name in (
        "strongly_connected_components", "number_strongly_connected_components", "is_strongly_connected")},
    **{name: [COMPONENTS + "test_weakly_connected.py"] for name in (
        "weakly_connected_components", "number_weakly_connected_components", "is_weakly_connected")},
    "bridges": ["algorithms/tests/test_bridges.py"],
    "has_bridges": ["algorithms/tests/test_bridges.py"],
    "algebraic_connectivity": ["linalg/tests/test_algebraic_connectivity.py"],
    "articulation_points": [COMPONENTS + "test_biconnected.py"],
    "biconnected_components": [COMPONENTS + "test_biconnected.py"],
    "voronoi_cells": ["algorithms/tests/test_voronoi.py"],
    "shortest_simple_paths": ["algorithms/tests/test_simple_paths.py"],
    "descendants": ["algorithms/tests/test_dag.py"],
    "ancestors": ["algorithms/tests/test_dag.py"],
    "closeness_centrality": ["algorithms/centrality/tests/test_closeness_centrality.py"],
    "harmonic_centrality": ["algorithms/centrality/tests/test_harmonic_centrality.py"],
    "average_shortest_path_length": [SHORTEST + "test_generic.py"],
    "global_efficiency": ["algorithms/tests/test_efficiency.py"],
    "local_efficiency": ["algorithms/tests/test_efficiency.py"],
    **{name: ["algorithms/tests/test_distance_measures.py"] for name in (
        "eccentricity", "diameter", "radius", "center", "periphery")},
    **{name: ["algorithms/tree/tests/test_mst.py"] for name in (
        "minimum_spanning_edges", "maximum_spanning_edges", "minimum_spanning_tree", "maximum_spanning_tree")},
    "ego_graph": ["generators/tests/test_ego.py"],
    "relabel_nodes": ["tests/test_relabel.py"],
    "convert_node_labels_to_integers": ["tests/test_relabel.py"],
    "union": ["algorithms/operators/tests/test_binary.py"],
    "union_all": ["algorithms/operators/tests/test_all.py"],
}

#: Claimed functions that networkx's suite cannot reach without fallback, with the reason
#: (empty: every claimed function is answered in its own module in both legs).
NOT_ANSWERED_WITHOUT_FALLBACK: dict[str, str] = {}

NOT_IMPLEMENTED = "not implemented by nubrix"


def _implemented_by_networkx(name: str) -> bool:
    import networkx as nx

    # Every function of networkx registers when networkx is imported; a name unknown here was
    # made by a test module of networkx's own suite.
    function = nx.utils.backends._registered_algorithms.get(name)
    return function is not None and "networkx" in getattr(function, "backends", {"networkx"})


def _read_log(folder: Path) -> dict[str, dict[str, set[str]]]:
    """function -> test module -> the tests (node ids) in which the backend answered it."""
    calls: dict[str, dict[str, set[str]]] = collections.defaultdict(lambda: collections.defaultdict(set))
    for log in sorted(folder.glob("calls-*.tsv")):
        for line in log.read_text().splitlines():
            name, test = line.split("\t")
            calls[name][test.split("::", 1)[0]].add(test)
    return calls


def _junit_key(node_id: str) -> str:
    """A node id "a/b/test_c.py::Class::test[x]" as JUnit's classname.name, "a.b.test_c.Class.test[x]"."""
    module, _, rest = node_id.partition("::")
    return ".".join([module.removesuffix(".py").replace("/", "."), *rest.split("::")])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("log_dir", type=Path)
    parser.add_argument("junit_xml", type=Path)
    parser.add_argument("--fallback", action="store_true", help="networkx fell back to itself in this run")
    parser.add_argument("--fallback-log", type=Path, help="the call log of the leg with fallback (for a leg without)")
    args = parser.parse_args()

    calls = _read_log(args.log_dir)
    with_fallback = _read_log(args.fallback_log) if args.fallback_log else None
    cases = list(ET.parse(args.junit_xml).getroot().iter("testcase"))
    outcomes: dict[str, tuple[str, str]] = {}
    for case in cases:
        ended = next((child for child in case if child.tag in ("failure", "error", "skipped")), None)
        kind = "passed" if ended is None else ("xfailed" if ended.get("type") == "pytest.xfail" else ended.tag)
        outcomes[f"{case.get('classname')}.{case.get('name')}"] = (kind, "" if ended is None else ended.get("message", ""))

    gaps = []
    notes = []
    # Tests of its own module in which the backend answered each function: in this leg and,
    # for the leg without fallback, in the leg with it.
    header = f"{'function':38} {'own module':60} {'tests there':>11} {'modules':>7}"
    print(header + (f" {'with fallback':>13}" if with_fallback is not None else ""))
    for name in FUNCTIONS:
        own = OWN_MODULES.get(name, [])
        answered = sum(len(calls[name].get(m, ())) for m in own)
        row = f"{name:38} {(own or ['(none listed)'])[0]:60} {answered:11} {len(calls[name]):7}"
        if with_fallback is not None:
            row += f" {sum(len(with_fallback[name].get(m, ())) for m in own):13}"
        print(row)
        if answered:
            continue
        if args.fallback or with_fallback is None:
            gaps.append(f"{name} never ran in its own networkx test module {own}")
            continue
        excused = NOT_ANSWERED_WITHOUT_FALLBACK.get(name)
        # Without fallback: where the tests of its own module that reached it with fallback
        # stopped here.
        reached = sorted(set().union(*(with_fallback[name].get(m, set()) for m in own)))
        stops: collections.Counter[str] = collections.Counter()
        for test in reached:
            kind, message = outcomes.get(_junit_key(test), ("not run", ""))
            named = re.match(r"'([^']+)' not implemented by nubrix", message)
            stops[kind if kind != "xfailed" else named.group(1) if named else message] += 1
        where = (f"the {len(reached)} test(s) there that reached it with fallback stopped at "
                 + ", ".join(f"{stop} ({count})" for stop, count in stops.most_common())) if reached else \
            "no test there reached it with fallback either"
        if excused is None:
            gaps.append(f"{name} never ran in its own networkx test module {own} without fallback: {where}")
        else:
            notes.append(f"{name}: {excused}; {where}")
    if notes:
        print("excused from the leg without fallback (NOT_ANSWERED_WITHOUT_FALLBACK):")
        for note in notes:
            print("  " + note)

    causes: collections.Counter[str] = collections.Counter()
    for case in cases:
        skipped = case.find("skipped")
        if skipped is None or skipped.get("type") != "pytest.xfail":
            continue
        reason = skipped.get("message", "")
        named = re.match(r"'([^']+)' not implemented by nubrix", reason)
        if named and not _implemented_by_networkx(named.group(1)):
            cause = "a function networkx itself does not implement (networkx's own suite)"
        elif NOT_IMPLEMENTED in reason and "with the given arguments" in reason:
            cause = "declined by the backend for these arguments (networkx's dispatch, no fallback)"
        elif NOT_IMPLEMENTED in reason:
            cause = "a function the backend does not implement (networkx's dispatch, no fallback)"
        elif "networkx runs this call" in reason or "left to networkx" in reason:
            cause = "handed back to networkx by the backend (no fallback)"
        elif "nubrix:" in reason:
            cause = "listed in the backend's on_start_tests"
        else:
            cause = "networkx's own xfail marker"
        causes[cause] += 1
        if args.fallback and "no fallback" in cause:
            gaps.append(f"{case.get('classname')}.{case.get('name')} xfailed with fallback on: {reason}")
    print("xfailed, by cause:")
    for cause, count in causes.most_common():
        print(f"  {count:6}  {cause}")
    for gap in dict.fromkeys(gaps):
        print("GAP:", gap, file=sys.stderr)
    return 1 if gaps else 0


if __name__ == "__main__":
    sys.exit(main())
