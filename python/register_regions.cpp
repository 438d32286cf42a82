// Region assignment, boundaries, border edges, coarsening and the region file.
//
// Lists of regions read from a record are lists of views into it (pybind11 hands
// the reference-internal policy of def_readonly on to the elements), so changing
// the label of such an item changes the record. The bindings therefore copy an
// assignment (and every config) while the interpreter lock is held, then release
// the lock for the native call; the graph and border summaries cannot change from
// Python and are read in place.
#include "python/binding.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "geo/boundaries_geojson.h"
#include "geo/coarsening.h"
#include "geo/region_file.h"
#include "geo/regions.h"
#include "python/geo_state.h"
#include "python/far_from_network.h"
#include "python/registration.h"

namespace nubrix::python {

namespace {

// Turns the map into a list in ascending (region_a, region_b) order, so that equal results give
// equal state whatever order the map iterates in. Only pointers are sorted; they refer to the
// map's own entries and stay valid because nothing is inserted or erased while they are in use. An
// empty map gives an empty list. load_border_summaries is the inverse, so a change to the layout
// here needs the same change there.
py::object border_summaries_state(const BorderEdgeResult& r) {
    std::vector<const BorderEdgeSummary*> sorted;
    sorted.reserve(r.summaries.size());
    for (const auto& entry : r.summaries) sorted.push_back(&entry.second);
    std::sort(sorted.begin(), sorted.end(), [](const BorderEdgeSummary* a, const BorderEdgeSummary* b) {
        // Compares the pair stored in the summary rather than the map key, the same field from
        // which load_border_summaries rebuilds the key. The order is lexicographic: (0, 5) comes
        // before (1, 2), and (1, 2) before (1, 3).
        return std::make_pair(a->regions.region_a, a->regions.region_b) <
               std::make_pair(b->regions.region_a, b->regions.region_b);
    });
    // A py::list made with a size starts with empty slots, so the loop has to fill each index
    // before the list can be handed to Python code.
    py::list out(sorted.size());
    // The copy policy makes every item independent of r. A summary's RegionPair has writable
    // fields, so a view into the map would let Python change a pair behind its key.
    for (std::size_t i = 0; i < sorted.size(); ++i) out[i] = py::cast(*sorted[i], py::return_value_policy::copy);
    // out is a py::list and the return type is py::object; the move hands the list's reference
    // over instead of taking a second one and dropping the first.
    return std::move(out);
}

// Rebuilds the map from the list that border_summaries_state writes, without relying on its order.
// Each item passes three tests in turn: its type, the order of its pair, and that the pair is new.
// Entries go into r one by one, so a failure leaves r partly filled and the object must then be
// dropped. The totals are compared with the map afterwards, in check_state.
void load_border_summaries(BorderEdgeResult& r, py::handle value) {
    const char* kClass = "BorderEdgeResult";
    for (py::handle item : geo_state::list_from(value, kClass, "summaries")) {
        // Tested before the cast so that the message can name the field and the Python type found;
        // a failed cast would raise pybind11's own error without either. An instance of a subclass
        // passes, None does not.
        if (!py::isinstance<BorderEdgeSummary>(item))
            bad_state(kClass, std::string("field 'summaries' must hold BorderEdgeSummary objects, got ") +
                                  Py_TYPE(item.ptr())->tp_name);
        // This reference points into the Python object, which the list keeps alive during the
        // loop. The emplace below stores a copy, so a later change to that object does not reach
        // r.
        const auto& summary = item.cast<const BorderEdgeSummary&>();
        // The key is taken from the summary itself and not stored separately in the state, so a
        // loaded key and its summary cannot name different pairs.
        const RegionPair key = summary.regions;
        // One condition covers negative indices, equal indices and swapped pairs: (-1, 4), (2, 2)
        // and (3, 1) are refused, (0, 1) passes. If region_a is at least 0 and below region_b,
        // then region_b is positive as well and needs no test of its own. An upper limit cannot be
        // tested here, because the state does not hold the number of regions.
        if (key.region_a < 0 || key.region_a >= key.region_b)
            bad_state(kClass, "a summary joins regions " + std::to_string(key.region_a) + " and " +
                                  std::to_string(key.region_b) + "; expected 0 <= region_a < region_b");
        // emplace keeps the first entry and reports false for a pair already present. Without the
        // test, the second summary of a pair would be dropped silently and its edges would be
        // missing from the sum that check_state forms.
        if (!r.summaries.emplace(key, summary).second)
            bad_state(kClass, "regions " + std::to_string(key.region_a) + " and " + std::to_string(key.region_b) +
                                  " have two summaries");
    }
}

}  // namespace

// The order of registration matters. A default such as py::arg("config") = AssignmentConfig() is
// turned into a Python object while m.def runs, and pybind11 raises an error if the type is not
// registered by then, which would stop the import of the module. Each config class therefore
// stands above the first function that uses it as a default; keep that order when adding or moving
// a binding.
void register_regions_api(py::module_& m) {
    config_class<AssignmentConfig>(m, "AssignmentConfig",
        "Settings of assign_nodes_to_regions (accepted for interface stability: the assignment is deterministic).")
        .def(py::init<>())
        .def_readwrite("seed", &AssignmentConfig::seed,
                       "Not read. Default 42.");

    // Writable, unlike the result classes, because callers build their own regions. Setting
    // boundary checks no more than the type; the vertices are looked at when
    // assign_nodes_to_regions passes each ring to check_ring.
    config_class<RegionSpec>(m, "RegionSpec",
        "One region: a key, a display name and its outer ring.")
        .def(py::init<>())
        .def_readwrite("region_id", &RegionSpec::region_id,
                       "The region's key (a GEOID, say); need not be unique. Default empty.")
        .def_readwrite("label", &RegionSpec::label,
                       "A human-readable name. Default empty.")
        .def_readwrite("boundary", &RegionSpec::boundary,
                       "The outer ring as a Polygon of (lat, lon) vertices in degrees; empty for a region read from "
                       "a region file.");

    // A loaded state is checked as the region file is (region_id_of indexes
    // `regions` with the node's entry).
    result_class<RegionAssignment>(m, "RegionAssignment",
        "The region of every node of one graph, made by assign_nodes_to_regions (or read by "
        "load_region_assignment).")
        .def_readonly("region_index", &RegionAssignment::region_index,
                      "Per node: its position in regions, or -1 when unassigned.")
        .def_readonly("regions", &RegionAssignment::regions,
                      "The RegionSpec list, in the caller's order, boundaries included.")
        .def_readonly("region_node_counts", &RegionAssignment::region_node_counts,
                      "Per region: the number of nodes assigned to it.")
        .def_readonly("unassigned_count", &RegionAssignment::unassigned_count,
                      "Number of nodes in no region (index -1); the counts add up to the node count.")
        .added_state("coordinate_fingerprint", &RegionAssignment::coordinate_fingerprint)
        .def(
            "region_id_of",
            [](const RegionAssignment& a, const NodeIdIn& node) {
                // The text goes through lossy_str because pybind11's own conversion of a
                // std::string raises UnicodeDecodeError when the bytes are not valid UTF-8. The
                // lookup keeps the interpreter lock, so the assignment can be read in place
                // without a copy.
                return lossy_str(a.region_id_of(node.checked("region_id_of", "node")));
            },
            py::arg("node"),
            "The region_id of a node's region.\n\n"
            "Parameters\n"
            "----------\n"
            "node : int\n"
            "    A node id.\n\n"
            "Returns\n"
            "-------\n"
            "str\n"
            "    The region_id of the node's region; \"\" for an unassigned node.\n\n"
            "Raises\n"
            "------\n"
            "IndexError\n"
            "    If node has no entry in region_index.")
        .check_state([](const RegionAssignment& a) {
            // An empty text means that the record is consistent; any other text describes the
            // fault and becomes the message of the exception. Without this test, region_id_of
            // could use a loaded index that lies outside regions.
            const std::string fault = assignment_record_fault(a);
            if (!fault.empty()) throw std::invalid_argument(fault);
        });

    config_class<GeoJSONLoadConfig>(m, "GeoJSONLoadConfig",
        "Which feature properties load_regions_geojson reads as each region's key and name.")
        .def(py::init<>())
        .def_readwrite("region_id_property", &GeoJSONLoadConfig::region_id_property,
                       "Feature property that gives region_id (a string as it is, any other non-null value as its "
                       "compact JSON text). Default \"GEOID\".")
        .def_readwrite("label_property", &GeoJSONLoadConfig::label_property,
                       "Feature property that gives label, when it is a string. Default \"NAMELSAD\".");

    // Works in three stages: the rings are checked with the interpreter lock held, the nodes are
    // assigned with it released, and the warning is considered once it is held again. Only the
    // middle stage may run without the lock, so anything added to it must not touch Python
    // objects.
    m.def(
        "assign_nodes_to_regions",
        [](const ArrayGraph& graph, const std::vector<RegionSpec>& regions, const AssignmentConfig& config) {
            // Every ring is checked before any node is assigned, so a bad ring costs no long pass
            // first. The position goes into the name, so that a fault in the third region is
            // reported for regions[2].boundary.
            for (std::size_t i = 0; i < regions.size(); ++i)
                check_ring("assign_nodes_to_regions", "regions[" + std::to_string(i) + "].boundary",
                           regions[i].boundary.vertices);
            // Only the config needs a copy here: pybind11 has already converted the Python
            // sequence into a separate vector of RegionSpec for this call, which later changes to
            // the caller's objects do not reach.
            const AssignmentConfig copy = config;
            RegionAssignment assignment = without_gil([&] { return assign_nodes_to_regions(graph, regions, copy); });
            // Once, when no region holds a node: a region beside the network among
            // others (the counties of a whole country for one state's roads) is normal.
            if (assignment.unassigned_count == graph.node_count()) {
                // Pointers avoid copying the rings a second time. They refer to the elements of
                // the regions argument, which outlives this block, and that vector must not be
                // resized while they are in use. With an empty region list this vector stays
                // empty; a graph without nodes gets here too, since 0 == 0.
                std::vector<const Polygon*> boundaries;
                for (const RegionSpec& region : regions) boundaries.push_back(&region.boundary);
                // Called after without_gil has returned, because a Python warning can be raised
                // only by a thread that holds the interpreter lock.
                warn_no_node_inside("assign_nodes_to_regions", "any of the regions", graph, boundaries);
            }
            return assignment;
        },
        py::arg("graph"), py::arg("regions"), py::arg("config") = AssignmentConfig(),
        "Assign graph nodes to geographic boundary regions"
        "\n\nEach node goes into the first region, in list order, whose boundary contains its coordinate; a node "
        "without coordinate or outside every region is unassigned. Same result for any thread count.\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network, with node coordinates.\n"
        "regions : sequence of RegionSpec\n"
        "    The regions; a boundary of fewer than 3 vertices receives nothing.\n"
        "config : AssignmentConfig\n"
        "    Not read.\n\n"
        "Returns\n"
        "-------\n"
        "RegionAssignment\n"
        "    With a copy of the regions.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    For more than 2^31 - 1 regions.");
    m.def(
        "load_regions_geojson",
        [](const FsPath& path, const GeoJSONLoadConfig& config) {
            // The path needs no such copy: FsPath is already a native value made for this call,
            // while config refers to the object the caller still holds.
            const GeoJSONLoadConfig copy = config;
            // The lambda returns a C++ vector. pybind11 builds the Python list from it after the
            // binding has returned, by which time the lock is held again; building Python objects
            // inside the inner lambda would not be allowed.
            return without_gil([&] { return load_regions_geojson(path, copy); });
        },
        py::arg("geojson_path"), py::arg("config") = GeoJSONLoadConfig(), "Load boundary regions from a GeoJSON file"
        "\n\nA feature's geometry is a Polygon (its exterior ring) or a MultiPolygon (the exterior ring of its first "
        "polygon); features without a usable ring are skipped. Positions [lon, lat] become (lat, lon).\n\n"
        "Parameters\n"
        "----------\n"
        "geojson_path : str or os.PathLike\n"
        "    A GeoJSON FeatureCollection.\n"
        "config : GeoJSONLoadConfig\n"
        "    The properties that give each region's key and name (default GEOID, NAMELSAD).\n\n"
        "Returns\n"
        "-------\n"
        "list of RegionSpec\n"
        "    One region per usable feature, in file order.\n\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "    If the file cannot be opened, is not valid JSON, or a member has the wrong kind.");
    // The graph and the assignment are separate arguments and nothing in this binding ties them
    // together; the native call has to find out that they do not match, which reaches Python as
    // ValueError.
    m.def(
        "boundary_nodes",
        [](const ArrayGraph& graph, const RegionAssignment& assignment) {
            // The copy takes the region rings along with the per-node indices, so its cost grows
            // with both the node count and the detail of the boundaries. It must be complete
            // before the next line releases the lock.
            const RegionAssignment copy = assignment;
            return without_gil([&] { return boundary_nodes(graph, copy); });
        },
        py::arg("graph"), py::arg("assignment"), "Find nodes at region boundaries"
        "\n\nParameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network.\n"
        "assignment : RegionAssignment\n"
        "    Its region assignment.\n\n"
        "Returns\n"
        "-------\n"
        "set of int\n"
        "    Node ids at region boundaries: every unassigned node, and every assigned node u with an out-neighbour "
        "in another region or none, together with the first such neighbour in CSR order.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If the assignment does not belong to the graph.");

    // The TIGER loaders take no config because the two property names are fixed by the function
    // chosen. The path is the only input, so there is nothing to copy before the lock is released.
    m.def(
        "load_tiger_counties",
        [](const FsPath& path) { return without_gil([&] { return load_tiger_counties(path); }); },
        py::arg("geojson_path"), "Load TIGER county boundaries (GEOID/NAMELSAD)"
        "\n\nReads the GeoJSON export of a TIGER/Line or cartographic boundary layer (geojson_path) with "
        "load_regions_geojson and these two properties as region_id and label; result and errors as there.");
    m.def(
        "load_tiger_states", [](const FsPath& path) { return without_gil([&] { return load_tiger_states(path); }); },
        py::arg("geojson_path"),
        "Load TIGER state boundaries (STATEFP/NAME)"
        "\n\nParameters, result and errors as for load_tiger_counties.");
    m.def(
        "load_tiger_cbsas", [](const FsPath& path) { return without_gil([&] { return load_tiger_cbsas(path); }); },
        py::arg("geojson_path"),
        "Load TIGER CBSA boundaries (CBSAFP/NAME)"
        "\n\nParameters, result and errors as for load_tiger_counties.");
    // Places use the same two properties as counties, GEOID and NAMELSAD, so the county reader
    // serves both layers. A change to the properties read for counties therefore changes this
    // function too.
    m.def(
        "load_tiger_places", [](const FsPath& path) { return without_gil([&] { return load_tiger_counties(path); }); },
        py::arg("geojson_path"),
        "Load TIGER place boundaries (GEOID/NAMELSAD)"
        "\n\nParameters, result and errors as for load_tiger_counties.");
    m.def(
        "load_tiger_urban_areas",
        [](const FsPath& path) { return without_gil([&] { return load_tiger_urban_areas(path); }); },
        py::arg("geojson_path"),
        "Load TIGER urban area boundaries (UACE10/NAME10). These are the 2010 field names; 2020 files name "
        "them UACE20/NAME20: read those with load_regions_geojson and a GeoJSONLoadConfig whose "
        "region_id_property is \"UACE20\" and label_property \"NAME20\"."
        "\n\nParameters, result and errors as for load_tiger_counties.");

    // The order region_a < region_b is a convention of the summaries and not enforced by the
    // setters: a new pair is (0, 0), which load_border_summaries would refuse. Registered before
    // BorderEdgeSummary, whose regions property returns this type.
    config_class<RegionPair>(m, "RegionPair",
        "Two region indices; as produced by summarize_border_edges, region_a < region_b.")
        .def(py::init<>())
        .def_readwrite("region_a", &RegionPair::region_a,
                       "The smaller region index. Default 0.")
        .def_readwrite("region_b", &RegionPair::region_b,
                       "The larger region index. Default 0.");

    // alternate_weight has no property, yet it is part of the state. A reloaded summary would
    // otherwise lose it, and coarsen_graph compares the loaded summaries with a fresh summary of
    // its graph.
    result_class<BorderEdgeSummary>(m, "BorderEdgeSummary",
        "The directed edges between one pair of regions, both directions together.")
        .def_readonly("regions", &BorderEdgeSummary::regions,
                      "The RegionPair, smaller index first.")
        .def_readonly("edge_count", &BorderEdgeSummary::edge_count,
                      "Number of crossing edges.")
        .def_readonly("total_weight", &BorderEdgeSummary::total_weight,
                      "Sum of the crossing edges' weights.")
        .def_readonly("min_weight", &BorderEdgeSummary::min_weight,
                      "Weight of the lightest crossing edge.")
        .def_readonly("max_weight", &BorderEdgeSummary::max_weight,
                      "Weight of the heaviest crossing edge.")
        .state("alternate_weight", &BorderEdgeSummary::alternate_weight);

    // The summaries map is not exposed; it travels with the object into coarsen_graph
    // (and in the pickled state, as its summaries in ascending pair order, each
    // stored again under its own pair).
    result_class<BorderEdgeResult>(m, "BorderEdgeResult",
        "Result of summarize_border_edges: the edges that cross from one region into another, per pair of regions.")
        .def_readonly("total_border_edges", &BorderEdgeResult::total_border_edges,
                      "Number of crossing edges over all pairs.")
        .def_readonly("connected_pairs", &BorderEdgeResult::connected_pairs,
                      "Number of region pairs joined by at least one edge.")
        .def_readonly("unassigned_edges", &BorderEdgeResult::unassigned_edges,
                      "Number of directed edges with exactly one unassigned end.")
        .state("summaries", &border_summaries_state, &load_border_summaries)
        .check_state([](const BorderEdgeResult& r) {
            // What summarize_border_edges gives; coarsen_graph compares the rest
            // with a fresh summary of its graph.
            uint64_t total = 0;
            // With summaries of 4 edges for (0, 1) and 2 edges for (1, 2), total becomes 6, so the
            // state must hold connected_pairs 2 and total_border_edges 6. Without summaries both
            // must be 0. unassigned_edges is left out, because edges with an unassigned end belong
            // to no pair and cannot be counted from the map.
            for (const auto& entry : r.summaries) total += entry.second.edge_count;
            if (r.connected_pairs != r.summaries.size())
                throw std::invalid_argument("connected_pairs " + std::to_string(r.connected_pairs) + " but " +
                                            std::to_string(r.summaries.size()) + " summaries");
            // Compared after the number of pairs, so a missing or surplus summary is reported as
            // such and not as a wrong edge total.
            if (total != r.total_border_edges)
                throw std::invalid_argument("total_border_edges " + std::to_string(r.total_border_edges) +
                                            " but the summaries count " + std::to_string(total) + " edges");
        });

    m.def(
        "summarize_border_edges",
        [](const ArrayGraph& graph, const RegionAssignment& assignment) {
            // The result holds counts and weights per pair but no reference to this copy, so
            // coarsen_graph has to be given the assignment again next to the summary.
            const RegionAssignment copy = assignment;
            return without_gil([&] { return summarize_border_edges(graph, copy); });
        },
        py::arg("graph"), py::arg("assignment"), "Summarize edges crossing region boundaries"
        "\n\nA two-way road counts twice in one summary; edges inside one region or between two unassigned nodes count "
        "nowhere.\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network.\n"
        "assignment : RegionAssignment\n"
        "    Its region assignment.\n\n"
        "Returns\n"
        "-------\n"
        "BorderEdgeResult\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If the assignment does not belong to the graph.");

    // edge_weight_mode is for native callers; the state carries it all the same.
    config_class<CoarseningConfig>(m, "CoarseningConfig",
        "Settings of coarsen_graph.")
        .def(py::init<>())
        .def_readwrite("compute_centroids", &CoarseningConfig::compute_centroids,
                       "Give each coarse node the mean (in degrees) of its region's node coordinates, (0, 0) when "
                       "none has one. Default True.")
        .def_readwrite("min_border_edges", &CoarseningConfig::min_border_edges,
                       "Number of crossing edges a pair of regions needs to be joined. Default 1.")
        .state("edge_weight_mode", &CoarseningConfig::edge_weight_mode);

    // The coarse graph belongs to the result: the Graph object that `graph` returns
    // refers to it and keeps the result alive.
    result_class<CoarseningResult>(m, "CoarseningResult",
        "Result of coarsen_graph: a graph with one node per region.")
        .def_property_readonly(
            "graph", [](py::handle self) { return owned_graph(self.cast<const CoarseningResult&>().graph.get(), self); },
            "The coarse Graph: node k is region k; two regions are joined by a pair of opposite edges weighted by "
            "their lightest crossing edge. None when there are no regions.")
        .def_readonly("region_labels", &CoarseningResult::region_labels,
                      "Per coarse node: the region's label.")
        .def_readonly("region_ids", &CoarseningResult::region_ids,
                      "Per coarse node: the region's region_id.")
        .def_readonly("node_counts", &CoarseningResult::node_counts,
                      "Per coarse node: the number of nodes of its region.")
        .def_readonly("internal_edge_counts", &CoarseningResult::internal_edge_counts,
                      "Per coarse node: the number of directed edges with both ends in its region.")
        .state(
            "graph", [](const CoarseningResult& r) { return geo_state::owned_graph_state(r, r.graph.get()); },
            [](CoarseningResult& r, py::handle value) {
                // The result becomes the owner of the rebuilt graph. Its node count is the length
                // that check_state demands of every per-node list.
                r.graph = geo_state::owned_graph_from(value, "CoarseningResult", "graph");
            })
        .state("coarse_to_region", &CoarseningResult::coarse_to_region)
        .check_state([](const CoarseningResult& r) {
            // One entry per coarse node in every list; no graph, no entries.
            const std::size_t k = r.graph ? r.graph->node_count() : 0;
            // Each size is paired with its field name so that one loop can test all the lists and
            // still name the one at fault. A new list with one entry per coarse node belongs in
            // this table as well as in the state.
            const std::pair<const char*, std::size_t> lists[] = {
                {"coarse_to_region", r.coarse_to_region.size()}, {"region_labels", r.region_labels.size()},
                {"region_ids", r.region_ids.size()},             {"node_counts", r.node_counts.size()},
                {"internal_edge_counts", r.internal_edge_counts.size()}};
            // Stops at the first list that differs. For a graph of 3 nodes and 2 region ids the
            // message reads "region_ids has 2 entries for 3 coarse nodes"; without a graph k is 0,
            // so any list that is not empty is refused.
            for (const auto& [name, size] : lists)
                if (size != k)
                    throw std::invalid_argument(std::string(name) + " has " + std::to_string(size) +
                                                " entries for " + std::to_string(k) + " coarse nodes");
        });

    // The last step of a chain: assign_nodes_to_regions gives the assignment,
    // summarize_border_edges gives border_edges from it, and both come here with the same graph. A
    // summary made from a different assignment does not fit, even if the graph is the same.
    m.def(
        "coarsen_graph",
        [](const ArrayGraph& graph, const RegionAssignment& assignment, const BorderEdgeResult& border_edges,
           const CoarseningConfig& config) {
            // The assignment and the config are copied because their contents can be reached and
            // changed from Python. border_edges may be large and is passed by reference, since its
            // map is not exposed.
            const RegionAssignment assignment_copy = assignment;
            const CoarseningConfig config_copy = config;
            return without_gil([&] { return coarsen_graph(graph, assignment_copy, border_edges, config_copy); });
        },
        py::arg("graph"), py::arg("assignment"), py::arg("border_edges"), py::arg("config") = CoarseningConfig(),
        "Coarsen graph by collapsing regions to single nodes"
        "\n\nParameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network.\n"
        "assignment : RegionAssignment\n"
        "    Its region assignment.\n"
        "border_edges : BorderEdgeResult\n"
        "    summarize_border_edges(graph, assignment).\n"
        "config : CoarseningConfig\n"
        "    Centroids and the crossing edges a join needs.\n\n"
        "Returns\n"
        "-------\n"
        "CoarseningResult\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If the assignment or the border edges do not belong to the graph.");
}

// Has no default arguments that need a registered class, so it does not fail if it runs before
// register_regions_api. The order still matters for the signatures in the docstrings: pybind11
// writes the C++ type name for a class it does not know yet. RegionAssignment must be registered
// before either function is called.
void register_region_file_api(py::module_& m) {
    m.def(
        "save_region_assignment",
        [](const RegionAssignment& assignment, const FsPath& path) {
            // The copy fixes what goes into the file at the moment of the call; a region renamed
            // by another thread during the write does not appear in it.
            const RegionAssignment copy = assignment;
            without_gil([&] { save_region_assignment(copy, path); });
        },
        py::arg("assignment"), py::arg("path"), "Save a RegionAssignment to a binary file"
        "\n\nThe file (\"NUBR\", version 2) holds the assignment without its boundaries, so the point-in-polygon pass "
        "over a large graph is done once, with the coordinate fingerprint of the graph assigned and a CRC-32 "
        "checksum.\n\n"
        "Parameters\n"
        "----------\n"
        "assignment : RegionAssignment\n"
        "    The assignment to write.\n"
        "path : str or os.PathLike\n"
        "    The file, replaced if it exists.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If the assignment's arrays disagree or its sizes do not fit the format.\n"
        "RuntimeError\n"
        "    If the file cannot be written.");
    // The boundaries are not in the file, so an assignment read back answers region_id_of and can
    // go into boundary_nodes or coarsen_graph, but its regions cannot serve to assign nodes again:
    // an empty ring receives none.
    m.def(
        "load_region_assignment",
        [](const FsPath& path) { return without_gil([&] { return load_region_assignment(path); }); }, py::arg("path"),
        "Load a RegionAssignment from a binary file"
        "\n\nParameters\n"
        "----------\n"
        "path : str or os.PathLike\n"
        "    A file written by save_region_assignment.\n\n"
        "Returns\n"
        "-------\n"
        "RegionAssignment\n"
        "    With empty boundaries; its invariants are checked. From version 2 it carries the coordinate "
        "fingerprint it was saved with, so the analyses refuse it with a graph whose nodes lie elsewhere.\n\n"
        "Raises\n"
        "------\n"
        "RuntimeError\n"
        "    If the file cannot be opened, is not a region file of version 1 or 2, is truncated or inconsistent, "
        "or its checksum shows damage.");
}

}  // namespace nubrix::python
