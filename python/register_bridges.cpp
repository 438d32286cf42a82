// Bridges, edge categories and bridge classification.
#include "python/binding.h"

#include <string>
#include <vector>

#include "core/bridges.h"
#include "core/edge_categories.h"
#include "core/graph.h"
#include "python/registration.h"
#include "python/signature_texts.h"

// EdgeFilter is bound as an opaque class of its own: pybind11/functional.h is
// deliberately not included, so no Python callable converts to a native filter
// (native code never calls back into Python).

namespace nubrix::python {

void register_bridges(py::module_& m) {
    result_class<BridgeResult>(m, "BridgeResult").def_readonly("bridges", &BridgeResult::bridges);

    result_class<EdgeBridgeInfo>(m, "EdgeBridgeInfo")
        .def_property_readonly("is_bridge", [](const EdgeBridgeInfo& i) { return vector_to_array(i.is_bridge); })
        .def_property_readonly("cut_size", [](const EdgeBridgeInfo& i) { return vector_to_array(i.cut_size); })
        .state("is_bridge", &EdgeBridgeInfo::is_bridge)
        .state("cut_size", &EdgeBridgeInfo::cut_size);

    m.def(
        "bridge_edge_info",
        [](const ArrayGraph& graph) { return without_gil([&] { return bridge_edge_info(graph); }); },
        py::arg("graph"),
        "Per-edge bridge analysis in one Tarjan pass (no CH needed): for each CSR edge, whether it is a "
        "bridge and how many nodes it strands (the smaller side of its cut).");
}

void register_edge_categories(py::module_& m) {
    config_class<EdgeCategoryLabels>(m, "EdgeCategoryLabels")
        .def(py::init<>())
        .def_readwrite("categories", &EdgeCategoryLabels::categories)
        .def_static("from_strings", &EdgeCategoryLabels::from_strings, py::arg("labels"),
                    py::arg("rank_map"), py::arg("default_rank") = static_cast<uint8_t>(255))
        .def_static("osm_road_ranks", &osm_road_ranks);

    // A filter is a native predicate that no longer knows the labels it was made
    // from, so it cannot be rebuilt from a pickle; its inputs can.
    py::class_<EdgeFilter>(m, "EdgeFilter")
        .def(
            "__reduce_ex__",
            [](const EdgeFilter&, py::handle) -> py::object {
                throw py::type_error(
                    "cannot pickle '_nubrix.EdgeFilter' object: pickle the EdgeCategoryLabels and the maximum "
                    "category instead and call make_category_filter(labels, max_category) again");
            },
            py::arg("protocol"));

    m.def("make_category_filter", &make_category_filter, py::arg("labels"), py::arg("max_category"),
          "Create edge filter predicate from category labels");
}

void register_bridge_classification(py::module_& m) {
    bound_enum<BridgeType>(m, "BridgeType")
        .value("STRUCTURAL", BridgeType::STRUCTURAL)
        .value("FILTER_INDUCED", BridgeType::FILTER_INDUCED);

    // The types are returned by value so that each list element owns its value.
    result_class<BridgeClassification>(m, "BridgeClassification")
        .def_readonly("bridges", &BridgeClassification::bridges)
        .def_property_readonly("types", [](const BridgeClassification& c) { return c.types; })
        .state("types", &BridgeClassification::types)
        .def_readonly("structural_count", &BridgeClassification::structural_count)
        .def_readonly("filter_induced_count", &BridgeClassification::filter_induced_count);

    // A filter holds its own immutable copy of the labels, so it is read in place.
    m.def(
        "classify_bridges",
        [](const ArrayGraph& graph, const EdgeFilter& edge_filter) {
            return without_gil([&] { return classify_bridges(graph, edge_filter); });
        },
        py::arg("graph"), py::arg("edge_filter"), "Classify bridges as structural or filter-induced");
}

}  // namespace nubrix::python
