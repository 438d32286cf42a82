// Coordinates, polygons, subgraphs and geometry builders.
#include "python/binding.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/coord_check.h"
#include "core/douglas_peucker.h"
#include "core/edge_geometry.h"
#include "core/geometry.h"
#include "core/graph.h"
#include "core/graph_builders.h"
#include "core/nearest_node_index.h"
#include "core/subgraph.h"
#include "python/bound_objects.h"
#include "python/geo_state.h"
#include "python/far_from_network.h"
#include "python/registration.h"

namespace nubrix::python {

namespace {

// Binds coordinates, polygons, subgraphs, edge geometry and nearest-node search to Python. The
// helpers at the top turn Python arguments into native values and check them with the interpreter
// lock held, then call the native builder or search, releasing the lock where the work may be
// long. The three register functions attach these helpers and a number of small lambdas to the
// module. Polygons and subgraph results also get state getters and setters, and a restored
// subgraph is checked as a whole. A nearest-node index travels with the inputs it was built from,
// so it can be described and rebuilt.
GraphPtr endpoints_to_graph(const RealArrayIn& src_coords, const RealArrayIn& tgt_coords, const RealArrayIn& weights,
                            int32_t precision, bool directed) {
    const char* op = "graph_from_endpoints";
    const RealRows src = real_rows(src_coords.object, {op, "src_coords"});  // dimension checks, in argument order
    const RealRows tgt = real_rows(tgt_coords.object, {op, "tgt_coords"});
    // The weights are copied into a native vector, so the build below needs no access to the
    // caller's array.
    const std::vector<double> edge_weights = checked_reals(weights.object, {op, "weights"});
    const py::ssize_t rows = src.rows();
    // The three inputs describe the same edges row by row, so one length must hold for all of them
    // before the build pairs them up. This test comes before the column test: arrays of shape (3,
    // 3) and (2, 2) report the length, not the columns.
    if (tgt.rows() != rows || static_cast<py::ssize_t>(edge_weights.size()) != rows)
        throw std::runtime_error("src_coords, tgt_coords, weights must have equal length");
    // Each row is read as one (lat, lon) pair, so a third column, such as a height, is refused
    // rather than dropped.
    if (src.columns() != 2 || tgt.columns() != 2)
        throw std::runtime_error("src_coords and tgt_coords must have 2 columns (lat, lon)");
    // The coordinate values are examined only now, when both shapes are known to fit. A bad value
    // in src_coords is therefore reported before one in tgt_coords, and a wrong shape before
    // either.
    const std::vector<Coord> sources = checked_coords(src, {op, "src_coords"});
    const std::vector<Coord> targets = checked_coords(tgt, {op, "tgt_coords"});
    // The closure uses only native vectors and plain values. That must stay so, because no Python
    // object may be touched while the lock is released.
    return without_gil([&] { return graph_from_endpoints(sources, targets, edge_weights, precision, directed); });
}

// Returns a Python list of (target, weight) tuples for one node. The values are copied into new
// Python objects, so changing the list does not change the graph.
py::list out_edge_list(const ArrayGraph& graph, const NodeIdIn& node) {
    // The conversion of the id is given no graph and so cannot test its range; an id at or above
    // the node count is refused by the native lookup.
    const OutEdgeSpans edges = outgoing_edges(graph, node.checked("outgoing_edges", "node"));
    // The list is created at its final length with empty slots, so the loop must fill each one. A
    // node without out-edges gives an empty list.
    py::list out(edges.targets.size());
    for (std::size_t i = 0; i < edges.targets.size(); ++i)
        out[i] = py::make_tuple(edges.targets[i], edges.weights[i]);
    return out;
}

using NearestNodeIndexObject = Bound<NearestNodeIndex>;

// Builds the index and stores it beside the tuple of arguments it came from. __reduce_ex__ works
// from those inputs instead of the tree, and __repr__ prints them.
std::unique_ptr<NearestNodeIndexObject> make_nearest_node_index(const GraphPtr& graph, bool strongly_connected) {
    const char* op = "NearestNodeIndex";
    // A graph without nodes is let through even though it has no coordinates. It gives an index of
    // length 0, and query then decides whether the request can be answered.
    if (!graph->has_coordinates() && graph->node_count() > 0)
        throw std::invalid_argument(std::string(op) + ": the graph has no node coordinates");
    // The order of this tuple must match the constructor's arguments and the names used by
    // __repr__. It also keeps the Graph object alive as long as the index exists. It is made here
    // because creating Python objects needs the lock, which the build below gives up.
    py::tuple inputs = py::make_tuple(py::cast(graph), strongly_connected);
    const ArrayGraph& g = *graph;
    // The flag only chooses which nodes enter the tree. Answers keep the node ids of the full
    // graph in both cases.
    const IndexedNodes which = strongly_connected ? IndexedNodes::largest_strong_component : IndexedNodes::all;
    // std::move alone moves nothing; the tuple is taken over inside the constructor, which runs
    // after the build has returned and the lock is held again.
    return std::make_unique<NearestNodeIndexObject>(
        std::move(inputs), without_gil([&] { return build_nearest_node_index(g, which, op); }));
}

// The nearest indexed node of each (lat[i], lon[i]), as two new arrays.
py::tuple query_nearest(const NearestNodeIndexObject& index, const RealArrayIn& lat, const RealArrayIn& lon) {
    const char* op = "NearestNodeIndex.query";
    // Both arrays are copied into native vectors, so the search can run without the lock and is
    // not affected if Python changes the arrays meanwhile.
    const std::vector<double> lats = checked_reals(lat.object, {op, "lat"});
    const std::vector<double> lons = checked_reals(lon.object, {op, "lon"});
    // The loops below index both vectors by one counter, so unequal lengths must be refused before
    // any pairing.
    if (lats.size() != lons.size())
        throw std::invalid_argument(std::string(op) + ": lat and lon must have one length, got " +
                                    std::to_string(lats.size()) + " and " + std::to_string(lons.size()));
    std::vector<Coord> places(lats.size());
    for (std::size_t i = 0; i < places.size(); ++i) places[i] = Coord{lats[i], lons[i]};
    for (std::size_t i = 0; i < places.size(); ++i) {
        // The cheap test comes first, so the position texts such as "lat[1]" are built only for a
        // place that fails.
        if (valid_coord(places[i])) continue;
        // Latitude is tested before longitude, so a place with both out of range is reported by
        // its latitude. For lats 10 and 95 with valid longitudes, the error names lat[1].
        require_latitude(op, "lat[" + std::to_string(i) + "]", places[i].lat);
        require_longitude(op, "lon[" + std::to_string(i) + "]", places[i].lon);
    }
    // An empty index cannot answer for any place, but an empty request still succeeds and returns
    // two empty arrays. Since this follows the coordinate checks, an invalid place is reported
    // first.
    if (index.native.size() == 0 && !places.empty())
        throw std::invalid_argument(std::string(op) + ": the index holds no node (a graph without nodes)");
    // Both vectors are filled by the search, and entry i of each belongs to place i.
    std::vector<uint32_t> nodes;
    std::vector<double> metres;
    // A few places take microseconds: the lock is given away only for many.
    if (places.size() >= kParallelNearestPlaces) {
        // Both branches make the same call and differ only in the lock. The search reads native
        // data alone, and the caller's reference keeps the index alive while other Python threads
        // run.
        without_gil([&] { nearest_nodes(index.native, places, nodes, metres); });
    } else {
        nearest_nodes(index.native, places, nodes, metres);
    }
    // Creating NumPy arrays needs the interpreter lock, so this stays outside the closure above.
    return py::make_tuple(vector_to_array(nodes), vector_to_array(metres));
}

}  // namespace

// Registers the value classes and extract_subgraph. Polygon and Coord can be built and changed
// from Python, so code that uses them must check or copy them at the time of the call.
// SubgraphResult has read-only properties, and its fields are filled from outside only through the
// state setters.
void register_geometry(py::module_& m) {
    // List fields are read and written by value: a read hands out copies, so
    // changing a returned Coord cannot reach into the polygon.
    // The state keeps the vertices as one (k, 2) array: county rings run to
    // thousands of vertices, one Coord object each would cost far more.
    config_class<Polygon>(m, "Polygon",
        "A ring of (lat, lon) vertices in degrees, closed implicitly from the last vertex back to the first; "
        "repeating the first vertex at the end changes nothing. A ring of fewer than three distinct vertices "
        "contains nothing.")
        .def(py::init<>())
        .def_property(
            "vertices", [](const Polygon& p) { return p.vertices; },
            [](Polygon& p, std::vector<Coord> vertices) { p.vertices = std::move(vertices); },
            "The ring's vertices as a list of Coord; reads and writes copy. Default empty.")
        .state(
            "vertices", [](const Polygon& p) { return py::object(geo_state::coords_to_rows(p.vertices)); },
            [](Polygon& p, py::handle value) {
                // The inverse of the getter above: a ring of 3 vertices is saved as a 3 by 2 array
                // of (lat, lon) rows, and each row becomes one Coord again.
                p.vertices = geo_state::coords_from_rows(value, "Polygon", "vertices");
            });

    // Neither the constructors nor the two writable fields check the range, so Coord(200, 0) can
    // be created. Functions that need a real place test it themselves.
    config_class<Coord>(m, "Coord",
        "A point on the earth: latitude and longitude in degrees. Coord() is (0, 0); Coord(lat, lon) sets both.")
        .def(py::init<>())
        .def(py::init([](double lat, double lon) { return Coord{lat, lon}; }))
        .def_readwrite("lat", &Coord::lat,
                       "Latitude in degrees, north positive. Default 0.0.")
        .def_readwrite("lon", &Coord::lon,
                       "Longitude in degrees, east positive. Default 0.0.");

    // The graph is saved as its Graph object (shared: graphs never change).
    result_class<SubgraphResult>(m, "SubgraphResult",
        "Result of extract_subgraph: the part of a graph inside a polygon, renumbered, and the maps between its ids "
        "and the input's.")
        .def_property_readonly("graph", [](const SubgraphResult& r) { return r.graph; },
                               "The renumbered subgraph, with one coordinate per node; every edge between two kept "
                               "nodes in the input's CSR order.")
        .def_property_readonly("new_to_original", [](const SubgraphResult& r) { return r.new_to_original; },
                               "Per subgraph node: its input node id (ascending).")
        .def_property_readonly("original_to_new", [](const SubgraphResult& r) { return r.original_to_new; },
                               "Input node id -> subgraph node id, for the kept nodes only.")
        .state(
            "graph", [](const SubgraphResult& r) { return py::cast(r.graph); },
            [](SubgraphResult& r, py::handle value) {
                // This setter looks at its own field alone. Whether the graph fits the two id maps
                // is left to check_state below.
                r.graph = geo_state::graph_from(value, false, "SubgraphResult", "graph");
            })
        .state("new_to_original", &SubgraphResult::new_to_original)
        .state(
            "original_to_new",
            [](const SubgraphResult& r) { return py::object(geo_state::node_map_to_arrays(r.original_to_new)); },
            [](SubgraphResult& r, py::handle value) {
                // Arrays can describe any mapping, so a map that reads back correctly may still
                // disagree with new_to_original; check_state compares the two.
                r.original_to_new = geo_state::node_map_from_arrays(value, "SubgraphResult", "original_to_new");
            })
        .check_state([](const SubgraphResult& r) {
            // What extract_subgraph gives: node i of the graph is input node
            // new_to_original[i], ascending, and original_to_new is its inverse.
            const std::vector<uint32_t>& kept = r.new_to_original;
            // Position i in this list stands for node i of the subgraph, so there must be exactly
            // one entry per node.
            if (kept.size() != r.graph->node_count())
                throw std::invalid_argument("new_to_original has " + std::to_string(kept.size()) +
                                            " entries for a graph of " + std::to_string(r.graph->node_count()) +
                                            " nodes");
            // Starting at 1 keeps kept[i - 1] in range and lets lists of zero or one entry pass.
            // The strict comparison also rules out duplicates: 2, 5, 5 fails at i = 2.
            for (std::size_t i = 1; i < kept.size(); ++i)
                if (kept[i] <= kept[i - 1])
                    throw std::invalid_argument("new_to_original must be strictly ascending");
            // With equal sizes and distinct ids, finding each kept id in the map proves that the
            // map has no further keys. Without this test, extra entries would go unnoticed.
            if (r.original_to_new.size() != kept.size())
                throw std::invalid_argument("original_to_new must be the inverse of new_to_original");
            // For new_to_original 2, 5, 9 the map must be 2 to 0, 5 to 1 and 9 to 2. A missing id
            // and a wrong number give the same error.
            for (std::size_t i = 0; i < kept.size(); ++i) {
                const auto found = r.original_to_new.find(kept[i]);
                if (found == r.original_to_new.end() || found->second != i)
                    throw std::invalid_argument("original_to_new must be the inverse of new_to_original");
            }
        });

    m.def(
        "extract_subgraph",
        [](const ArrayGraph& graph, const Polygon& boundary) {
            const Polygon copy = boundary;  // Python may change the polygon while the lock is released
            // The copy is checked, not the argument, so the ring that passes the check is the one
            // the extraction uses.
            check_ring("extract_subgraph", "boundary", copy.vertices);
            SubgraphResult subgraph = without_gil([&] { return extract_subgraph(graph, copy); });
            // The null test must come first, since node_count is read through the pointer. An
            // empty result is reported as a warning and still returned, and the warning is raised
            // here because it needs the lock.
            if (!subgraph.graph || subgraph.graph->node_count() == 0)
                warn_no_node_inside("extract_subgraph", "the boundary", graph, {&copy});
            return subgraph;
        },
        py::arg("graph"), py::arg("boundary"), "Extract subgraph within polygon boundary"
        "\n\nKeeps the nodes whose coordinate lies inside the boundary (even-odd rule), numbered in ascending input id, "
        "and every edge between two kept nodes (self loops and parallel edges included).\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network, with node coordinates; a graph without coordinates gives the empty graph.\n"
        "boundary : Polygon\n"
        "    The area (degrees).\n\n"
        "Returns\n"
        "-------\n"
        "SubgraphResult");
}

// Registers the two functions that make new geometry or a new graph from given data; neither
// changes its inputs.
void register_geometry_builders(py::module_& m) {
    // The geometry cannot change from Python, so it is read in place.
    m.def(
        "simplify_edge_geometry",
        [](const EdgeGeometry& geometry, double tolerance) {
            // The geometry is captured by reference and kept alive by the caller's argument during
            // the run. The tolerance is in degrees, not metres: 0.001 is about 111 m along a
            // meridian, and less along a parallel away from the equator.
            return without_gil([&] { return simplify_edge_geometry(geometry, tolerance); });
        },
        py::arg("geometry"), py::arg("tolerance"),
        "Douglas-Peucker downscale of per-edge geometry (degrees; endpoints kept)."
        "\n\nParameters\n"
        "----------\n"
        "geometry : EdgeGeometry\n"
        "    Per-edge polylines.\n"
        "tolerance : float\n"
        "    Largest distance, in degrees, a removed point may lie from the simplified line; <= 0 gives an exact "
        "copy.\n\n"
        "Returns\n"
        "-------\n"
        "EdgeGeometry\n"
        "    The thinned geometry, with the same number of edges.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If tolerance is NaN, or the geometry's offsets do not describe its points.");
    // Precision and directed have no defaults, so each caller has to choose them. With precision
    // 3, latitudes 52.5201 and 52.5204 both round to 52520 and can merge, while 52.5206 rounds to
    // 52521 and stays apart, although it is nearer to 52.5204 than 52.5201 is. Snapping follows
    // grid cells, not distance.
    m.def("graph_from_endpoints", &endpoints_to_graph, py::arg("src_coords"), py::arg("tgt_coords"),
          py::arg("weights"), py::arg("precision"), py::arg("directed"),
          "Build a Graph from per-edge endpoint (lat, lon) arrays, snapping shared nodes."
          "\n\nNodes are numbered in the order they are first met; endpoints are merged when round(10^precision * lat) "
          "and round(10^precision * lon) agree.\n\n"
          "Parameters\n"
          "----------\n"
          "src_coords, tgt_coords : array_like of float64\n"
          "    (m, 2) arrays of (lat, lon) of each edge's start and end, in degrees.\n"
          "weights : array_like of float64\n"
          "    Weight of each edge, >= 0.\n"
          "precision : int\n"
          "    Decimal digits of the snapping grid.\n"
          "directed : bool\n"
          "    False adds the reverse of every edge.\n\n"
          "Returns\n"
          "-------\n"
          "Graph\n"
          "    With node coordinates; out-edges keep the order of the segment list.\n\n"
          "Raises\n"
          "------\n"
          "RuntimeError\n"
          "    If the arrays differ in length or the coordinate arrays do not have 2 columns.\n"
          "ValueError\n"
          "    If a coordinate is not finite, or too large for the precision.");
}

// Registers the read-only queries: the out-edges of a node, the distance function and the
// nearest-node index.
void register_graph_queries(py::module_& m) {
    m.def("outgoing_edges", &out_edge_list, py::arg("graph"), py::arg("node"),
          "Get outgoing edges as (target, weight) pairs"
          "\n\nParameters\n"
          "----------\n"
          "graph : Graph\n"
          "    The graph.\n"
          "node : int\n"
          "    A node id.\n\n"
          "Returns\n"
          "-------\n"
          "list of (int, float)\n"
          "    The node's out-edges as (target, weight), in CSR order.\n\n"
          "Raises\n"
          "------\n"
          "IndexError\n"
          "    If node is not below the node count.");

    // vectorize runs the lambda for each element with broadcasting, so inputs of shape (3, 1) and
    // (4,) give a (3, 4) result. Unlike NearestNodeIndex.query, nothing here checks the range of
    // the degrees. One degree along a meridian comes to about 111,195 m.
    m.def("haversine_m",
          py::vectorize([](double lat1, double lon1, double lat2, double lon2) {
              return haversine_m(Coord{lat1, lon1}, Coord{lat2, lon2});
          }),
          py::arg("lat1"), py::arg("lon1"), py::arg("lat2"), py::arg("lon2"),
          "Great-circle distance in metres between (lat1, lon1) and (lat2, lon2), in degrees."
          "\n\nThe library's own distance (the haversine formula on a sphere of diameter 12,742,000 m), bit for bit "
          "as the loaders, snapping and nearest-node searches compute it. Arguments broadcast as NumPy's do.\n\n"
          "Parameters\n"
          "----------\n"
          "lat1, lon1, lat2, lon2 : float or array of float\n"
          "    Degrees.\n\n"
          "Returns\n"
          "-------\n"
          "float or numpy.ndarray of float64\n"
          "    Metres; a float when every argument is a scalar. NaN where an input is NaN.");

    // Nothing in the index changes after the build, so queries need no mutex.
    py::class_<NearestNodeIndexObject>(m, "NearestNodeIndex",
        "The node nearest to each of many places, by great-circle distance, without a scan of every node.\n\n"
        "NearestNodeIndex(graph, strongly_connected=False) indexes the nodes of a graph with coordinates (or, with "
        "strongly_connected, those of its largest strongly connected component: of several as large, the one with the "
        "lowest node) in a k-d tree on the sphere. Answers are exact: the node at the least haversine_m distance, of "
        "equal distances the lowest node, as a scan of every indexed node gives it; a query costs about the logarithm "
        "of the node count. nubrix.Network.nearest_nodes uses it in the network's own node ids.")
        .def(py::init(&make_nearest_node_index), py::arg("graph"), py::arg("strongly_connected") = false)
        .def("__reduce_ex__", &reduce_to_inputs<NearestNodeIndex>, py::arg("protocol"))
        .def("__repr__",
             [](const NearestNodeIndexObject& index) {
                 // These names are matched by position with the tuple stored in
                 // make_nearest_node_index, so a new constructor argument has to be added in both
                 // places and in the same order.
                 static const char* const names[] = {"graph", "strongly_connected"};
                 return bound_repr("NearestNodeIndex", names, index);
             })
        .def("__len__", [](const NearestNodeIndexObject& index) { return index.native.size(); },
             "Number of indexed nodes.")
        .def_property_readonly(
            "distinct_coordinates",
            [](const NearestNodeIndexObject& index) { return index.native.distinct_coordinates(); },
            "Number of distinct coordinates among the indexed nodes: the entries of the tree, each the lowest node "
            "at its coordinate (nodes stacked at one place cost a query no more than one node).")
        .def_property_readonly(
            "nodes",
            [](const NearestNodeIndexObject& index) { return vector_to_array(indexed_nodes(index.native)); },
            "The indexed node numbers, ascending (a new uint32 array).")
        .def_property_readonly(
            "bounds",
            [](const NearestNodeIndexObject& index) {
                // The four limits are stored in the index, so reading them costs no pass over the
                // nodes. The order is latitude before longitude, minimum before maximum.
                const NearestNodeIndex& i = index.native;
                return py::make_tuple(i.min_lat, i.min_lon, i.max_lat, i.max_lon);
            },
            "(min_lat, min_lon, max_lat, max_lon) of the indexed nodes' coordinates, in degrees; all 0.0 without "
            "nodes.")
        .def("query", &query_nearest, py::arg("lat"), py::arg("lon"),
             "The indexed node nearest to each place and its distance.\n\n"
             "Parameters\n"
             "----------\n"
             "lat, lon : array of float\n"
             "    One-dimensional, of one length: the places, in degrees (latitude within [-90, 90], longitude within "
             "[-180, 180]).\n\n"
             "Returns\n"
             "-------\n"
             "tuple of (numpy.ndarray of uint32, numpy.ndarray of float64)\n"
             "    Per place, its nearest node and the haversine_m distance to it, in metres. Many places are searched "
             "in parallel without the interpreter lock; the answers do not depend on the thread count.\n\n"
             "Raises\n"
             "------\n"
             "ValueError\n"
             "    If lat and lon differ in length, a place is not a valid coordinate (naming it), or the index holds "
             "no node.\n"
             "TypeError\n"
             "    If lat or lon holds no numbers.");
}

}  // namespace nubrix::python
