// Snap quality and graph simplification.
#include "python/binding.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/ch/contraction_hierarchy.h"
#include "core/ch/shortcut_index.h"
#include "core/edge_geometry.h"
#include "core/graph.h"
#include "geo/degradation.h"
#include "geo/simplification.h"
#include "geo/snap_quality.h"
#include "python/geo_state.h"
#include "python/registration.h"

namespace nubrix::python {

namespace {

// Rows [first, last) of the points as a new (k, 2) array of [lat, lon].
py::array_t<double> point_rows(const std::vector<Coord>& points, std::size_t first, std::size_t last) {
    // The size is an unsigned subtraction, so last must not be below first or it would wrap to a
    // huge row count. With first = 2 and last = 5 the shape is (3, 2); with first == last it is
    // (0, 2) and the loop does nothing. The array owns fresh memory, so Python code that writes to
    // it does not alter the geometry.
    py::array_t<double> out({static_cast<py::ssize_t>(last - first), py::ssize_t{2}});
    // The accessor checks the number of dimensions once and then skips bounds checks on access, so
    // the loop must stay inside the shape allocated above.
    auto rows = out.mutable_unchecked<2>();
    for (std::size_t i = first; i < last; ++i) {
        // Rows count from zero within the slice: with first = 2, point 4 lands in row 2. The cast
        // gives the signed index type that pybind11 arrays use.
        const auto r = static_cast<py::ssize_t>(i - first);
        rows(r, 0) = points[i].lat;
        rows(r, 1) = points[i].lon;
    }
    return out;
}

// Serves EdgeGeometry.polyline by turning a CSR edge index into a slice of the shared point array.
// With offsets {0, 2, 5}, edge 1 takes points 2 to 4 and yields a (3, 2) array; two equal
// neighbouring offsets yield a (0, 2) array.
py::array_t<double> edge_polyline(const EdgeGeometry& geometry, uint32_t edge) {
    // This test has to come before the offsets are read: vector indexing is unchecked, and edge +
    // 1 is a valid position only for an edge below edge_count. Without geometry the count is 0, so
    // any index raises IndexError.
    if (edge >= geometry.edge_count()) throw py::index_error("edge index out of range");
    // The slice stays within points because the offsets do not decrease and end at points.size(),
    // the same conditions require_geometry_offsets enforces on a loaded state.
    return point_rows(geometry.points, geometry.offsets[edge], geometry.offsets[edge + 1]);
}

// Accepts either no geometry or a complete prefix-sum table. The three tests after the empty case
// work together: starting at 0, not decreasing and ending at points.size() keeps each offset
// within the point array. For 5 points, {0, 2, 5} passes. pybind11 turns std::invalid_argument
// into ValueError.
void require_geometry_offsets(const EdgeGeometry& g) {
    // Empty offsets mean that no geometry is stored, which is valid only without points, since
    // nothing would assign them to an edge. Returning here also keeps front() and back() below
    // from being called on an empty vector, which is undefined.
    if (g.offsets.empty()) {
        if (!g.points.empty()) throw std::invalid_argument("points without offsets");
        return;
    }
    // A larger first offset would leave the leading points outside any edge's polyline.
    if (g.offsets.front() != 0) throw std::invalid_argument("offsets[0] must be 0");
    // Compares each offset with its predecessor, so the edge at fault is e - 1: {0, 3, 2} fails at
    // e = 2 and reports edge 1. Equal offsets pass and describe an edge with no points. With the
    // single offset {0} the loop does not run, which stands for zero edges.
    for (std::size_t e = 1; e < g.offsets.size(); ++e)
        if (g.offsets[e] < g.offsets[e - 1])
            throw std::invalid_argument("offsets must not decrease (edge " + std::to_string(e - 1) + ")");
    // Since the offsets do not decrease, the last is the largest, so this one comparison bounds
    // them all. A smaller value would leave trailing points unused, a larger one would let
    // polyline read past the end.
    if (g.offsets.back() != g.points.size())
        throw std::invalid_argument("the last offset " + std::to_string(g.offsets.back()) + " must equal the " +
                                    std::to_string(g.points.size()) + " points");
}

// What simplify_graph gives: node i of the graph is input node new_to_original[i],
// original_to_new is the inverse, the counts are the graph's, and polylines (when
// any) belong to its edges.
void require_simplification_fits_graph(const SimplificationResult& r) {
    // The pointer is dereferenced without a test, so graph must be set before this check runs.
    const ArrayGraph& graph = *r.graph;
    // The stored counts are held separately from the graph, so they are compared with it here;
    // original_nodes and original_edges describe the input graph and are not compared. The size
    // test on new_to_original also gives the loop below one entry per node of the graph.
    if (r.new_to_original.size() != graph.node_count() || r.simplified_nodes != graph.node_count() ||
        r.simplified_edges != graph.edge_count())
        throw std::invalid_argument("new_to_original (" + std::to_string(r.new_to_original.size()) +
                                    " entries), simplified_nodes and simplified_edges must fit the graph (" +
                                    std::to_string(graph.node_count()) + " nodes, " +
                                    std::to_string(graph.edge_count()) + " edges)");
    // Equal sizes rule out extra map entries, which the loop below cannot see because it looks up
    // only ids listed in new_to_original. For {4, 9}, a map {4: 0, 9: 1, 5: 0} would satisfy the
    // loop but fails here.
    if (r.original_to_new.size() != r.new_to_original.size())
        throw std::invalid_argument("original_to_new must be the inverse of new_to_original");
    // Tests that going from a new id to its input id and back returns the same new id. For
    // new_to_original {4, 9} the map must hold 4 -> 0 and 9 -> 1. A duplicate such as {7, 7} is
    // refused as well, because the map holds one value for 7 and it cannot equal both 0 and 1.
    for (std::size_t i = 0; i < r.new_to_original.size(); ++i) {
        const auto found = r.original_to_new.find(r.new_to_original[i]);
        // The end test must stay first, since reading second through the end iterator is
        // undefined.
        if (found == r.original_to_new.end() || found->second != i)
            throw std::invalid_argument("original_to_new must be the inverse of new_to_original");
    }
    // Polylines are looked up by the graph's CSR edge index, so a differing count would pair edges
    // with the wrong shapes or with none. Empty offsets fit a graph of any size. Whether the
    // offsets match the points is left to require_geometry_offsets.
    if (!r.edge_geometry.offsets.empty() && r.edge_geometry.edge_count() != graph.edge_count())
        throw std::invalid_argument("edge_geometry has " + std::to_string(r.edge_geometry.edge_count()) +
                                    " polylines for " + std::to_string(graph.edge_count()) + " edges");
}

// Built from the stored counts alone, without touching the graph, for example
// "SimplificationResult(nodes=1000 -> 400, edges=2500 -> 1300)".
std::string simplification_repr(const SimplificationResult& r) {
    return "SimplificationResult(nodes=" + std::to_string(r.original_nodes) + " -> " +
           std::to_string(r.simplified_nodes) + ", edges=" + std::to_string(r.original_edges) + " -> " +
           std::to_string(r.simplified_edges) + ")";
}

}  // namespace

// Registers the report class before the function that returns it, so that pybind11 can write the
// Python class name into the function's generated signature.
void register_snap_api(py::module_& m) {
    // The fields are bound read-only: the figures are computed once by snap_quality, and reading
    // an attribute recomputes nothing.
    result_class<SnapQualityReport>(m, "SnapQualityReport",
        "Result of snap_quality: how a batch of point-to-node snaps went, and the distribution of the snapping "
        "distances.")
        .def_readonly("total", &SnapQualityReport::total,
                      "Number of snapping results.")
        .def_readonly("succeeded", &SnapQualityReport::succeeded,
                      "Number of results that found a node.")
        .def_readonly("failed", &SnapQualityReport::failed,
                      "Number of results that found no node.")
        .def_readonly("exact_node", &SnapQualityReport::exact_node,
                      "Number of succeeded results that matched their node exactly.")
        .def_readonly("warned", &SnapQualityReport::warned,
                      "Number of succeeded results farther from their node than the warning threshold.")
        .def_readonly("p50_distance_m", &SnapQualityReport::p50_distance_m,
                      "Median snapping distance of the succeeded results, in meters; 0.0 when none succeeded.")
        .def_readonly("p90_distance_m", &SnapQualityReport::p90_distance_m,
                      "90th percentile of the succeeded snapping distances, in meters; 0.0 when none succeeded.")
        .def_readonly("p95_distance_m", &SnapQualityReport::p95_distance_m,
                      "95th percentile of the succeeded snapping distances, in meters; 0.0 when none succeeded.")
        .def_readonly("p99_distance_m", &SnapQualityReport::p99_distance_m,
                      "99th percentile of the succeeded snapping distances, in meters; 0.0 when none succeeded.")
        .def_readonly("max_distance_m", &SnapQualityReport::max_distance_m,
                      "Largest snapping distance of the succeeded results, in meters; 0.0 when none succeeded.");

    // SnapResult has no Python class, so only an empty sequence converts.
    m.def("snap_quality", &snap_quality, py::arg("results"), py::arg("warn_threshold_m") = 200.0,
          "Generate snap quality report from batch results"
          "\n\nParameters\n"
          "----------\n"
          "results : sequence\n"
          "    The snapping results (no Python class makes them, so only an empty sequence converts).\n"
          "warn_threshold_m : float\n"
          "    A result farther than this, in meters, is warned (default 200.0; NaN warns none).\n\n"
          "Returns\n"
          "-------\n"
          "SnapQualityReport");
}

// Registration order matters here: the report and geometry classes come before the result that
// exposes them, and simplify_graph comes last because its default argument needs
// SimplificationConfig to be registered already.
void register_simplify_api(py::module_& m) {
    using StageReport = DegradationReport::StageReport;
    // Registered ahead of DegradationReport, whose stages attribute hands out objects of this
    // class.
    result_class<StageReport>(m, "StageReport",
        "One stage of a simplification: the node and edge counts of its input and output.")
        .def_readonly("stage_name", &StageReport::stage_name,
                      "\"edge_category_filter\", \"degree2_contraction\" or \"ch_level_pruning\".")
        .def_readonly("nodes_before", &StageReport::nodes_before,
                      "Number of nodes of the stage's input.")
        .def_readonly("nodes_after", &StageReport::nodes_after,
                      "Number of nodes of the stage's output.")
        .def_readonly("edges_before", &StageReport::edges_before,
                      "Number of edges of the stage's input.")
        .def_readonly("edges_after", &StageReport::edges_after,
                      "Number of edges of the stage's output.");

    // The stretch figures cover only pairs that stayed connected, so read them together with
    // connectivity_ratio: if 1000 pairs are sampled and 400 are cut off, max_stretch can still be
    // low while the ratio is 0.6.
    result_class<DegradationReport>(m, "DegradationReport",
        "What a simplification costs for routing: the stretch of sampled trips, how many stay connected and how "
        "many of the original graph's bridges survive.")
        .def_readonly("od_pairs_sampled", &DegradationReport::od_pairs_sampled,
                      "Number of sampled pairs of distinct nodes connected in the original graph.")
        .def_readonly("max_stretch", &DegradationReport::max_stretch,
                      "Largest stretch (simplified distance + detours) / original distance of the pairs still "
                      "connected; 0.0 when none is.")
        .def_readonly("p99_stretch", &DegradationReport::p99_stretch,
                      "99th percentile of the stretches; 0.0 when no pair stayed connected.")
        .def_readonly("p95_stretch", &DegradationReport::p95_stretch,
                      "95th percentile of the stretches; 0.0 when no pair stayed connected.")
        .def_readonly("p90_stretch", &DegradationReport::p90_stretch,
                      "90th percentile of the stretches; 0.0 when no pair stayed connected.")
        .def_readonly("median_stretch", &DegradationReport::median_stretch,
                      "Median stretch; 0.0 when no pair stayed connected.")
        .def_readonly("mean_stretch", &DegradationReport::mean_stretch,
                      "Mean stretch; 0.0 when no pair stayed connected.")
        .def_readonly("pairs_connected_before", &DegradationReport::pairs_connected_before,
                      "Number of sampled pairs connected in the original graph (equal to od_pairs_sampled).")
        .def_readonly("pairs_connected_after", &DegradationReport::pairs_connected_after,
                      "Number of sampled pairs still connected in the simplified graph.")
        .def_readonly("pairs_disconnected", &DegradationReport::pairs_disconnected,
                      "Number of sampled pairs the simplification disconnected.")
        .def_readonly("connectivity_ratio", &DegradationReport::connectivity_ratio,
                      "pairs_connected_after / pairs_connected_before; 0.0 when nothing was sampled.")
        .def_readonly("original_bridges", &DegradationReport::original_bridges,
                      "Number of bridges of the original graph.")
        .def_readonly("preserved_bridges", &DegradationReport::preserved_bridges,
                      "Number of original bridges (u, v) that remain an edge of the simplified graph.")
        .def_readonly("all_bridges_preserved", &DegradationReport::all_bridges_preserved,
                      "True when every original bridge remains an edge.")
        .def_readonly("stages", &DegradationReport::stages,
                      "One StageReport per stage that ran, in order.");

    // polyline() slices points by offsets: a loaded state must describe its points.
    result_class<EdgeGeometry>(m, "EdgeGeometry",
        "Per-edge polylines of a graph, as prefix offsets into one array of points; edge e's polyline is "
        "points[offsets[e]] .. points[offsets[e+1] - 1], in CSR edge order. len() is the number of edges.")
        .def_property_readonly(
            "offsets", [](const EdgeGeometry& g) { return vector_to_array(g.offsets); },
            "Prefix-sum offsets into points; size edge_count+1 (empty when no geometry).")
        .def_property_readonly(
            "points", [](const EdgeGeometry& g) { return point_rows(g.points, 0, g.points.size()); },
            "All polyline vertices as an (M, 2) array of [lat, lon].")
        .def_property_readonly("edge_count", &EdgeGeometry::edge_count,
                               "Number of edges described (len(offsets) - 1, or 0 without geometry).")
        .def_property_readonly("empty", &EdgeGeometry::empty,
                               "True when no geometry is stored.")
        .def("__len__", &EdgeGeometry::edge_count)
        .def("polyline", &edge_polyline, py::arg("edge"), "Edge e's polyline as a (k, 2) array of [lat, lon]."
        "\n\nParameters\n"
        "----------\n"
        "edge : int\n"
        "    A CSR edge index, below edge_count.\n\n"
        "Raises\n"
        "------\n"
        "IndexError\n"
        "    If edge is not below edge_count.")
        .state("offsets", &EdgeGeometry::offsets)
        .state(
            "points", [](const EdgeGeometry& g) { return py::object(geo_state::coords_to_rows(g.points)); },
            [](EdgeGeometry& g, py::handle value) {
                // Fills in the points alone. Whether they agree with the offsets can be judged
                // only once both fields are loaded, which is why that test sits in check_state and
                // not in this setter.
                g.points = geo_state::coords_from_rows(value, "EdgeGeometry", "points");
            })
        .check_state(&require_geometry_offsets);

    // Settings depend on the call as well: without a hierarchy neither pruning nor the estimate
    // runs, even though estimate_degradation defaults to True. The fields are writable from
    // Python, which is why simplify_graph works on a copy.
    config_class<SimplificationConfig>(m, "SimplificationConfig",
        "Settings of simplify_graph: which stages run and whether the cost is estimated.")
        .def(py::init<>())
        .def_readwrite("contract_degree2", &SimplificationConfig::contract_degree2,
                       "Run the degree-2 stage: merge chains through nodes with exactly two distinct neighbours "
                       "into single edges. Default True.")
        .def_readwrite("ch_level_keep_fraction", &SimplificationConfig::ch_level_keep_fraction,
                       "Fraction of nodes to keep by hierarchy rank; the pruning stage runs only with a hierarchy "
                       "and a value below 1.0 (NaN skips it). Default 1.0.")
        .def_readwrite("preserve_bridges", &SimplificationConfig::preserve_bridges,
                       "Protect both endpoints of every bridge of the input graph from contraction and pruning. "
                       "Default True.")
        .def_readwrite("estimate_degradation", &SimplificationConfig::estimate_degradation,
                       "Estimate what the simplification costs (needs a hierarchy). Default True.")
        .def_readwrite("degradation_samples", &SimplificationConfig::degradation_samples,
                       "Number of origin-destination pairs sampled for the estimate. Default 1000.")
        .def_readwrite("seed", &SimplificationConfig::seed,
                       "Seed of the estimate's samples. Default 42.")
        .def_readwrite("emit_geometry", &SimplificationConfig::emit_geometry,
                       "Ask the degree-2 stage for per-edge polylines and keep them. Default True.");

    // The graph is saved as its Graph object (shared: graphs never change).
    result_class<SimplificationResult>(m, "SimplificationResult",
        "Result of simplify_graph: a smaller graph that keeps a network's structure for routing, and what the "
        "reduction cost.")
        .def_property_readonly("graph", [](const SimplificationResult& r) { return r.graph; },
                               "The simplified Graph (a new object, never the input).")
        .def_readonly("new_to_original", &SimplificationResult::new_to_original,
                      "Per simplified node: its input node id.")
        .def_readonly("original_nodes", &SimplificationResult::original_nodes,
                      "Number of nodes of the input graph.")
        .def_readonly("original_edges", &SimplificationResult::original_edges,
                      "Number of edges of the input graph.")
        .def_readonly("simplified_nodes", &SimplificationResult::simplified_nodes,
                      "Number of nodes of the simplified graph.")
        .def_readonly("simplified_edges", &SimplificationResult::simplified_edges,
                      "Number of edges of the simplified graph.")
        .def_readonly("degradation", &SimplificationResult::degradation,
                      "The DegradationReport, with one stage report per stage that ran; default numbers when no "
                      "estimate ran.")
        .def_readonly("edge_geometry", &SimplificationResult::edge_geometry,
                      "Polylines of the simplified graph's edges in CSR order when the degree-2 stage made them and "
                      "no later stage invalidated them; empty otherwise.")
        .def("__repr__", &simplification_repr)
        .state(
            "graph", [](const SimplificationResult& r) { return py::cast(r.graph); },
            [](SimplificationResult& r, py::handle value) {
                // The graph must be in place before require_simplification_fits_graph runs, as
                // that check dereferences it and measures the other fields against it.
                r.graph = geo_state::graph_from(value, false, "SimplificationResult", "graph");
            })
        .state(
            "original_to_new",
            [](const SimplificationResult& r) { return py::object(geo_state::node_map_to_arrays(r.original_to_new)); },
            [](SimplificationResult& r, py::handle value) {
                // This map has no Python attribute of its own and appears only in the saved state,
                // as arrays. It is loaded independently of new_to_original, so the check below
                // confirms that the two are still inverses.
                r.original_to_new = geo_state::node_map_from_arrays(value, "SimplificationResult", "original_to_new");
            })
        .check_state(&require_simplification_fits_graph);

    // The default for config is converted to a Python object right here, at registration, and that
    // fails if SimplificationConfig has no Python class yet. ch and shortcut_index are taken as
    // pointers so that None can arrive as nullptr, while graph and config are references and
    // refuse None.
    m.def(
        "simplify_graph",
        [](const ArrayGraph& graph, const ContractionResult* ch, const ShortcutIndex* shortcut_index,
           const SimplificationConfig& config) {
            // The copy has to be made before the lock is released; otherwise another Python thread
            // could assign a field while the simplification reads it.
            SimplificationConfig copy = config;  // Python may change the object while the lock is released
            // Nothing inside the lambda may touch a Python object, because the lock is not held
            // there. The lambda moves from copy, so it must run no more than once. Its result is a
            // plain C++ value, which pybind11 converts to Python after this function returns, when
            // the lock is held again.
            return without_gil([&] { return simplify_graph(graph, ch, shortcut_index, std::move(copy)); });
        },
        py::arg("graph"), py::arg("ch") = py::none(), py::arg("shortcut_index") = py::none(),
        py::arg("config") = SimplificationConfig{},
        "Simplify graph with configurable pruning and degradation estimation"
        "\n\nStages run in order, each at most once: the degree-2 contraction, then pruning by hierarchy rank; "
        "coordinates are kept.\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network.\n"
        "ch : CH, optional\n"
        "    Its contraction hierarchy; needed for pruning and for the estimate.\n"
        "shortcut_index : ShortcutIndex, optional\n"
        "    Not read.\n"
        "config : SimplificationConfig\n"
        "    The stages and the estimate.\n\n"
        "Returns\n"
        "-------\n"
        "SimplificationResult\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If ch belongs to another graph, or the estimate's samples could never be held in memory.");
}

}  // namespace nubrix::python
