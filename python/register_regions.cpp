// Region assignment, boundaries, border edges, coarsening and the region file.
//
// Lists of regions read from a record are lists of views into it (pybind11 hands
// the reference-internal policy of def_readonly on to the elements), so changing
// the label of such an item changes the record. The bindings therefore copy an
// assignment (and every config) while the interpreter lock is held, then release
// the lock for the native call; the graph and border summaries cannot change from
// Python and are read in place.
#include "python/binding.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "geo/boundaries_geojson.h"
#include "geo/coarsening.h"
#include "geo/region_file.h"
#include "geo/regions.h"
#include "python/geo_state.h"
#include "python/registration.h"

namespace nubrix::python {

namespace {

py::object border_summaries_state(const BorderEdgeResult& r) {
    std::vector<const BorderEdgeSummary*> sorted;
    sorted.reserve(r.summaries.size());
    for (const auto& entry : r.summaries) sorted.push_back(&entry.second);
    std::sort(sorted.begin(), sorted.end(), [](const BorderEdgeSummary* a, const BorderEdgeSummary* b) {
        return std::make_pair(a->regions.region_a, a->regions.region_b) <
               std::make_pair(b->regions.region_a, b->regions.region_b);
    });
    py::list out(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) out[i] = py::cast(*sorted[i], py::return_value_policy::copy);
    return std::move(out);
}

void load_border_summaries(BorderEdgeResult& r, py::handle value) {
    const char* kClass = "BorderEdgeResult";
    for (py::handle item : geo_state::list_from(value, kClass, "summaries")) {
        if (!py::isinstance<BorderEdgeSummary>(item))
            bad_state(kClass, std::string("field 'summaries' must hold BorderEdgeSummary objects, got ") +
                                  Py_TYPE(item.ptr())->tp_name);
        const auto& summary = item.cast<const BorderEdgeSummary&>();
        const RegionPair key = summary.regions;
        if (key.region_a < 0 || key.region_a >= key.region_b)
            bad_state(kClass, "a summary joins regions " + std::to_string(key.region_a) + " and " +
                                  std::to_string(key.region_b) + "; expected 0 <= region_a < region_b");
        if (!r.summaries.emplace(key, summary).second)
            bad_state(kClass, "regions " + std::to_string(key.region_a) + " and " + std::to_string(key.region_b) +
                                  " have two summaries");
    }
}

}  // namespace

void register_regions_api(py::module_& m) {
    config_class<AssignmentConfig>(m, "AssignmentConfig")
        .def(py::init<>())
        .def_readwrite("seed", &AssignmentConfig::seed);

    config_class<RegionSpec>(m, "RegionSpec")
        .def(py::init<>())
        .def_readwrite("region_id", &RegionSpec::region_id)
        .def_readwrite("label", &RegionSpec::label)
        .def_readwrite("boundary", &RegionSpec::boundary);

    // A loaded state is checked as the region file is (region_id_of indexes
    // `regions` with the node's entry).
    result_class<RegionAssignment>(m, "RegionAssignment")
        .def_readonly("region_index", &RegionAssignment::region_index)
        .def_readonly("regions", &RegionAssignment::regions)
        .def_readonly("region_node_counts", &RegionAssignment::region_node_counts)
        .def_readonly("unassigned_count", &RegionAssignment::unassigned_count)
        .def(
            "region_id_of", [](const RegionAssignment& a, uint32_t node) { return lossy_str(a.region_id_of(node)); },
            py::arg("node"))
        .check_state([](const RegionAssignment& a) {
            const std::string fault = assignment_record_fault(a);
            if (!fault.empty()) throw std::invalid_argument(fault);
        });

    config_class<GeoJSONLoadConfig>(m, "GeoJSONLoadConfig")
        .def(py::init<>())
        .def_readwrite("region_id_property", &GeoJSONLoadConfig::region_id_property)
        .def_readwrite("label_property", &GeoJSONLoadConfig::label_property);

    m.def(
        "assign_nodes_to_regions",
        [](const ArrayGraph& graph, const std::vector<RegionSpec>& regions, const AssignmentConfig& config) {
            for (std::size_t i = 0; i < regions.size(); ++i)
                check_ring("assign_nodes_to_regions", "regions[" + std::to_string(i) + "].boundary",
                           regions[i].boundary.vertices);
            const AssignmentConfig copy = config;
            return without_gil([&] { return assign_nodes_to_regions(graph, regions, copy); });
        },
        py::arg("graph"), py::arg("regions"), py::arg("config") = AssignmentConfig(),
        "Assign graph nodes to geographic boundary regions");
    m.def(
        "load_regions_geojson",
        [](const FsPath& path, const GeoJSONLoadConfig& config) {
            const GeoJSONLoadConfig copy = config;
            return without_gil([&] { return load_regions_geojson(path, copy); });
        },
        py::arg("geojson_path"), py::arg("config") = GeoJSONLoadConfig(), "Load boundary regions from a GeoJSON file");
    m.def(
        "boundary_nodes",
        [](const ArrayGraph& graph, const RegionAssignment& assignment) {
            const RegionAssignment copy = assignment;
            return without_gil([&] { return boundary_nodes(graph, copy); });
        },
        py::arg("graph"), py::arg("assignment"), "Find nodes at region boundaries");

    m.def(
        "load_tiger_counties",
        [](const FsPath& path) { return without_gil([&] { return load_tiger_counties(path); }); },
        py::arg("geojson_path"), "Load TIGER county boundaries (GEOID/NAMELSAD)");
    m.def(
        "load_tiger_states", [](const FsPath& path) { return without_gil([&] { return load_tiger_states(path); }); },
        py::arg("geojson_path"),
        "Load TIGER state boundaries (STATEFP/NAME)");
    m.def(
        "load_tiger_cbsas", [](const FsPath& path) { return without_gil([&] { return load_tiger_cbsas(path); }); },
        py::arg("geojson_path"),
        "Load TIGER CBSA boundaries (CBSAFP/NAME)");
    m.def(
        "load_tiger_places", [](const FsPath& path) { return without_gil([&] { return load_tiger_counties(path); }); },
        py::arg("geojson_path"),
        "Load TIGER place boundaries (GEOID/NAMELSAD)");
    m.def(
        "load_tiger_urban_areas",
        [](const FsPath& path) { return without_gil([&] { return load_tiger_urban_areas(path); }); },
        py::arg("geojson_path"),
        "Load TIGER urban area boundaries (UACE10/NAME10). These are the 2010 field names; 2020 files name "
        "them UACE20/NAME20: read those with load_regions_geojson and a GeoJSONLoadConfig whose "
        "region_id_property is \"UACE20\" and label_property \"NAME20\".");

    config_class<RegionPair>(m, "RegionPair")
        .def(py::init<>())
        .def_readwrite("region_a", &RegionPair::region_a)
        .def_readwrite("region_b", &RegionPair::region_b);

    result_class<BorderEdgeSummary>(m, "BorderEdgeSummary")
        .def_readonly("regions", &BorderEdgeSummary::regions)
        .def_readonly("edge_count", &BorderEdgeSummary::edge_count)
        .def_readonly("total_weight", &BorderEdgeSummary::total_weight)
        .def_readonly("min_weight", &BorderEdgeSummary::min_weight)
        .def_readonly("max_weight", &BorderEdgeSummary::max_weight)
        .state("alternate_weight", &BorderEdgeSummary::alternate_weight);

    // The summaries map is not exposed; it travels with the object into coarsen_graph
    // (and in the pickled state, as its summaries in ascending pair order, each
    // stored again under its own pair).
    result_class<BorderEdgeResult>(m, "BorderEdgeResult")
        .def_readonly("total_border_edges", &BorderEdgeResult::total_border_edges)
        .def_readonly("connected_pairs", &BorderEdgeResult::connected_pairs)
        .def_readonly("unassigned_edges", &BorderEdgeResult::unassigned_edges)
        .state("summaries", &border_summaries_state, &load_border_summaries)
        .check_state([](const BorderEdgeResult& r) {
            // What summarize_border_edges gives; coarsen_graph compares the rest
            // with a fresh summary of its graph.
            uint64_t total = 0;
            for (const auto& entry : r.summaries) total += entry.second.edge_count;
            if (r.connected_pairs != r.summaries.size())
                throw std::invalid_argument("connected_pairs " + std::to_string(r.connected_pairs) + " but " +
                                            std::to_string(r.summaries.size()) + " summaries");
            if (total != r.total_border_edges)
                throw std::invalid_argument("total_border_edges " + std::to_string(r.total_border_edges) +
                                            " but the summaries count " + std::to_string(total) + " edges");
        });

    m.def(
        "summarize_border_edges",
        [](const ArrayGraph& graph, const RegionAssignment& assignment) {
            const RegionAssignment copy = assignment;
            return without_gil([&] { return summarize_border_edges(graph, copy); });
        },
        py::arg("graph"), py::arg("assignment"), "Summarize edges crossing region boundaries");

    // edge_weight_mode is for native callers; the state carries it all the same.
    config_class<CoarseningConfig>(m, "CoarseningConfig")
        .def(py::init<>())
        .def_readwrite("compute_centroids", &CoarseningConfig::compute_centroids)
        .def_readwrite("min_border_edges", &CoarseningConfig::min_border_edges)
        .state("edge_weight_mode", &CoarseningConfig::edge_weight_mode);

    // The coarse graph belongs to the result: the Graph object that `graph` returns
    // refers to it and keeps the result alive.
    result_class<CoarseningResult>(m, "CoarseningResult")
        .def_property_readonly(
            "graph", [](py::handle self) { return owned_graph(self.cast<const CoarseningResult&>().graph.get(), self); })
        .def_readonly("region_labels", &CoarseningResult::region_labels)
        .def_readonly("region_ids", &CoarseningResult::region_ids)
        .def_readonly("node_counts", &CoarseningResult::node_counts)
        .def_readonly("internal_edge_counts", &CoarseningResult::internal_edge_counts)
        .state(
            "graph", [](const CoarseningResult& r) { return geo_state::owned_graph_state(r, r.graph.get()); },
            [](CoarseningResult& r, py::handle value) {
                r.graph = geo_state::owned_graph_from(value, "CoarseningResult", "graph");
            })
        .state("coarse_to_region", &CoarseningResult::coarse_to_region)
        .check_state([](const CoarseningResult& r) {
            // One entry per coarse node in every list; no graph, no entries.
            const std::size_t k = r.graph ? r.graph->node_count() : 0;
            const std::pair<const char*, std::size_t> lists[] = {
                {"coarse_to_region", r.coarse_to_region.size()}, {"region_labels", r.region_labels.size()},
                {"region_ids", r.region_ids.size()},             {"node_counts", r.node_counts.size()},
                {"internal_edge_counts", r.internal_edge_counts.size()}};
            for (const auto& [name, size] : lists)
                if (size != k)
                    throw std::invalid_argument(std::string(name) + " has " + std::to_string(size) +
                                                " entries for " + std::to_string(k) + " coarse nodes");
        });

    m.def(
        "coarsen_graph",
        [](const ArrayGraph& graph, const RegionAssignment& assignment, const BorderEdgeResult& border_edges,
           const CoarseningConfig& config) {
            const RegionAssignment assignment_copy = assignment;
            const CoarseningConfig config_copy = config;
            return without_gil([&] { return coarsen_graph(graph, assignment_copy, border_edges, config_copy); });
        },
        py::arg("graph"), py::arg("assignment"), py::arg("border_edges"), py::arg("config") = CoarseningConfig(),
        "Coarsen graph by collapsing regions to single nodes");
}

void register_region_file_api(py::module_& m) {
    m.def(
        "save_region_assignment",
        [](const RegionAssignment& assignment, const FsPath& path) {
            const RegionAssignment copy = assignment;
            without_gil([&] { save_region_assignment(copy, path); });
        },
        py::arg("assignment"), py::arg("path"), "Save a RegionAssignment to a binary file");
    m.def(
        "load_region_assignment",
        [](const FsPath& path) { return without_gil([&] { return load_region_assignment(path); }); }, py::arg("path"),
        "Load a RegionAssignment from a binary file");
}

}  // namespace nubrix::python
