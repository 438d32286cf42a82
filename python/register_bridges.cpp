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

// Bindings are read in two layers: the result classes come first, then the function that returns
// one of them. pybind11 writes a function's signature when def runs and shows the raw C++ name for
// a class it does not know yet, so keep EdgeBridgeInfo registered ahead of bridge_edge_info.
void register_bridges(py::module_& m) {
    // The edge limit counts CSR entries, not neighbours. A pair joined by u->v and v->u has 2
    // entries and can be a bridge; add a parallel u->v and it has 3, so it is not one even where
    // the simple graph of pairs would be cut there.
    result_class<BridgeResult>(m, "BridgeResult",
        "The bridges of the undirected view of a graph: the connections whose loss cuts the network into more "
        "pieces.\n\n"
        "A node pair is a bridge when it is a bridge of the simple graph of pairs and has at most 2 CSR edges "
        "(both directions and parallel edges counted): one one-way edge, a two-way connection or two parallel "
        "edges. Self loops belong to no pair.")
        .def_readonly("bridges", &BridgeResult::bridges,
                      "The bridge pairs as (smaller id, larger id), sorted ascending.")
        .graph_fingerprint_field(&BridgeResult::graph_fingerprint);

    // Both arrays are exposed through lambdas that convert the native vectors, so each is also
    // named in state() with its member pointer; keep the two lists in step when adding a field. On
    // the path 0-1-2-3-4, the edges between 1 and 2 separate {0, 1} from {2, 3, 4} and get
    // cut_size 2.
    result_class<EdgeBridgeInfo>(m, "EdgeBridgeInfo",
        "Result of bridge_edge_info: bridge membership and cut size per CSR edge.")
        .def_property_readonly("is_bridge", [](const EdgeBridgeInfo& i) { return vector_to_array(i.is_bridge); },
                               "Per CSR edge (uint8 array): 1 when the edge belongs to a bridge pair of the "
                               "undirected view, else 0 (self loops 0).")
        .def_property_readonly("cut_size", [](const EdgeBridgeInfo& i) { return vector_to_array(i.cut_size); },
                               "Per CSR edge (uint32 array): for an edge of a bridge pair, the number of nodes on "
                               "the smaller side of its cut within the edge's connected component; 0 elsewhere.")
        .state("is_bridge", &EdgeBridgeInfo::is_bridge)
        .state("cut_size", &EdgeBridgeInfo::cut_size)
        .graph_fingerprint_field(&EdgeBridgeInfo::graph_fingerprint);

    // The graph is captured by reference and read without the interpreter lock, so nothing inside
    // the inner lambda may touch a Python object. The native result is turned into its Python
    // object after the lock is held again.
    m.def(
        "bridge_edge_info",
        [](const ArrayGraph& graph) { return without_gil([&] { return bridge_edge_info(graph); }); },
        py::arg("graph"),
        "Per-edge bridge analysis in one Tarjan pass (no CH needed): for each CSR edge, whether it is a "
        "bridge and how many nodes it strands (the smaller side of its cut)."
        "\n\nNode ids here are node numbers (0 to node_count - 1): the low-level API. nubrix.Network.bridges runs "
        "it on a network in its own node ids."
        "\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The graph; its undirected view is searched.\n\n"
        "Returns\n"
        "-------\n"
        "EdgeBridgeInfo");
}

// Labels are plain data that Python can edit and pickle, while the filter made from them is
// closed. That is why the two classes are bound so differently, and why a change to the ranks
// needs a new filter.
void register_edge_categories(py::module_& m) {
    // With the built-in ranks, from_strings maps the labels "motorway" and "Motorway" to 0 and
    // 255: the lookup is case-sensitive, and the second label falls through to default_rank.
    config_class<EdgeCategoryLabels>(m, "EdgeCategoryLabels",
        "Per-edge importance ranks (lower is more important), from which edge filters restrict an analysis to the "
        "more important edges.")
        .def(py::init<>())
        .def_readwrite("categories", &EdgeCategoryLabels::categories,
                       "One rank (0-255) per CSR edge, in CSR edge order; 255 is the usual rank of an edge without "
                       "a known class. Default empty.")
        .def_static("from_strings", &EdgeCategoryLabels::from_strings, py::arg("labels"),
                    py::arg("rank_map"), py::arg("default_rank") = static_cast<uint8_t>(255),
                    "Labels from one class name per edge and a rank per class name.\n\n"
                    "Parameters\n"
                    "----------\n"
                    "labels : sequence of str\n"
                    "    One class name per CSR edge (for instance the highway column of EdgeMetadata).\n"
                    "rank_map : dict of str to int\n"
                    "    Class name (exact, case-sensitive) -> rank (0-255), for instance "
                    "EdgeCategoryLabels.osm_road_ranks().\n"
                    "default_rank : int\n"
                    "    Rank of a label not in rank_map (default 255).\n\n"
                    "Returns\n"
                    "-------\n"
                    "EdgeCategoryLabels")
        .def_static("osm_road_ranks", &osm_road_ranks,
                    "The built-in ranks of the OpenStreetMap highway classes.\n\n"
                    "Returns\n"
                    "-------\n"
                    "dict of str to int\n"
                    "    The built-in ranks of the 14 OpenStreetMap highway classes, from motorway (0) to service "
                    "and living_street (6).");

    // A filter is a native predicate that no longer knows the labels it was made
    // from, so it cannot be rebuilt from a pickle; its inputs can.
    py::class_<EdgeFilter>(m, "EdgeFilter",
        "A native predicate on CSR edge indices, made by make_category_filter; it cannot be pickled (pickle its "
        "labels and call make_category_filter again).")
        .def(
            "__reduce_ex__",
            [](const EdgeFilter&, py::handle) -> py::object {
                // Pickle asks __reduce_ex__ before anything else, whatever the protocol, so
                // throwing here stops it with a message that names the way out. Python's copy
                // module uses the same hook, so copy.copy on a filter raises this TypeError too.
                throw py::type_error(
                    "cannot pickle '_nubrix.EdgeFilter' object: pickle the EdgeCategoryLabels and the maximum "
                    "category instead and call make_category_filter(labels, max_category) again");
            },
            py::arg("protocol"))
        // A native predicate: nothing of the labels it was made from is left to show.
        .def("__repr__", [](const EdgeFilter&) { return std::string("EdgeFilter(<edge category predicate>)"); });

    // With ranks [0, 6, 255] and max_category 4, edge 0 passes, edges 1 and 2 are rejected, and
    // edge 3 passes because it lies past the end. It follows that empty labels let all edges
    // through, as does a max_category of 255.
    m.def("make_category_filter", &make_category_filter, py::arg("labels"), py::arg("max_category"),
          "Create edge filter predicate from category labels"
          "\n\nParameters\n"
          "----------\n"
          "labels : EdgeCategoryLabels\n"
          "    The ranks; the filter keeps its own copy, so later changes do not affect it.\n"
          "max_category : int\n"
          "    Largest rank that passes.\n\n"
          "Returns\n"
          "-------\n"
          "EdgeFilter\n"
          "    Passes edge e when its rank is <= max_category or e is past the end of the ranks.");
}

// EdgeFilter gets its Python class in register_edge_categories, so that registration has to have
// run before classify_bridges can accept a filter.
void register_bridge_classification(py::module_& m) {
    // In a triangle no edge is a bridge. Filter one side out and the two that remain both become
    // FILTER_INDUCED, while a dead-end road attached to the triangle stays STRUCTURAL. A bridge
    // that the filter itself removes is not in the filtered graph, so it is not listed at all.
    bound_enum<BridgeType>(m, "BridgeType",
        "Why a bridge of a filtered graph is a bridge.")
        .value("STRUCTURAL", BridgeType::STRUCTURAL,
               "Also a bridge of the unfiltered graph.")
        .value("FILTER_INDUCED", BridgeType::FILTER_INDUCED,
               "A bridge only because the filter removed edges.");

    // The types are returned by value so that each list element owns its value.
    result_class<BridgeClassification>(m, "BridgeClassification",
        "Result of classify_bridges: the bridges of a filtered graph and why each is one.")
        .def_readonly("bridges", &BridgeClassification::bridges,
                      "The bridges of the filtered graph as (smaller id, larger id) pairs, sorted.")
        .def_property_readonly("types", [](const BridgeClassification& c) { return c.types; },
                               "One BridgeType per bridge, in the order of bridges.")
        .state("types", &BridgeClassification::types)
        .def_readonly("structural_count", &BridgeClassification::structural_count,
                      "Number of STRUCTURAL bridges.")
        .def_readonly("filter_induced_count", &BridgeClassification::filter_induced_count,
                      "Number of FILTER_INDUCED bridges.")
        .graph_fingerprint_field(&BridgeClassification::graph_fingerprint);

    // A filter holds its own immutable copy of the labels, so it is read in place.
    m.def(
        "classify_bridges",
        [](const ArrayGraph& graph, const EdgeFilter& edge_filter) {
            // The filter is evaluated here without the lock, which works because an EdgeFilter
            // cannot wrap a Python callable. It has no bound setters either; a binding that
            // changed a filter in place would make a copy necessary before this line.
            return without_gil([&] { return classify_bridges(graph, edge_filter); });
        },
        py::arg("graph"), py::arg("edge_filter"), "Classify bridges as structural or filter-induced"
        "\n\nParameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The graph.\n"
        "edge_filter : EdgeFilter\n"
        "    The edges that take part.\n\n"
        "Returns\n"
        "-------\n"
        "BridgeClassification\n"
        "    The bridges of the graph restricted to the edges the filter accepts, each marked STRUCTURAL when it is "
        "also a bridge of the whole graph.");
}

}  // namespace nubrix::python
