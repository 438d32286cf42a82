// Region assignment, boundaries, border edges, coarsening and the region file.
//
// These bindings keep the interpreter lock for their whole call. Lists of regions
// read from a record are lists of views into it (pybind11 hands the reference-
// internal policy of def_readonly on to the elements), so changing the label of such
// an item changes the record.
#include "python/binding.h"

#include <string>
#include <utility>
#include <vector>

#include "geo/boundaries_geojson.h"
#include "geo/coarsening.h"
#include "geo/region_file.h"
#include "geo/regions.h"
#include "python/registration.h"

namespace nubrix::python {

void register_regions_api(py::module_& m) {
    config_class<AssignmentConfig>(m, "AssignmentConfig")
        .def(py::init<>())
        .def_readwrite("seed", &AssignmentConfig::seed);

    config_class<RegionSpec>(m, "RegionSpec")
        .def(py::init<>())
        .def_readwrite("region_id", &RegionSpec::region_id)
        .def_readwrite("label", &RegionSpec::label)
        .def_readwrite("boundary", &RegionSpec::boundary);

    py::class_<RegionAssignment>(m, "RegionAssignment")
        .def_readonly("region_index", &RegionAssignment::region_index)
        .def_readonly("regions", &RegionAssignment::regions)
        .def_readonly("region_node_counts", &RegionAssignment::region_node_counts)
        .def_readonly("unassigned_count", &RegionAssignment::unassigned_count)
        .def("region_id_of", &RegionAssignment::region_id_of, py::arg("node"));

    config_class<GeoJSONLoadConfig>(m, "GeoJSONLoadConfig")
        .def(py::init<>())
        .def_readwrite("region_id_property", &GeoJSONLoadConfig::region_id_property)
        .def_readwrite("label_property", &GeoJSONLoadConfig::label_property);

    m.def("assign_nodes_to_regions", &assign_nodes_to_regions, py::arg("graph"), py::arg("regions"),
          py::arg("config") = AssignmentConfig(), "Assign graph nodes to geographic boundary regions");
    m.def("load_regions_geojson", &load_regions_geojson, py::arg("geojson_path"),
          py::arg("config") = GeoJSONLoadConfig(), "Load boundary regions from a GeoJSON file");
    m.def("boundary_nodes", &boundary_nodes, py::arg("graph"), py::arg("assignment"),
          "Find nodes at region boundaries");

    m.def("load_tiger_counties", &load_tiger_counties, py::arg("geojson_path"),
          "Load TIGER county boundaries (GEOID/NAMELSAD)");
    m.def("load_tiger_states", &load_tiger_states, py::arg("geojson_path"),
          "Load TIGER state boundaries (STATEFP/NAME)");
    m.def("load_tiger_cbsas", &load_tiger_cbsas, py::arg("geojson_path"), "Load TIGER CBSA boundaries (CBSAFP/NAME)");
    m.def("load_tiger_places", &load_tiger_counties, py::arg("geojson_path"),
          "Load TIGER place boundaries (GEOID/NAMELSAD)");
    m.def("load_tiger_urban_areas", &load_tiger_urban_areas, py::arg("geojson_path"),
          "Load TIGER urban area boundaries (UACE10/NAME10). These are the 2010 field names; 2020 files name "
          "them UACE20/NAME20: read those with load_regions_geojson and a GeoJSONLoadConfig whose "
          "region_id_property is \"UACE20\" and label_property \"NAME20\".");

    config_class<RegionPair>(m, "RegionPair")
        .def(py::init<>())
        .def_readwrite("region_a", &RegionPair::region_a)
        .def_readwrite("region_b", &RegionPair::region_b);

    py::class_<BorderEdgeSummary>(m, "BorderEdgeSummary")
        .def_readonly("regions", &BorderEdgeSummary::regions)
        .def_readonly("edge_count", &BorderEdgeSummary::edge_count)
        .def_readonly("total_weight", &BorderEdgeSummary::total_weight)
        .def_readonly("min_weight", &BorderEdgeSummary::min_weight)
        .def_readonly("max_weight", &BorderEdgeSummary::max_weight);

    // The summaries map is not exposed; it travels with the object into coarsen_graph.
    py::class_<BorderEdgeResult>(m, "BorderEdgeResult")
        .def_readonly("total_border_edges", &BorderEdgeResult::total_border_edges)
        .def_readonly("connected_pairs", &BorderEdgeResult::connected_pairs)
        .def_readonly("unassigned_edges", &BorderEdgeResult::unassigned_edges);

    m.def("summarize_border_edges", &summarize_border_edges, py::arg("graph"), py::arg("assignment"),
          "Summarize edges crossing region boundaries");

    config_class<CoarseningConfig>(m, "CoarseningConfig")
        .def(py::init<>())
        .def_readwrite("compute_centroids", &CoarseningConfig::compute_centroids)
        .def_readwrite("min_border_edges", &CoarseningConfig::min_border_edges);

    // The coarse graph belongs to the result: the Graph object that `graph` returns
    // refers to it and keeps the result alive.
    py::class_<CoarseningResult>(m, "CoarseningResult")
        .def_property_readonly(
            "graph", [](py::handle self) { return owned_graph(self.cast<const CoarseningResult&>().graph.get(), self); })
        .def_readonly("region_labels", &CoarseningResult::region_labels)
        .def_readonly("region_ids", &CoarseningResult::region_ids)
        .def_readonly("node_counts", &CoarseningResult::node_counts)
        .def_readonly("internal_edge_counts", &CoarseningResult::internal_edge_counts);

    m.def("coarsen_graph", &coarsen_graph, py::arg("graph"), py::arg("assignment"), py::arg("border_edges"),
          py::arg("config") = CoarseningConfig(), "Coarsen graph by collapsing regions to single nodes");
}

void register_region_file_api(py::module_& m) {
    m.def("save_region_assignment", &save_region_assignment, py::arg("assignment"), py::arg("path"),
          "Save a RegionAssignment to a binary file");
    m.def("load_region_assignment", &load_region_assignment, py::arg("path"),
          "Load a RegionAssignment from a binary file");
}

}  // namespace nubrix::python
