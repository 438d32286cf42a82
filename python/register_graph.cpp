// The Python class Graph over the native CSR graph.
#include "python/binding.h"

#include <memory>

#include "core/graph.h"
#include "core/graph_builders.h"
#include "core/graph_file.h"
#include "python/binary_state.h"
#include "python/registration.h"

namespace nubrix::python {

namespace {

GraphPtr graph_from_csr(const IdArrayIn& offsets, const IdArrayIn& targets, const RealArrayIn& weights) {
    const char* op = "Graph";
    std::vector<uint32_t> offset_values = checked_ids(offsets.object, {op, "offsets"}, IdKind::offset);
    std::vector<uint32_t> target_ids = checked_ids(targets.object, {op, "targets"});
    std::vector<double> edge_weights = checked_reals(weights.object, {op, "weights"});
    if (target_ids.size() != edge_weights.size()) throw std::runtime_error("targets and weights must have same length");
    return std::make_shared<ArrayGraph>(std::move(offset_values), std::move(target_ids), std::move(edge_weights),
                                        std::vector<Coord>{});
}

GraphPtr graph_from_edge_list(uint32_t num_nodes, const py::list& edges) {
    std::vector<Edge> records;
    records.reserve(edges.size());
    for (py::handle item : edges) {
        py::tuple t;
        if (PyTuple_Check(item.ptr())) {
            t = py::reinterpret_borrow<py::tuple>(item);
        } else {
            PyObject* converted = PySequence_Tuple(item.ptr());
            if (converted == nullptr) throw py::error_already_set();
            t = py::reinterpret_steal<py::tuple>(converted);
        }
        Edge e;
        e.source = strict_id_cast(t[0]);
        e.target = strict_id_cast(t[1]);
        e.weight = strict_real_cast(t[2]);
        records.push_back(std::move(e));
    }
    return std::make_shared<ArrayGraph>(num_nodes, std::move(records));
}

// COO triples in CSR order; the edge arrays are checked before the coordinates.
GraphPtr graph_from_coo(uint32_t num_nodes, const IdArrayIn& sources, const IdArrayIn& targets,
                        const RealArrayIn& weights, const py::object& coords) {
    const char* op = "Graph.from_coo";
    std::vector<uint32_t> source_ids = checked_ids(sources.object, {op, "sources"});  // in argument order
    std::vector<uint32_t> target_ids = checked_ids(targets.object, {op, "targets"});
    std::vector<double> edge_weights = checked_reals(weights.object, {op, "weights"});
    CsrArrays csr = coo_to_csr(num_nodes, source_ids, target_ids, edge_weights);

    std::vector<Coord> node_coords;
    if (!coords.is_none()) {
        const RealRows rows = real_rows(coords, {op, "coords"});
        if (rows.rows() != static_cast<py::ssize_t>(num_nodes) || rows.columns() != 2)
            throw std::runtime_error("coords must have shape (num_nodes, 2)");
        node_coords = copied_coords(rows, {op, "coords"});  // checked by the graph
    }
    return std::make_shared<ArrayGraph>(std::move(csr.offsets), std::move(csr.targets), std::move(csr.weights),
                                        std::move(node_coords), op);
}

py::array_t<double> node_coordinates(const ArrayGraph& g) {
    const auto& coords = g.coords();
    py::array_t<double> out({static_cast<py::ssize_t>(coords.size()), static_cast<py::ssize_t>(2)});
    auto v = out.mutable_unchecked<2>();
    for (std::size_t u = 0; u < coords.size(); ++u) {
        v(static_cast<py::ssize_t>(u), 0) = coords[u].lat;
        v(static_cast<py::ssize_t>(u), 1) = coords[u].lon;
    }
    return out;
}

py::tuple to_coo(const ArrayGraph& g) {
    const auto m = static_cast<py::ssize_t>(g.edge_count());
    py::array_t<uint32_t> sources(m);
    uint32_t* s = sources.mutable_data();
    const auto& offsets = g.offsets();
    for (uint32_t u = 0; u < g.node_count(); ++u)
        for (uint32_t k = offsets[u]; k < offsets[u + 1]; ++k) s[k] = u;
    return py::make_tuple(sources, vector_to_array(g.targets()), vector_to_array(g.weights()));
}

// A Graph pickles as its graph file ("NBRX"); see python/binary_state.h.
constexpr const char* kGraphClass = "Graph";
constexpr int kGraphStateRevision = 1;

py::tuple graph_state(const ArrayGraph& g, int protocol) {
    return binary_state(kGraphClass, kGraphStateRevision, graph_file_size(g),
                        [&g](std::ostream& out) { write_graph_file(out, g); }, protocol);
}

GraphPtr graph_from_state(const py::object& state) {
    GraphPtr graph;
    read_binary_state(kGraphClass, kGraphStateRevision, state,
                      [&graph](std::istream& in) { graph = read_graph_file(in); });
    return graph;
}

}  // namespace

void register_graph(py::module_& m) {
    py::class_<ArrayGraph, GraphPtr>(m, "Graph")
        .def(py::init(&graph_from_csr), py::arg("offsets"), py::arg("targets"), py::arg("weights"),
             "Create graph from CSR arrays (offsets, targets, weights)")
        .def_static(
            "from_csv",
            [](const FsPath& path, const std::string& source_col, const std::string& target_col,
               const std::string& weight_col, bool bidirectional) {
                CsvEdgeListOptions options;
                options.path = path;
                options.source_col = source_col;
                options.target_col = target_col;
                options.weight_col = weight_col;
                options.bidirectional = bidirectional;
                return without_gil([&] { return GraphPtr(from_csv(options)); });
            },
            py::arg("path"), py::arg("source_col") = "source", py::arg("target_col") = "target",
            py::arg("weight_col") = "weight", py::arg("bidirectional") = false)
        .def_static("from_edges", &graph_from_edge_list, py::arg("num_nodes"), py::arg("edges"),
                    "Create from list of (source, target, weight) tuples")
        .def_static("from_coo", &graph_from_coo, py::arg("num_nodes"), py::arg("sources"),
                    py::arg("targets"), py::arg("weights"), py::arg("coords") = py::none(),
                    "Build a graph from COO arrays (sources, targets, weights) plus an optional (N, 2) "
                    "[lat, lon] coordinate array. The inverse of to_coo().")
        .def_static(
            "load", [](const FsPath& path) { return without_gil([&] { return GraphPtr(ArrayGraph::load(path)); }); },
            py::arg("path"))
        .def("save", [](const ArrayGraph& g, const FsPath& path) { without_gil([&] { g.save(path); }); }, py::arg("path"))
        .def_property_readonly("node_count", [](const ArrayGraph& g) { return g.node_count(); })
        .def_property_readonly("edge_count", [](const ArrayGraph& g) { return g.edge_count(); })
        .def_property_readonly("has_coordinates", &ArrayGraph::has_coordinates,
                               "True if per-node (lat, lon) coordinates are available (e.g. from OSM).")
        .def("node_coordinates", &node_coordinates,
             "Per-node coordinates as an (N, 2) array of [lat, lon]. Returns a (0, 2) array when the "
             "graph has no coordinates.")
        .def("to_coo", &to_coo,
             "Edges in coordinate (COO) form: (sources, targets, weights) as three parallel arrays in "
             "CSR edge order. Mirrors the order of metadata tags.")
        .def("__repr__", [](const ArrayGraph& g) {
            return "Graph(nodes=" + std::to_string(g.node_count()) +
                   ", edges=" + std::to_string(g.edge_count()) + ")";
        })
        .def(
            "__reduce_ex__",
            [](py::handle self, int protocol) {
                return reduce_to_state(self, graph_state(self.cast<const ArrayGraph&>(), protocol));
            },
            py::arg("protocol"))
        .def(py::pickle([](const ArrayGraph& g) -> py::object { return graph_state(g, 4); }, &graph_from_state))
        // A copy of the arrays, without the detour through the file's bytes.
        .def("__copy__", [](const ArrayGraph& g) { return std::make_shared<ArrayGraph>(g); })
        .def(
            "__deepcopy__", [](const ArrayGraph& g, py::handle) { return std::make_shared<ArrayGraph>(g); },
            py::arg("memo"));
}

}  // namespace nubrix::python
