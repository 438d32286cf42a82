// GeoJSON and JSON Lines export of results.
#include "python/binding.h"

#include "analysis/export/geojson_writer.h"
#include "analysis/location/location_fragility.h"
#include "analysis/route_fragility/fragility_result.h"
#include "analysis/export/jsonl_writer.h"
#include "core/node_check.h"
#include "python/registration.h"

namespace nubrix::python {

// Registers three Python functions that turn results into text: two return a GeoJSON string dumped
// from a document built in memory, the third writes JSON Lines to a file. Each lambda converts or
// checks its Python arguments first and then calls the native function of the same name. Only the
// file writer releases the interpreter lock, which it can do because its inputs are native by
// then. The functions share no state and may be called in any order.
void register_export_api(py::module_& m) {
    m.def(
        "route_to_geojson",
        [](const ArrayGraph& graph, const IdListIn& path_ids, const FragilityResult* fragility) {
            // This conversion is given no graph, so it cannot tell whether an id exists in it. The
            // loop below does that: with 5 nodes, id 4 passes and id 5 raises IndexError.
            const std::vector<uint32_t> path = checked_ids(path_ids.object, {"route_to_geojson", "path"});
            // The writer skips nodes without a coordinate; Python gets no id past the graph.
            for (uint32_t node : path) require_node("route_to_geojson", "path node", node, graph.node_count());
            // None from Python arrives here as a null pointer and is passed on as it is, so the
            // writer has to accept null as "no fragility properties".
            return route_to_geojson(graph, path, fragility).dump();
        },
        py::arg("graph"), py::arg("path"), py::arg("fragility") = py::none(),
        "Serialize a route path to a GeoJSON LineString Feature (string). If a FragilityResult is supplied, its "
        "bottleneck/distance properties are attached."
        "\n\nParameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network, with node coordinates (nodes without one are skipped).\n"
        "path : sequence of int\n"
        "    Node ids of the route.\n"
        "fragility : FragilityResult, optional\n"
        "    A result whose primary distance and bottleneck edge are added to the properties.\n\n"
        "Returns\n"
        "-------\n"
        "str\n"
        "    The GeoJSON text.\n\n"
        "Raises\n"
        "------\n"
        "IndexError\n"
        "    If a path node is not below the node count.");

    m.def(
        "location_fragility_to_geojson",
        [](const LocationFragilityResult& result, const Coord& center) {
            // The lat and lon of a Coord can be set from Python without a range check, so the
            // point is checked on each call, before it becomes the geometry of the Feature.
            check_coord("location_fragility_to_geojson", "center", center);
            return location_fragility_to_geojson(result, center).dump();
        },
        py::arg("result"), py::arg("center"),
        "Serialize a LocationFragilityResult to a GeoJSON FeatureCollection (string)."
        "\n\nParameters\n"
        "----------\n"
        "result : LocationFragilityResult\n"
        "    The result.\n"
        "center : Coord\n"
        "    The analysed place.\n\n"
        "Returns\n"
        "-------\n"
        "str\n"
        "    The GeoJSON text: one Point Feature at center whose properties are the result's summary (the curve and "
        "per-sector values are not written).");

    m.def(
        "write_fragility_jsonl",
        [](const std::vector<FragilityResult>& results, const PairListIn& pairs, const FsPath& path) {
            // Reading the pairs touches Python objects, so it must finish before the lock is
            // released. The number of pairs is not compared with the number of results: for 3
            // results and 2 pairs, the third line gets source 0 and target 0.
            const std::vector<std::pair<uint32_t, uint32_t>> od_pairs =
                checked_node_pairs(pairs.object, {"write_fragility_jsonl", "od_pairs"});
            // The lists arrive as native copies; the file is written with the lock released.
            without_gil([&] { write_fragility_jsonl(results, od_pairs, path); });
        },
        py::arg("results"), py::arg("od_pairs"), py::arg("path"),
        "Write batch fragility results to JSON Lines (.jsonl). Always available (no Arrow)."
        "\n\nLine i holds source and target from od_pairs[i], primary_distance (null when unreachable), path_length and "
        "the bottleneck edge with its ratio and replacement distance.\n\n"
        "Parameters\n"
        "----------\n"
        "results : sequence of FragilityResult\n"
        "    The results, for instance of batch_fragility.\n"
        "od_pairs : sequence of (int, int)\n"
        "    The pair of each result (0, 0 where it is shorter).\n"
        "path : str or os.PathLike\n"
        "    The file, created or truncated.\n\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "    If the file cannot be opened or written.");
}

}  // namespace nubrix::python
