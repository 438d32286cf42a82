// Contraction hierarchies, their queries and build configuration.
#include "python/binding.h"

#include <cmath>

#include "core/ch/blocked_ch_query.h"
#include "core/ch/ch_query.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/route_result.h"
#include "core/ch/shortcut_index.h"
#include "python/registration.h"

namespace nubrix::python {

namespace {

RouteResult route_between(CHQuery& query, uint32_t source, uint32_t target) {
    return query.route(source, target);
}

}  // namespace

void register_route_result(py::module_& m) {
    py::class_<RouteResult>(m, "RouteResult")
        .def_readonly("distance", &RouteResult::distance)
        .def_property_readonly("path", [](const RouteResult& r) { return r.path; })
        .def("__repr__", [](const RouteResult& r) {
            if (r.distance == INF) return std::string("RouteResult(no path)");
            return "RouteResult(distance=" + repr_double(r.distance) +
                   ", path_len=" + std::to_string(r.path.size()) + ")";
        });
}

void register_hierarchy(py::module_& m) {
    py::class_<ContractionResult>(m, "CH")
        .def_readonly("num_nodes", &ContractionResult::num_nodes)
        .def("save", &ContractionResult::save, py::arg("path"))
        .def_static("load", &ContractionResult::load, py::arg("path"))
        .def("__repr__", [](const ContractionResult& ch) {
            return "CH(nodes=" + std::to_string(ch.num_nodes) + ", up_edges=" + std::to_string(ch.up_targets.size()) +
                   ", down_edges=" + std::to_string(ch.down_targets.size()) + ")";
        });

    py::class_<CHQuery>(m, "CHQuery")
        .def(py::init<const ContractionResult&>(), py::arg("ch"), py::keep_alive<1, 2>())
        .def("route", &route_between, py::arg("source"), py::arg("target"))
        .def("distance", &CHQuery::distance, py::arg("source"), py::arg("target"))
        .def(
            "distance_matrix",
            [](const CHQuery& query, const std::vector<uint32_t>& origins, const std::vector<uint32_t>& destinations) {
                const std::vector<double> flat = query.distance_matrix(origins, destinations);
                const auto rows = static_cast<py::ssize_t>(origins.size());
                const auto cols = static_cast<py::ssize_t>(destinations.size());
                py::array_t<double> out({rows, cols});
                auto view = out.mutable_unchecked<2>();
                for (py::ssize_t i = 0; i < rows; ++i)
                    for (py::ssize_t j = 0; j < cols; ++j)
                        view(i, j) = flat[static_cast<std::size_t>(i * cols + j)];
                return out;
            },
            py::arg("origins"), py::arg("destinations"),
            "Compute distance matrix, returns numpy array (origins x destinations)");

    m.def(
        "build_ch",
        [](const ArrayGraph& graph) { return without_gil([&graph] { return build_ch(graph, CHBuildConfig{}); }); },
        py::arg("graph"), "Build contraction hierarchy from graph");
    m.def("route", &route_between, py::arg("ch_query"), py::arg("source"), py::arg("target"));
}

void register_shortcut_index(py::module_& m) {
    py::class_<ShortcutIndex>(m, "ShortcutIndex")
        .def(py::init<const ContractionResult&>(), py::arg("ch"), py::keep_alive<1, 2>())
        .def("size", &ShortcutIndex::size)
        .def("__repr__", [](const ShortcutIndex& idx) {
            return "ShortcutIndex(original_edges=" + std::to_string(idx.size()) + ")";
        });
}

void register_ch_build_config(py::module_& m) {
    config_class<CHBuildConfig>(m, "CHBuildConfig")
        .def(py::init<>())
        .def_readwrite("parallel", &CHBuildConfig::parallel)
        .def_readwrite("batch_size", &CHBuildConfig::batch_size);
    // Keeps the interpreter lock, also for the parallel build (its workers never
    // touch Python objects).
    m.def(
        "build_ch_with_config",
        [](const ArrayGraph& graph, const CHBuildConfig& config) { return build_ch(graph, config); },
        py::arg("graph"), py::arg("config"), "Build CH with custom configuration");
}

void register_blocked_query(py::module_& m) {
    py::class_<BlockedCHQuery>(m, "BlockedCHQuery")
        .def(py::init<const ContractionResult&, const ShortcutIndex&, const ArrayGraph&>(), py::arg("ch"),
             py::arg("idx"), py::arg("graph"), py::keep_alive<1, 2>(), py::keep_alive<1, 3>(),
             py::keep_alive<1, 4>())
        .def("distance_blocking", &BlockedCHQuery::distance_blocking, py::arg("source"), py::arg("target"),
             py::arg("blocked_edges"), "Distance query with blocked edges");
}

}  // namespace nubrix::python
