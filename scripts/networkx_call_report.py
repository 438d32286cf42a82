#!/usr/bin/env python3
"""Checks a run of networkx's suite on the Nubrix backend (scripts/test_networkx_suite.sh).

    networkx_call_report.py LOG_DIR JUNIT_XML [--fallback]

1. Every function the backend claims (_nubrix_nx.FUNCTIONS) ran, answered by the backend,
   inside its own networkx test module (from the call log of scripts/networkx_call_log.py).
   Required with --fallback only: without it, networkx ends a test as an expected failure
   at its first call of a function the backend lacks, often before the call of interest.
2. Expected failures come only from networkx's own markers, from networkx's dispatch
   (a function the backend does not implement, or a call it declines, when networkx may
   not fall back), or from the backend's on_start_tests list with its reason; with
   --fallback (networkx runs whatever the backend declines) only the first and the last.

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
}

NOT_IMPLEMENTED = "not implemented by nubrix"


def _implemented_by_networkx(name: str) -> bool:
    import networkx as nx

    # Every function of networkx registers when networkx is imported; a name unknown here was
    # made by a test module of networkx's own suite.
    function = nx.utils.backends._registered_algorithms.get(name)
    return function is not None and "networkx" in getattr(function, "backends", {"networkx"})


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("log_dir", type=Path)
    parser.add_argument("junit_xml", type=Path)
    parser.add_argument("--fallback", action="store_true", help="networkx fell back to itself in this run")
    args = parser.parse_args()

    calls: dict[str, collections.Counter[str]] = collections.defaultdict(collections.Counter)
    for log in sorted(args.log_dir.glob("calls-*.tsv")):
        for line in log.read_text().splitlines():
            name, module = line.split("\t")
            calls[name][module] += 1
    gaps = []
    print(f"{'function':40} {'own module':62} test modules calling it")
    for name in FUNCTIONS:
        own = OWN_MODULES.get(name, [])
        hit = [m for m in own if calls[name][m]]
        print(f"{name:40} {(hit or own or ['(none listed)'])[0]:62} {len(calls[name])}")
        if not hit and args.fallback:
            gaps.append(f"{name} never ran in its own networkx test module {own}")

    causes: collections.Counter[str] = collections.Counter()
    for case in ET.parse(args.junit_xml).getroot().iter("testcase"):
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
