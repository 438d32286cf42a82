// Dijkstra, hierarchy validation, generators and landmarks.
#include "python/binding.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/ch/ch_query.h"
#include "core/ch/ch_validation.h"
#include "core/dijkstra.h"
#include "core/generators.h"
#include "core/graph.h"
#include "core/landmarks.h"
#include "python/bound_objects.h"
#include "python/registration.h"

namespace nubrix::python {

// Binds plain Dijkstra searches, the check of a contraction hierarchy against them, graph
// generators and landmark tables to Python. Node ids are converted by NodeIdIn::checked while the
// interpreter lock is held, and the searches and builders then run without it. DijkstraResult and
// LandmarkData can also be restored from a pickled state: state entries name the fields to save
// and load, and a check_state function refuses tables whose sizes or values do not fit together.
// reconstruct_path and lower_bound rely on this, because they index such tables by node id,
// whether the object was computed or loaded.
void register_validation_report(py::module_& m) {
    // The list of mismatching pairs is not bound, so it is not pickled either.
    result_class<ValidationReport>(m, "ValidationReport",
        "Result of validate: how the hierarchy's distances compared with plain Dijkstra.")
        .def_readonly("passed", &ValidationReport::passed,
                      "True when no pair disagreed by more than the tolerance (1e-6), also when none was tested.")
        .def_readonly("pairs_tested", &ValidationReport::pairs_tested,
                      "Number of (source, target) pairs compared.")
        .def_readonly("mismatches", &ValidationReport::mismatches,
                      "Number of pairs whose distances differed by more than the tolerance, or where only one side "
                      "was finite.")
        .def_readonly("max_absolute_error", &ValidationReport::max_absolute_error,
                      "Largest |Dijkstra - hierarchy| over pairs where both distances are finite; 0.0 when none.")
        .def("__repr__", [](const ValidationReport& r) {
            // Gives the verdict and the two counts. max_absolute_error is left out and has to be
            // read from its field; it can be above 0 in a report that passed, as long as it is
            // within the tolerance.
            return "ValidationReport(passed=" + repr_bool(r.passed) + ", tested=" + std::to_string(r.pairs_tested) +
                   ", mismatches=" + std::to_string(r.mismatches) + ")";
        });
}

// Only the mode and the number of pairs are open to the Python caller. The seed, the tolerance and
// the full count of mismatches are fixed here, and the texts of validate and ValidationReport
// quote the first two, so a change has to be made in both places.
void register_validate(py::module_& m) {
    m.def(
        "validate",
        [](const ArrayGraph& graph, Bound<CHQuery>& ch_query, const std::string& mode, uint32_t pairs) {
            ValidationConfig config;
            // Only the exact text "exhaustive" turns sampling off; any other string selects
            // sampled mode.
            config.sampled = mode != "exhaustive";
            // Has no effect in exhaustive mode, where the graph sets the number of pairs: 100
            // nodes give 100 * 99 = 9900 ordered pairs, with two Dijkstra and hierarchy distances
            // to compare for each two nodes, one per direction.
            config.pair_count = pairs;
            // A fixed seed makes repeated checks of the same graph draw the same pairs, so a
            // mismatch can be reproduced.
            config.seed = 42;
            // Distances are sums of floating-point weights, and a hierarchy adds them up in
            // another order than Dijkstra does, so equal paths may differ in the last digits. An
            // exact comparison would report those as mismatches.
            config.tolerance = 1e-6;
            // Goes through all pairs even after a mismatch. Otherwise mismatches could not rise
            // above the first one found, and max_absolute_error would cover just the pairs up to
            // it.
            config.stop_at_first_mismatch = false;
            // Searches in the query's own arrays, so the query is locked meanwhile.
            return call_locked(ch_query, [&] { return validate(graph, ch_query.native, config); });
        },
        "Check a hierarchy's distances against plain Dijkstra on the graph.\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The graph the hierarchy was built from.\n"
        "ch_query : CHQuery\n"
        "    A query object of the hierarchy (locked while the check runs).\n"
        "mode : str\n"
        "    \"sampled\" (default): random pairs, seed 42; \"exhaustive\": every ordered pair of distinct nodes.\n"
        "pairs : int\n"
        "    Pairs drawn in sampled mode (default 10000).\n\n"
        "Returns\n"
        "-------\n"
        "ValidationReport\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If the hierarchy has another node count than graph.",
        py::arg("graph"), py::arg("ch_query"), py::arg("mode") = "sampled", py::arg("pairs") = 10000);
}

// The three generators follow one pattern: the native graph is built with the lock released, and
// GraphPtr is made from it once the lock is held again. Their arguments are plain numbers, already
// converted by pybind11, so nothing has to be copied first.
void register_generators(py::module_& m) {
    // In a grid of 3 rows and 4 columns, node (2, 1) has id 2 * 4 + 1 = 9. There are 3 * 3 = 9
    // connections along the rows and 2 * 4 = 8 along the columns, so 17 in all, or 34 directed
    // edges. The limit on rows * cols keeps the id 0xFFFFFFFF free, which is INVALID_NODE.
    m.def("make_grid_graph",
          [](uint32_t rows, uint32_t cols) {
              return GraphPtr(without_gil([&] { return make_grid_graph(rows, cols); }));
          },
          "A rows x cols grid where each node is joined to its four neighbours, both ways, every weight 1.0.\n\n"
          "Node (r, c) has id r * cols + c; the graph has no coordinates.\n\n"
          "Parameters\n"
          "----------\n"
          "rows, cols : int\n"
          "    Size of the grid.\n\n"
          "Returns\n"
          "-------\n"
          "Graph\n\n"
          "Raises\n"
          "------\n"
          "ValueError\n"
          "    If rows * cols exceeds 0xFFFFFFFE.",
          py::arg("rows"), py::arg("cols"));
    // The tree comes first and makes the graph connected, so m is a wish and not a strict count.
    // With n = 5 and m = 7, the tree has 4 connections and 3 are added, giving 14 directed edges.
    // With n = 5 and m = 2, nothing is added and the graph still has 4 connections. The parameter
    // called edges in the lambda is m in Python.
    m.def("make_random_graph",
          [](uint32_t n, uint32_t edges, double min_w, double max_w, uint64_t seed) {
              return GraphPtr(without_gil([&] { return make_random_graph(n, edges, min_w, max_w, seed); }));
          },
          "A random connected graph: a random spanning tree plus extra random connections, every connection "
          "two-way.\n\n"
          "The same arguments give the same graph on every platform (one MT19937-64 engine seeded with seed). Extra "
          "connections are never self loops but may repeat a connection.\n\n"
          "Parameters\n"
          "----------\n"
          "n : int\n"
          "    Number of nodes.\n"
          "m : int\n"
          "    Number of connections; max(0, m - (n - 1)) are added to the tree.\n"
          "min_w, max_w : float\n"
          "    Weights are uniform in [min_w, max_w) (defaults 1.0 and 100.0).\n"
          "seed : int\n"
          "    Seed of the generator (default 42).\n\n"
          "Returns\n"
          "-------\n"
          "Graph\n"
          "    Without coordinates.\n\n"
          "Raises\n"
          "------\n"
          "ValueError\n"
          "    If the directed edges could not be numbered in 32 bits, would need more memory than the process can "
          "hold, or a drawn weight is negative.",
          py::arg("n"), py::arg("m"), py::arg("min_w") = 1.0, py::arg("max_w") = 100.0,
          py::arg("seed") = 42);
    // Here extra_edges counts on top of the tree, unlike m in make_random_graph: n = 5 and
    // extra_edges = 3 give 4 + 3 = 7 connections. An extra connection between two different nodes
    // closes a cycle, and the tree connections on that cycle are no longer bridges.
    m.def("make_tree_with_bridges",
          [](uint32_t n, uint32_t extra_edges, uint64_t seed) {
              return GraphPtr(without_gil([&] { return make_tree_with_bridges(n, extra_edges, seed); }));
          },
          "A random spanning tree plus extra random connections, every connection two-way; with extra_edges = 0 "
          "every connection is a bridge.\n\n"
          "Parameters\n"
          "----------\n"
          "n : int\n"
          "    Number of nodes.\n"
          "extra_edges : int\n"
          "    Random extra connections added to the tree.\n"
          "seed : int\n"
          "    Seed of the generator (default 42).\n\n"
          "Returns\n"
          "-------\n"
          "Graph\n"
          "    Weights uniform in [1, 50), without coordinates.\n\n"
          "Raises\n"
          "------\n"
          "ValueError\n"
          "    If the edges could not be numbered in 32 bits or would need more memory than the process can hold.",
          py::arg("n"), py::arg("extra_edges"), py::arg("seed") = 42);
}

void register_dijkstra(py::module_& m) {
    m.def("dijkstra_pair",
          [](const ArrayGraph& graph, const NodeIdIn& source, const NodeIdIn& target) {
              // Converted before the lock is released, so the search handles plain integers and no
              // Python object. checked() is given names for its messages but no graph, so the
              // comparison with the node count is left to the native search.
              const uint32_t s = source.checked("dijkstra_pair", "source");
              const uint32_t t = target.checked("dijkstra_pair", "target");
              // Returns a distance without the path. For the nodes on the way, dijkstra followed
              // by reconstruct_path is needed.
              return without_gil([&] { return dijkstra_pair(graph, s, t); });
          },
          "Shortest distance from source to target by plain Dijkstra, stopping at the target.\n\n"
          "Parameters\n"
          "----------\n"
          "graph : Graph\n"
          "    The graph.\n"
          "source, target : int\n"
          "    Node ids.\n\n"
          "Returns\n"
          "-------\n"
          "float\n"
          "    The distance; INF when there is no path, 0.0 when source == target.\n\n"
          "Raises\n"
          "------\n"
          "IndexError\n"
          "    If a node id is not below the node count.",
          py::arg("graph"), py::arg("source"), py::arg("target"));
    // reconstruct_path follows the predecessors without checking them again, so a
    // loaded state must be a tree over the nodes it has distances for.
    result_class<DijkstraResult>(m, "DijkstraResult",
        "Result of dijkstra: distances and the shortest-path tree from one source, indexed by node id.")
        .def_property_readonly("distances",
                               [](const DijkstraResult& r) { return vector_to_array(r.distances); },
                               "Per node, the shortest distance from the source; INF when unreachable, 0.0 at the "
                               "source.")
        .def_property_readonly("predecessors", [](const DijkstraResult& r) {
            // Makes an array object at each access, so a loop over nodes should fetch the property
            // once and keep it.
            return vector_to_array(r.predecessors);
        },
                               "Per node, the node before it on the shortest path found; INVALID_NODE (0xFFFFFFFF) "
                               "at the source and at every unreachable node.")
        .state("distances", &DijkstraResult::distances)
        .state("predecessors", &DijkstraResult::predecessors)
        .check_state([](const DijkstraResult& r) {
            // The length of distances is taken as the node count, and the predecessors are
            // measured against it.
            const std::size_t n = r.distances.size();
            // Has to come before the loop, which reads predecessors at every index below n and
            // would run past the end of a shorter vector.
            if (r.predecessors.size() != n)
                throw std::invalid_argument("predecessors has " + std::to_string(r.predecessors.size()) +
                                            " entries, distances " + std::to_string(n));
            // INVALID_NODE is let through because it marks the source and unreachable nodes. Any
            // other entry will be used as an index by reconstruct_path: with 4 nodes, the values 0
            // to 3 are accepted and 4 is refused. The message names the first bad entry.
            for (std::size_t v = 0; v < n; ++v)
                if (r.predecessors[v] != INVALID_NODE && r.predecessors[v] >= n)
                    throw std::invalid_argument("predecessors[" + std::to_string(v) + "] = " +
                                                std::to_string(r.predecessors[v]) + " is not a node id below " +
                                                std::to_string(n));
        });

    // Without a target the search covers all nodes that source can reach, so one result answers
    // reconstruct_path for any target from the same source.
    m.def("dijkstra",
          [](const ArrayGraph& graph, const NodeIdIn& source) {
              const uint32_t s = source.checked("dijkstra", "source");
              return without_gil([&] { return dijkstra(graph, s); });
          },
          py::arg("graph"), py::arg("source"),
          "One-to-many Dijkstra from source. Returns a DijkstraResult with per-node distances (INF "
          "if unreachable) and predecessors (shortest-path tree; INVALID_NODE at the source and at "
          "unreachable nodes), both indexed by node id."
          "\n\nParameters\n"
          "----------\n"
          "graph : Graph\n"
          "    The graph; weights must be >= 0.\n"
          "source : int\n"
          "    The source node id.\n\n"
          "Returns\n"
          "-------\n"
          "DijkstraResult\n\n"
          "Raises\n"
          "------\n"
          "IndexError\n"
          "    If source is not below the node count.");
    // Walks back from the target through the predecessors and returns the nodes in forward order.
    // Take source 0 and predecessors [INVALID_NODE, 0, 1, INVALID_NODE]: target 2 leads to 1 and
    // then 0, which gives [0, 1, 2], while target 3 was not reached and gives an empty list.
    m.def("reconstruct_path",
          [](const DijkstraResult& result, const NodeIdIn& source, const NodeIdIn& target) {
              // The lock stays held, as the work is a walk along one path and not a search. C++
              // does not fix the order in which the two arguments are evaluated, so when both ids
              // are bad, either may be the one reported.
              return reconstruct_path(result, source.checked("reconstruct_path", "source"),
                                      target.checked("reconstruct_path", "target"));
          },
          py::arg("result"), py::arg("source"), py::arg("target"),
          "Reconstruct the node path source->target from a DijkstraResult; empty if unreachable."
          "\n\nParameters\n"
          "----------\n"
          "result : DijkstraResult\n"
          "    The result of dijkstra(graph, source).\n"
          "source, target : int\n"
          "    The source of that search and the target node id.\n\n"
          "Returns\n"
          "-------\n"
          "list of int\n"
          "    Node ids from source to target, both included.\n\n"
          "Raises\n"
          "------\n"
          "IndexError\n"
          "    If a node id is not below the length of the result.\n"
          "ValueError\n"
          "    If source is not the source of the search that produced the result.");
}

namespace {

using LandmarkTables = std::vector<std::vector<double>> LandmarkData::*;

// Packs one table of LandmarkData into a two-dimensional array for pickling. The member pointer is
// a template argument, so one body serves both directions and each instance is a plain function
// whose address can be passed to state(). Two landmarks on a graph of 5 nodes give an array of
// shape (2, 5).
template <LandmarkTables tables>
py::object landmark_tables_state(const LandmarkData& data) {
    const std::vector<std::vector<double>>& rows = data.*tables;
    // Without landmarks there is no first row, and calling front() on an empty vector is
    // undefined, so the width becomes 0 and the array has shape (0, 0).
    const std::size_t n = rows.empty() ? 0 : rows.front().size();
    py::array_t<double> out({static_cast<py::ssize_t>(rows.size()), static_cast<py::ssize_t>(n)});
    // An array_t made from a shape alone is stored row by row without gaps, so one pointer can run
    // through it from start to end.
    double* at = out.mutable_data();
    for (const std::vector<double>& row : rows) {
        // The array was sized from the first row, so a longer row would be copied past its end.
        // The test must therefore stand before the copy.
        if (row.size() != n) throw std::logic_error("LandmarkData: tables of different lengths");
        std::copy(row.begin(), row.end(), at);
        // Moves to the start of the next row; with 5 nodes, the third row begins at element 10.
        at += n;
    }
    // The function returns py::object while out is an array_t. The move hands over the reference
    // it holds instead of adding one and dropping it again.
    return std::move(out);
}

// The reverse of landmark_tables_state, for a value that comes from a pickled state and may be
// anything. Type, dimensions, element type and shape are tested before an element is read. The
// distances themselves, and the match with the other table, are left to check_landmark_tables.
template <LandmarkTables tables>
void load_landmark_tables(LandmarkData& data, py::handle value) {
    // The template argument tells which table is being loaded, so that the messages can name it.
    const std::string field = tables == &LandmarkData::from_landmark ? "from_landmark" : "to_landmark";
    // Nested lists are refused and not converted. The test has to come first because
    // reinterpret_borrow below takes the object as an array without looking at its type.
    if (!py::isinstance<py::array>(value))
        bad_state("LandmarkData", "field '" + field + "' must be a NumPy array, got " + Py_TYPE(value.ptr())->tp_name);
    const auto array = py::reinterpret_borrow<py::array>(value);
    // dtypes are compared by value: pickle rebuilds an array with a dtype of its own.
    if (array.ndim() != 2 || !array.dtype().equal(py::dtype::of<double>()))
        bad_state("LandmarkData", "field '" + field + "' must be a two-dimensional array of float64, got " +
                                      std::to_string(array.ndim()) + " dimensions of " +
                                      std::string(py::str(array.dtype())));
    // An empty text means there is no objection; otherwise the text becomes the end of the error
    // message.
    const std::string shared = shared_elements_fault(array);
    if (!shared.empty()) bad_state("LandmarkData", "field '" + field + "': " + shared);
    // Treating the array as doubles without conversion is valid only because the element type was
    // tested above. Access through the view has no bounds checks, and the view does not keep the
    // data alive, so array must exist as long as it is used.
    const auto view = py::reinterpret_borrow<py::array_t<double>>(array).unchecked<2>();  // any strides
    // Checked before the rows are made: an array of shape (10**12, 0) holds no
    // bytes but would ask for 10**12 empty rows.
    if (view.shape(0) > view.shape(1))
        bad_state("LandmarkData", "field '" + field + "' has " + std::to_string(view.shape(0)) + " landmarks among " +
                                      std::to_string(view.shape(1)) + " nodes (landmarks are distinct nodes)");
    // Refers to the field of data itself, so the rows are written in place.
    std::vector<std::vector<double>>& rows = data.*tables;
    // Replaces whatever the table held with rows of equal length. For an array of shape (2, 5)
    // these are 2 rows of 5 zeros, which the loop below overwrites.
    rows.assign(static_cast<std::size_t>(view.shape(0)), std::vector<double>(static_cast<std::size_t>(view.shape(1))));
    // Goes element by element because a sliced or column-ordered array does not store its rows as
    // unbroken blocks, so the block copy used for saving would pick up wrong values.
    for (py::ssize_t i = 0; i < view.shape(0); ++i)
        for (py::ssize_t j = 0; j < view.shape(1); ++j)
            rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = view(i, j);
}

// Compares the parts of a loaded object with one another, which the loaders cannot do as they see
// one table at a time. The order of the tests matters: later ones take the first row of both
// tables, which is allowed only after the row counts have been confirmed.
void check_landmark_tables(const LandmarkData& data) {
    const std::size_t k = data.num_landmarks;
    // Both tables need one row per landmark. A count above the number of rows would let code that
    // loops up to num_landmarks read past the end of a table.
    if (data.from_landmark.size() != k || data.to_landmark.size() != k)
        throw std::invalid_argument("num_landmarks = " + std::to_string(k) + " but the tables hold " +
                                    std::to_string(data.from_landmark.size()) + " forward and " +
                                    std::to_string(data.to_landmark.size()) + " backward rows");
    // At this point both tables are known to be empty, which is a valid state, and the calls of
    // front() below would have no row to return.
    if (k == 0) return;
    // Comparing the first rows is enough, since load_landmark_tables gives all rows of a table the
    // same length. Tables of shape (2, 5) and (2, 6) pass the test of the counts above and are
    // refused here.
    const std::size_t n = data.from_landmark.front().size();
    if (data.to_landmark.front().size() != n)
        throw std::invalid_argument("the forward tables have " + std::to_string(n) +
                                    " nodes, the backward tables " +
                                    std::to_string(data.to_landmark.front().size()));
    if (k > n)
        throw std::invalid_argument(std::to_string(k) + " landmarks among " + std::to_string(n) +
                                    " nodes (landmarks are distinct nodes)");
    // Written as !(d >= 0.0) because comparisons with NaN are false: a test for d < 0.0 would let
    // NaN through. Infinity passes, as it must, since it stands for a node that cannot be reached.
    for (const auto* tables : {&data.from_landmark, &data.to_landmark})
        for (const std::vector<double>& row : *tables)
            for (const double d : row)
                if (!(d >= 0.0)) throw std::invalid_argument("a distance is negative or NaN");
}

}  // namespace

// The bound rests on two differences per landmark L: d(L, t) - d(L, s) and d(s, L) - d(t, L). If L
// is 3 from s and 10 from t, then s to t takes at least 7, because a shorter way would bring t
// closer to L than 10. The second difference needs the distances towards L, which is why both
// tables are kept; on a directed graph they can differ.
void register_landmarks(py::module_& m) {
    // The tables pickle as two (landmarks x nodes) arrays. lower_bound and the
    // analyses index every table by node id once the first table's length (or the
    // graph's node count) has passed, so a loaded state must have what a computed
    // one has: one forward and one backward table per landmark, all of one length,
    // no more landmarks than nodes, and distances that are >= 0 (inf unreachable).
    result_class<LandmarkData>(m, "LandmarkData",
        "Landmark distance tables for ALT lower bounds, made by precompute_landmarks.\n\n"
        "For each landmark L, the distances from L to every node and from every node to L; by the triangle "
        "inequality their differences give an admissible lower bound on any shortest distance, on directed graphs "
        "too.")
        .def_readonly("num_landmarks", &LandmarkData::num_landmarks,
                      "Number of landmarks actually chosen (at most the number requested).")
        .def("lower_bound",
             [](const LandmarkData& landmarks, const NodeIdIn& source, const NodeIdIn& target) {
                 // Reads from finished tables, so it keeps the lock. The ids are compared with the
                 // table length and not with a graph, as the object holds no graph.
                 return landmarks.lower_bound(source.checked("lower_bound", "source"),
                                              target.checked("lower_bound", "target"));
             },
             py::arg("source"), py::arg("target"),
             "Admissible lower bound on the shortest distance from source to target.\n\n"
             "Parameters\n"
             "----------\n"
             "source, target : int\n"
             "    Node ids.\n\n"
             "Returns\n"
             "-------\n"
             "float\n"
             "    A lower bound on the shortest distance from source to target; 0.0 without landmarks.\n\n"
             "Raises\n"
             "------\n"
             "IndexError\n"
             "    If a node id is not below the table length (with at least one landmark).")
        .state("from_landmark", &landmark_tables_state<&LandmarkData::from_landmark>,
               &load_landmark_tables<&LandmarkData::from_landmark>)
        .state("to_landmark", &landmark_tables_state<&LandmarkData::to_landmark>,
               &load_landmark_tables<&LandmarkData::to_landmark>)
        .added_state("graph_fingerprint", &LandmarkData::graph_fingerprint)
        .check_state(&check_landmark_tables);

    // Memory grows with two tables of landmarks times nodes: 16 landmarks on 1,000,000 nodes take
    // 2 * 16 * 1,000,000 * 8 bytes, or 256 MB. More landmarks can tighten the bounds but raise
    // this cost in proportion.
    m.def(
        "precompute_landmarks",
        [](const ArrayGraph& graph, uint32_t num_landmarks, uint64_t seed) {
            // The number of landmarks and the seed are plain integers, so no copy is needed before
            // the lock is released.
            return without_gil([&] { return precompute_landmarks(graph, num_landmarks, seed); });
        },
        py::arg("graph"),
          py::arg("num_landmarks") = 16, py::arg("seed") = 42,
          "Precompute landmark distances for ALT lower bounds"
          "\n\nLandmarks are chosen farthest-first, starting from a node drawn with seed.\n\n"
          "Parameters\n"
          "----------\n"
          "graph : Graph\n"
          "    The graph.\n"
          "num_landmarks : int\n"
          "    Landmarks requested (default 16).\n"
          "seed : int\n"
          "    Seed of the first choice (default 42).\n\n"
          "Returns\n"
          "-------\n"
          "LandmarkData\n"
          "    At most min(num_landmarks, node count) landmarks.\n\n"
          "Raises\n"
          "------\n"
          "ValueError\n"
          "    If the tables of that many landmarks could never be held in memory.");
}

}  // namespace nubrix::python
