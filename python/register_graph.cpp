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

// Exposes the native CSR graph to Python as the class Graph. A graph can come from CSR arrays, an
// edge list, COO arrays, a CSV file, a graph file or a pickle. Helpers that take Python data turn
// it into native vectors with the interpreter lock held, while the file functions run with the
// lock released. Each way ends in a shared pointer, so Python objects and native code can hold the
// same graph. Arrays go back to Python as new copies. Pickling wraps the bytes of the graph file
// in a state with a revision number, while copying duplicates the native object directly.
GraphPtr graph_from_csr(const IdArrayIn& offsets, const IdArrayIn& targets, const RealArrayIn& weights) {
    const char* op = "Graph";
    // Offsets are positions in the edge arrays, not node ids, and are therefore converted as a
    // different kind. With offsets 0, 2, 3, node 0 owns positions 0 and 1, and node 1 owns
    // position 2.
    std::vector<uint32_t> offset_values = checked_ids(offsets.object, {op, "offsets"}, IdKind::offset);
    std::vector<uint32_t> target_ids = checked_ids(targets.object, {op, "targets"});
    std::vector<double> edge_weights = checked_reals(weights.object, {op, "weights"});
    // A target and its weight share one CSR position, so the two arrays must match. The sizes are
    // compared here because the vectors are moved away in the next statement.
    if (target_ids.size() != edge_weights.size()) throw std::runtime_error("targets and weights must have same length");
    // The empty coordinate vector marks a graph without coordinates. The three other vectors are
    // handed over without a copy and must not be used afterwards.
    return std::make_shared<ArrayGraph>(std::move(offset_values), std::move(target_ids), std::move(edge_weights),
                                        std::vector<Coord>{});
}

// Reads Python edge triples into native records and lets the graph's constructor arrange them by
// source. The lock stays held, since the loop works on Python objects throughout.
GraphPtr graph_from_edge_list(uint32_t num_nodes, const py::list& edges) {
    std::vector<Edge> records;
    records.reserve(edges.size());
    for (py::handle item : edges) {
        py::tuple t;
        // A tuple, the documented form, is used in place with its reference count raised. Any
        // other iterable, such as a list, is first converted to a tuple, so the reads below handle
        // one type only.
        if (PyTuple_Check(item.ptr())) {
            t = py::reinterpret_borrow<py::tuple>(item);
        } else {
            // The C API returns null with a Python error set when the item is not iterable.
            // Throwing error_already_set passes that same error on to the caller.
            PyObject* converted = PySequence_Tuple(item.ptr());
            if (converted == nullptr) throw py::error_already_set();
            // The conversion returned a new reference, so it is stolen here. Borrowing it would
            // add a second count and leak the tuple.
            t = py::reinterpret_steal<py::tuple>(converted);
        }
        Edge e;
        // Only the first three items are read, so (0, 1, 2.5, "x") gives the edge 0 to 1 with
        // weight 2.5. An item with fewer than three raises IndexError from the tuple access.
        e.source = strict_id_cast(t[0]);
        e.target = strict_id_cast(t[1]);
        e.weight = strict_real_cast(t[2]);
        records.push_back(std::move(e));
    }
    // Endpoints can be compared with num_nodes only in the constructor, as the loop above does not
    // look at it.
    return std::make_shared<ArrayGraph>(num_nodes, std::move(records));
}

// COO triples in CSR order; the edge arrays are checked before the coordinates.
GraphPtr graph_from_coo(uint32_t num_nodes, const IdArrayIn& sources, const IdArrayIn& targets,
                        const RealArrayIn& weights, const py::object& coords) {
    const char* op = "Graph.from_coo";
    // All three edge arrays are converted before anything is compared, so a value that cannot be
    // converted is reported ahead of a length mismatch.
    std::vector<uint32_t> source_ids = checked_ids(sources.object, {op, "sources"});  // in argument order
    std::vector<uint32_t> target_ids = checked_ids(targets.object, {op, "targets"});
    std::vector<double> edge_weights = checked_reals(weights.object, {op, "weights"});
    // Groups the edges by source. For 3 nodes and sources 1, 0, 1 the offsets become 0, 1, 3, 3:
    // one edge for node 0, two for node 1 and none for node 2. A failure here ends the call before
    // coords is looked at.
    CsrArrays csr = coo_to_csr(num_nodes, source_ids, target_ids, edge_weights);

    std::vector<Coord> node_coords;
    // With None the vector stays empty, which is how the graph is told that it has no coordinates.
    if (!coords.is_none()) {
        const RealRows rows = real_rows(coords, {op, "coords"});
        // Coordinates belong to nodes, not edges, so the row count is compared with num_nodes. The
        // cast makes both sides signed, as the array's sizes are.
        if (rows.rows() != static_cast<py::ssize_t>(num_nodes) || rows.columns() != 2)
            throw std::runtime_error("coords must have shape (num_nodes, 2)");
        node_coords = copied_coords(rows, {op, "coords"});  // checked by the graph
    }
    // The name in op goes along because the constructor can still refuse the input, for instance
    // for its coordinates.
    return std::make_shared<ArrayGraph>(std::move(csr.offsets), std::move(csr.targets), std::move(csr.weights),
                                        std::move(node_coords), op);
}

// Copies the coordinates into a new array, so writing to it from Python cannot change the graph.
// The row count comes from the coordinate vector, not from node_count, which gives shape (0, 2)
// for a graph without coordinates.
py::array_t<double> node_coordinates(const ArrayGraph& g) {
    const auto& coords = g.coords();
    py::array_t<double> out({static_cast<py::ssize_t>(coords.size()), static_cast<py::ssize_t>(2)});
    // This view is fixed to two dimensions and skips bounds checks, so the loop has to stay within
    // the shape allocated above.
    auto v = out.mutable_unchecked<2>();
    for (std::size_t u = 0; u < coords.size(); ++u) {
        v(static_cast<py::ssize_t>(u), 0) = coords[u].lat;
        v(static_cast<py::ssize_t>(u), 1) = coords[u].lon;
    }
    return out;
}

// Rebuilds the source of each edge from the offsets. Targets and weights are already stored in CSR
// order and are only copied, so index k means the same edge in all three arrays.
py::tuple to_coo(const ArrayGraph& g) {
    const auto m = static_cast<py::ssize_t>(g.edge_count());
    // The new array is not initialised. The loop below still fills it completely, because the node
    // ranges follow one another from 0 to the edge count.
    py::array_t<uint32_t> sources(m);
    uint32_t* s = sources.mutable_data();
    const auto& offsets = g.offsets();
    // Offsets 0, 2, 2, 3 give sources 0, 0, 2: node 1 has equal bounds and writes nothing. Reading
    // offsets[u + 1] for the last node relies on the offsets having one more entry than there are
    // nodes.
    for (uint32_t u = 0; u < g.node_count(); ++u)
        for (uint32_t k = offsets[u]; k < offsets[u + 1]; ++k) s[k] = u;
    return py::make_tuple(sources, vector_to_array(g.targets()), vector_to_array(g.weights()));
}

// A Graph pickles as its graph file ("NBRX"); see python/binary_state.h.
// Revision 2 holds the checksummed version of the file; revision 1, written
// before, any version, read as the file of that version is.
constexpr const char* kGraphClass = "Graph";
// The same constant marks new states and sets the upper end of the range that graph_from_state
// accepts. If it is raised, the reader has to go on handling the earlier revisions as well.
constexpr int kGraphStateRevision = 2;

// Passes the file size together with a callback that writes the file to a stream, so the bytes do
// not have to be assembled here first. The size must agree with what write_graph_file produces.
py::tuple graph_state(const ArrayGraph& g, int protocol) {
    return binary_state(kGraphClass, kGraphStateRevision, graph_file_size(g),
                        [&g](std::ostream& out) { write_graph_file(out, g); }, protocol);
}

// Restores a graph from its pickled state, accepting revisions 1 and 2. The callback delivers its
// result by assigning to the captured local pointer, which is returned once the whole state has
// been read.
GraphPtr graph_from_state(const py::object& state) {
    GraphPtr graph;
    read_binary_state(kGraphClass, StateRevisions{1, kGraphStateRevision}, state,
                      [&graph](std::istream& in, int revision) {
                          // Filled by read_graph_file with the version found in the data, which is
                          // needed for the comparison with the state's revision.
                          uint32_t version = 0;
                          graph = read_graph_file(in, &version);
                          // A revision 2 state promises a file with a checksum, so an older file
                          // inside it is refused even if it could be read. The same file in a
                          // revision 1 state is accepted.
                          if (revision >= 2 && version < kFirstCheckedGraphFileVersion)
                              throw std::invalid_argument(
                                  "revision 2 holds a graph file of version " +
                                  std::to_string(kFirstCheckedGraphFileVersion) +
                                  " or later (with its checksum), not of version " + std::to_string(version));
                      });
    return graph;
}

}  // namespace

// Declares Graph with a shared pointer as its holder, so an object such as SubgraphResult can
// refer to a graph without copying it. No method bound here changes the arrays, and both this
// sharing and saving without the lock depend on that.
void register_graph(py::module_& m) {
    py::class_<ArrayGraph, GraphPtr>(m, "Graph",
        "An immutable, weighted, directed multigraph in compressed sparse row (CSR) form.\n\n"
        "The out-edges of node u occupy the CSR positions offsets[u] .. offsets[u+1]-1, and every per-edge array of "
        "the library is indexed by that position. Parallel edges and self loops are kept. Nodes may carry (lat, "
        "lon) coordinates in degrees.")
        .def(py::init(&graph_from_csr), py::arg("offsets"), py::arg("targets"), py::arg("weights"),
             "Create graph from CSR arrays (offsets, targets, weights)")
        .def_static(
            "from_csv",
            [](const FsPath& path, const std::string& source_col, const std::string& target_col,
               const std::string& weight_col, bool bidirectional) {
                // The settings are gathered in one native struct while the lock is held, so the
                // reader needs nothing from Python once it is released.
                CsvEdgeListOptions options;
                options.path = path;
                options.source_col = source_col;
                options.target_col = target_col;
                options.weight_col = weight_col;
                options.bidirectional = bidirectional;
                // The result is put into the shared pointer inside the closure, which is plain
                // native work; it becomes a Python object only after the lock is held again.
                return without_gil([&] { return GraphPtr(from_csv(options)); });
            },
            py::arg("path"), py::arg("source_col") = "source", py::arg("target_col") = "target",
            py::arg("weight_col") = "weight", py::arg("bidirectional") = false,
            "Read a graph from a CSV edge list whose nodes are named by strings.\n\n"
            "Nodes are numbered densely in the order in which they are first met.\n\n"
            "Parameters\n"
            "----------\n"
            "path : str or os.PathLike\n"
            "    The CSV file, with a header row.\n"
            "source_col, target_col, weight_col : str\n"
            "    Names of the columns holding each edge's source, target and weight (defaults \"source\", "
            "\"target\", \"weight\").\n"
            "bidirectional : bool\n"
            "    Also add the reverse of every edge (default False).\n\n"
            "Returns\n"
            "-------\n"
            "Graph\n"
            "    The graph, without coordinates.\n\n"
            "Raises\n"
            "------\n"
            "RuntimeError\n"
            "    If the file cannot be read or the header lacks a named column.\n"
            "ValueError\n"
            "    If a weight is no number, or is negative or NaN; the message names the file, the line, the column "
            "and the text found.\n"
            "IndexError\n"
            "    If a weight is outside the range of a double (named as for ValueError).")
        .def_static("from_edges", &graph_from_edge_list, py::arg("num_nodes"), py::arg("edges"),
                    "Create from list of (source, target, weight) tuples"
                    "\n\nParameters\n"
                    "----------\n"
                    "num_nodes : int\n"
                    "    Number of nodes; every endpoint must be below it.\n"
                    "edges : list of (int, int, float)\n"
                    "    The edges as (source, target, weight) tuples; weights must be >= 0.\n\n"
                    "Returns\n"
                    "-------\n"
                    "Graph\n"
                    "    The graph, without coordinates; the order of the edges of one node is not fixed.\n\n"
                    "Raises\n"
                    "------\n"
                    "IndexError\n"
                    "    If an endpoint is >= num_nodes.\n"
                    "ValueError\n"
                    "    If a weight is negative or NaN.")
        .def_static("from_coo", &graph_from_coo, py::arg("num_nodes"), py::arg("sources"),
                    py::arg("targets"), py::arg("weights"), py::arg("coords") = py::none(),
                    "Build a graph from COO arrays (sources, targets, weights) plus an optional (N, 2) "
                    "[lat, lon] coordinate array. The inverse of to_coo()."
                    "\n\nParameters\n"
                    "----------\n"
                    "num_nodes : int\n"
                    "    Number of nodes; every endpoint must be below it.\n"
                    "sources, targets : array_like of uint32\n"
                    "    Endpoints of each edge.\n"
                    "weights : array_like of float64\n"
                    "    Weight of each edge, >= 0.\n"
                    "coords : array_like of float64, optional\n"
                    "    (num_nodes, 2) array of [lat, lon] in degrees, or None (default) for no coordinates.\n\n"
                    "Returns\n"
                    "-------\n"
                    "Graph\n\n"
                    "Raises\n"
                    "------\n"
                    "RuntimeError\n"
                    "    If sources, targets and weights differ in length, a source is not below num_nodes, or "
                    "coords does not have shape (num_nodes, 2).\n"
                    "IndexError\n"
                    "    If num_nodes is 4294967295.\n"
                    "ValueError\n"
                    "    If a target is not below num_nodes or a weight is negative or NaN.")
        .def_static(
            "load", [](const FsPath& path) { return without_gil([&] { return GraphPtr(ArrayGraph::load(path)); }); },
            py::arg("path"),
            "Read a graph from a graph file written by Graph.save.\n\n"
            "Parameters\n"
            "----------\n"
            "path : str or os.PathLike\n"
            "    The graph file (\"NBRX\", versions 1 to 3); a file of version 3 is refused when its checksum shows "
            "damage.\n\n"
            "Returns\n"
            "-------\n"
            "Graph\n\n"
            "Raises\n"
            "------\n"
            "RuntimeError\n"
            "    If the file cannot be read or is not a valid graph file.")
        .def("save", [](const ArrayGraph& g, const FsPath& path) { without_gil([&] { g.save(path); }); }, py::arg("path"),
             "Write the graph (arrays and coordinates) to a graph file that Graph.load reads.\n\n"
             "Parameters\n"
             "----------\n"
             "path : str or os.PathLike\n"
             "    The file to write (\"NBRX\", version 3: the arrays, the graph's fingerprints and a CRC-32 "
             "checksum).\n\n"
             "Raises\n"
             "------\n"
             "RuntimeError\n"
             "    If the file cannot be written.")
        .def_property_readonly("node_count", [](const ArrayGraph& g) { return g.node_count(); },
                               "Number of nodes; node ids run from 0 to node_count - 1.")
        .def_property_readonly("edge_count", [](const ArrayGraph& g) { return g.edge_count(); },
                               "Number of directed edges (CSR positions), parallel edges and self loops included.")
        .def_property_readonly("has_coordinates", &ArrayGraph::has_coordinates,
                               "True if per-node (lat, lon) coordinates are available (e.g. from OSM).")
        .def_property_readonly("fingerprint", [](const ArrayGraph& g) { return g.fingerprint(); },
                               "A 64-bit hash of the node count, offsets, targets and weights (never 0), computed on "
                               "first use and kept: equal graphs have equal fingerprints in every process. Results "
                               "record the fingerprint of the graph they were computed on (graph_fingerprint).")
        .def("node_coordinates", &node_coordinates,
             "Per-node coordinates as an (N, 2) array of [lat, lon]. Returns a (0, 2) array when the "
             "graph has no coordinates."
             "\n\nReturns\n"
             "-------\n"
             "numpy.ndarray of float64\n"
             "    Shape (node_count, 2), or (0, 2) without coordinates.")
        .def("to_coo", &to_coo,
             "Edges in coordinate (COO) form: (sources, targets, weights) as three parallel arrays in "
             "CSR edge order. Mirrors the order of metadata tags."
             "\n\nReturns\n"
             "-------\n"
             "tuple of numpy.ndarray\n"
             "    (sources uint32, targets uint32, weights float64), each of length edge_count.")
        .def("__repr__", [](const ArrayGraph& g) {
            // Shows the two counts only, for example Graph(nodes=3, edges=4), so printing a large
            // graph stays cheap.
            return "Graph(nodes=" + std::to_string(g.node_count()) +
                   ", edges=" + std::to_string(g.edge_count()) + ")";
        })
        .def(
            "__reduce_ex__",
            [](py::handle self, int protocol) {
                // Pickle calls __reduce_ex__ with its own protocol number, which is passed through
                // to the state. The pair registered below supplies __getstate__ and __setstate__;
                // a direct __getstate__ call carries no protocol, so that path uses 4.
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
