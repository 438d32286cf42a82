// Contraction hierarchies, their queries and build configuration.
#include "python/binding.h"

#include <cmath>

#include "core/ch/blocked_ch_query.h"
#include "core/ch/ch_file.h"
#include "core/ch/ch_query.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/route_result.h"
#include "core/ch/shortcut_index.h"
#include "python/binary_state.h"
#include "python/bound_objects.h"
#include "python/registration.h"

namespace nubrix::python {

namespace {

using CHQueryObject = Bound<CHQuery>;
using BlockedCHQueryObject = Bound<BlockedCHQuery>;

RouteResult route_between(CHQueryObject& query, uint32_t source, uint32_t target) {
    return call_locked_short(query, [&] { return query.native.route(source, target); });
}

// A CH pickles as its hierarchy file ("NBCH"); see python/binary_state.h.
constexpr const char* kHierarchyClass = "CH";
constexpr int kHierarchyStateRevision = 1;

py::tuple hierarchy_state(const ContractionResult& ch, int protocol) {
    return binary_state(kHierarchyClass, kHierarchyStateRevision, ch_file_size(ch),
                        [&ch](std::ostream& out) { write_ch_file(out, ch); }, protocol);
}

ContractionResult hierarchy_from_state(const py::object& state) {
    ContractionResult ch;
    read_binary_state(kHierarchyClass, kHierarchyStateRevision, state,
                      [&ch](std::istream& in) { ch = read_ch_file(in); });
    return ch;
}

}  // namespace

void register_route_result(py::module_& m) {
    result_class<RouteResult>(m, "RouteResult")
        .def_readonly("distance", &RouteResult::distance)
        .def_property_readonly("path", [](const RouteResult& r) { return r.path; })
        .state("path", &RouteResult::path)
        .def("__repr__", [](const RouteResult& r) {
            if (r.distance == INF) return std::string("RouteResult(no path)");
            return "RouteResult(distance=" + repr_double(r.distance) +
                   ", path_len=" + std::to_string(r.path.size()) + ")";
        });
}

void register_hierarchy(py::module_& m) {
    py::class_<ContractionResult>(m, "CH")
        .def_readonly("num_nodes", &ContractionResult::num_nodes)
        .def("save", [](const ContractionResult& ch, const FsPath& path) { without_gil([&] { ch.save(path); }); },
             py::arg("path"))
        .def_static(
            "load", [](const FsPath& path) { return without_gil([&] { return ContractionResult::load(path); }); },
            py::arg("path"))
        .def("__repr__", [](const ContractionResult& ch) {
            return "CH(nodes=" + std::to_string(ch.num_nodes) + ", up_edges=" + std::to_string(ch.up_targets.size()) +
                   ", down_edges=" + std::to_string(ch.down_targets.size()) + ")";
        })
        .def(
            "__reduce_ex__",
            [](py::handle self, int protocol) {
                return reduce_to_state(self, hierarchy_state(self.cast<const ContractionResult&>(), protocol));
            },
            py::arg("protocol"))
        .def(py::pickle([](const ContractionResult& ch) -> py::object { return hierarchy_state(ch, 4); },
                        &hierarchy_from_state))
        // A copy of the arrays and the middle map, without the detour through the
        // file's bytes and their checks.
        .def("__copy__", [](const ContractionResult& ch) { return without_gil([&] { return ContractionResult(ch); }); })
        .def(
            "__deepcopy__",
            [](const ContractionResult& ch, py::handle) { return without_gil([&] { return ContractionResult(ch); }); },
            py::arg("memo"));

    // route and distance take microseconds and keep the interpreter lock (unless
    // another thread is using the object). distance_matrix searches with arrays of
    // its own, not the object's, so it needs neither the object's mutex nor the
    // interpreter lock, and a thread's matrix does not hold up another's queries.
    py::class_<CHQueryObject>(m, "CHQuery")
        .def(py::init([](const ContractionResult& ch) {
                 return std::make_unique<CHQueryObject>(py::make_tuple(python_object_of(ch)), ch);
             }),
             py::arg("ch"))
        .def("__reduce_ex__", &reduce_to_inputs<CHQuery>, py::arg("protocol"))
        .def("route", &route_between, py::arg("source"), py::arg("target"))
        .def(
            "distance",
            [](CHQueryObject& query, uint32_t source, uint32_t target) {
                return call_locked_short(query, [&] { return query.native.distance(source, target); });
            },
            py::arg("source"), py::arg("target"))
        .def(
            "distance_matrix",
            [](const CHQueryObject& query, const IdListIn& origin_ids, const IdListIn& destination_ids) {
                const std::vector<uint32_t> origins = checked_ids(origin_ids.object, {"distance_matrix", "origins"});
                const std::vector<uint32_t> destinations =
                    checked_ids(destination_ids.object, {"distance_matrix", "destinations"});
                const std::vector<double> flat =
                    without_gil([&] { return query.native.distance_matrix(origins, destinations); });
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
        .def(py::init([](const ContractionResult& ch) {
                 return without_gil([&] { return std::make_unique<ShortcutIndex>(ch); });
             }),
             py::arg("ch"), py::keep_alive<1, 2>())
        .def("size", &ShortcutIndex::size)
        // Pickles as the hierarchy it is built from and is rebuilt on load. The
        // hierarchy is the Python object the index keeps alive, so a CH shared with
        // other pickled objects is stored once (pickle's memo).
        .def(
            "__reduce_ex__",
            [](py::handle self, py::handle /*protocol*/) {
                const auto& index = self.cast<const ShortcutIndex&>();
                return py::make_tuple(py::type::handle_of(self), py::make_tuple(python_object_of(index.hierarchy())));
            },
            py::arg("protocol"))
        .def("__repr__", [](const ShortcutIndex& idx) {
            return "ShortcutIndex(original_edges=" + std::to_string(idx.size()) + ")";
        });
}

void register_ch_build_config(py::module_& m) {
    config_class<CHBuildConfig>(m, "CHBuildConfig")
        .def(py::init<>())
        .def_readwrite("parallel", &CHBuildConfig::parallel)
        .def_readwrite("batch_size", &CHBuildConfig::batch_size);
    m.def(
        "build_ch_with_config",
        [](const ArrayGraph& graph, const CHBuildConfig& config) {
            const CHBuildConfig copy = config;  // Python may change the object while the lock is released
            return without_gil([&] { return build_ch(graph, copy); });
        },
        py::arg("graph"), py::arg("config"), "Build CH with custom configuration");
}

void register_blocked_query(py::module_& m) {
    // A blocked search costs about as much as a Dijkstra search, so it runs with
    // the interpreter lock released (and the object's mutex held).
    py::class_<BlockedCHQueryObject>(m, "BlockedCHQuery")
        .def(py::init([](const ContractionResult& ch, const ShortcutIndex& idx, const ArrayGraph& graph) {
                 py::tuple inputs =
                     py::make_tuple(python_object_of(ch), python_object_of(idx), python_object_of(graph));
                 return std::make_unique<BlockedCHQueryObject>(std::move(inputs), ch, idx, graph);
             }),
             py::arg("ch"), py::arg("idx"), py::arg("graph"))
        .def("__reduce_ex__", &reduce_to_inputs<BlockedCHQuery>, py::arg("protocol"))
        .def(
            "distance_blocking",
            [](BlockedCHQueryObject& query, uint32_t source, uint32_t target, const PairListIn& blocked) {
                const std::vector<std::pair<uint32_t, uint32_t>> blocked_edges =
                    checked_node_pairs(blocked.object, {"distance_blocking", "blocked_edges"});
                return call_locked(query,
                                   [&] { return query.native.distance_blocking(source, target, blocked_edges); });
            },
            py::arg("source"), py::arg("target"), py::arg("blocked_edges"), "Distance query with blocked edges");
}

}  // namespace nubrix::python
