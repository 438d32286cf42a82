// Reduced geography graphs and inter-region fragility.
//
// Both calls copy what Python could change meanwhile (the config; the assignment,
// whose region records are reachable as views) and release the interpreter lock
// around the native call. A ReducedGraph is read-only from Python, so
// inter_region_fragility reads it in place; the Python object stays referenced by
// the call.
#include "python/binding.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "geo/inter_region_fragility.h"
#include "geo/reduced_graph.h"
#include "python/geo_state.h"
#include "python/registration.h"
#include "python/signature_texts.h"

namespace nubrix::python {

namespace {

// Exposes a graph condensed to region centrals and border nodes, the function that builds it, and
// the analysis that closes its crossing edges step by step. The object made by
// build_reduced_geography_graph is the input of inter_region_fragility, either directly or after
// being saved and loaded. For saving, its graph and hash maps are turned into arrays by one
// function and restored by a matching one, so the two of a pair must change together. A loader
// checks the form of its own field, while reduced_graph_fault judges the loaded object as a whole.
constexpr const char* kReduced = "ReducedGraph";

// The crossing edges per region pair as (pairs: int32 (P, 2) in ascending order,
// offsets: uint64 (P + 1), edges: uint32 (E, 2)); pair p's edges are rows
// offsets[p] .. offsets[p + 1] - 1.
py::object pair_edges_state(const ReducedGraph& r) {
    // The keys are collected and sorted because the order in which a hash map is walked is not
    // fixed; sorting makes equal graphs give equal arrays.
    std::vector<RegionPair> pairs;
    pairs.reserve(r.pair_border_edges.size());
    for (const auto& entry : r.pair_border_edges) pairs.push_back(entry.first);
    // Compares region_a first and region_b on a tie, so (0, 5) comes before (1, 2), and (1, 2)
    // before (1, 3).
    std::sort(pairs.begin(), pairs.end(), [](const RegionPair& a, const RegionPair& b) {
        return std::make_pair(a.region_a, a.region_b) < std::make_pair(b.region_a, b.region_b);
    });
    // The edges are counted first because a NumPy array gets its size when it is made.
    std::size_t total = 0;
    for (const auto& entry : r.pair_border_edges) total += entry.second.size();
    py::array_t<int32_t> keys({static_cast<py::ssize_t>(pairs.size()), py::ssize_t{2}});
    py::array_t<uint64_t> offsets(static_cast<py::ssize_t>(pairs.size() + 1));
    py::array_t<uint32_t> edges({static_cast<py::ssize_t>(total), py::ssize_t{2}});
    // These accessors skip bounds checks. The loops below stay inside the arrays because keys and
    // offsets were sized from pairs, and edges from the total over the same map.
    auto k = keys.mutable_unchecked<2>();
    auto o = offsets.mutable_unchecked<1>();
    auto e = edges.mutable_unchecked<2>();
    // row runs on across all pairs and is never reset, so its value after a pair is both that
    // pair's end and the next one's start. Pairs with 2, 0 and 3 edges give the offsets 0, 2, 2,
    // 5.
    py::ssize_t row = 0;
    o(0) = 0;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const auto i = static_cast<py::ssize_t>(p);
        k(i, 0) = pairs[p].region_a;
        k(i, 1) = pairs[p].region_b;
        // The edges are written in stored order and must not be sorted: a seeded shuffle of a list
        // depends on the order it starts from, so a reordered list would give other results after
        // loading. The lookup with at cannot miss, since each key was taken from this map.
        for (const auto& [u, v] : r.pair_border_edges.at(pairs[p])) {
            e(row, 0) = u;
            e(row, 1) = v;
            ++row;
        }
        o(i + 1) = static_cast<uint64_t>(row);
    }
    return py::make_tuple(keys, offsets, edges);
}

// A 2-D array of exactly dtype T with two columns.
template <typename T>
py::array_t<T> two_columns(py::handle value, const char* what) {
    // A value that is not an array is replaced by a default py::array, which has one dimension and
    // therefore fails the test below with the same message as a wrong shape.
    const auto array = py::isinstance<py::array>(value) ? py::reinterpret_borrow<py::array>(value) : py::array();
    // The dtype must match exactly and is never converted, because a conversion could change ids
    // silently: an int64 of 4294967296 would become 0 as uint32. The number of rows is free, so
    // (0, 2) is accepted.
    if (!array || array.ndim() != 2 || array.shape(1) != 2 || !array.dtype().equal(py::dtype::of<T>()))
        bad_state(kReduced, std::string("field 'pair_border_edges' needs ") + what + " as a (k, 2) NumPy array of " +
                                std::string(py::str(py::dtype::of<T>())));
    const std::string shared = shared_elements_fault(array);
    if (!shared.empty()) bad_state(kReduced, "field 'pair_border_edges': " + shared);
    // The dtype is already known to be T, so this gives the array its static type without changing
    // a value.
    return py::array_t<T>::ensure(array);
}

// The inverse of pair_edges_state. It adds to the map it is given and does not clear it, so it
// counts on an empty pair_border_edges: a key already present would be reported as a duplicate.
// The shapes and offsets are checked before the first insertion, because the filling loop reads
// without bounds checks. Here and in two_columns the code relies on bad_state not returning.
void load_pair_edges(ReducedGraph& r, py::handle value) {
    const py::tuple parts = geo_state::tuple_from(value, 3, kReduced, "pair_border_edges");
    // The element types must stay those that pair_edges_state writes: int32 for region indices,
    // uint64 for offsets and uint32 for node ids.
    const auto keys = two_columns<int32_t>(parts[0], "its pairs");
    const std::vector<uint64_t> offsets = geo_state::vector_from<uint64_t>(parts[1], kReduced, "pair_border_edges");
    const auto edges = two_columns<uint32_t>(parts[2], "its edges");
    const auto k = keys.unchecked<2>();
    const auto e = edges.unchecked<2>();
    const auto pair_count = static_cast<std::size_t>(k.shape(0));
    const auto edge_count = static_cast<uint64_t>(e.shape(0));
    // The size test has to come first: it ensures at least one offset, without which front and
    // back would be undefined. A state without pairs therefore still carries the single offset 0.
    // Requiring the last offset to equal the edge count means that no edge row is left without a
    // pair.
    if (offsets.size() != pair_count + 1 || offsets.front() != 0 || offsets.back() != edge_count)
        bad_state(kReduced, "field 'pair_border_edges' needs one offset per pair plus one, from 0 to the edge count");
    // Together with the fixed first and last offset, this keeps each offset within the edge count,
    // so the reads below stay in bounds and the subtraction for reserve cannot wrap. Offsets 0, 7,
    // 5 with 5 edges pass the test above, yet would read rows 5 and 6. Equal neighbours are
    // allowed and mean a pair without edges.
    for (std::size_t p = 0; p < pair_count; ++p)
        if (offsets[p + 1] < offsets[p]) bad_state(kReduced, "field 'pair_border_edges' has decreasing offsets");
    for (std::size_t p = 0; p < pair_count; ++p) {
        const auto i = static_cast<py::ssize_t>(p);
        const RegionPair key{k(i, 0), k(i, 1)};
        // try_emplace leaves an existing entry alone and reports that it did, which is how a
        // repeated pair is found. Without the test, the edges of both entries would run together
        // in one list. The pairs themselves may come in any order.
        auto [slot, added] = r.pair_border_edges.try_emplace(key);
        if (!added)
            bad_state(kReduced, "field 'pair_border_edges' holds regions " + std::to_string(key.region_a) + " and " +
                                    std::to_string(key.region_b) + " twice");
        slot->second.reserve(static_cast<std::size_t>(offsets[p + 1] - offsets[p]));
        // Appending row by row restores each list in its saved order.
        for (uint64_t row = offsets[p]; row < offsets[p + 1]; ++row)
            slot->second.emplace_back(e(static_cast<py::ssize_t>(row), 0), e(static_cast<py::ssize_t>(row), 1));
    }
}

}  // namespace

// The order of registration matters. pybind11 converts a default argument to a Python object when
// the function is defined, so ReducedGraphConfig must be registered before
// build_reduced_geography_graph, whose config argument defaults to one. Signatures are also
// written at that moment and show the Python name of a type only if it is already known.
void register_reduced_api(py::module_& m) {
    config_class<ReducedGraphConfig> config(m, "ReducedGraphConfig",
        "Settings of build_reduced_geography_graph: how the central node of each region is chosen.");
    config.def(py::init<>());
    // The enum takes the config class as its scope, which is why that class is kept in a variable:
    // Python sees it as ReducedGraphConfig.Centrality. It comes before the method field that uses
    // it.
    bound_enum<ReducedGraphConfig::Centrality>(config, "Centrality",
        "How the central node of each region of a reduced graph is chosen.")
        .value("GEOMETRIC_CENTROID", ReducedGraphConfig::GEOMETRIC_CENTROID,
               "The member nearest (haversine) to the mean of the region's boundary vertices.")
        .value("HIGHEST_DEGREE", ReducedGraphConfig::HIGHEST_DEGREE,
               "The member of highest out-degree (lowest id on a tie; none when all are 0).")
        .value("PROVIDED", ReducedGraphConfig::PROVIDED,
               "precomputed_centrals[i] for region i.");
    // precomputed_centrals is read by region index and not by region_id. For three regions, [7,
    // 0xFFFFFFFF, 12] names node 7 for region 0, nothing for region 1 and node 12 for region 2.
    config.def_readwrite("method", &ReducedGraphConfig::method,
                         "How each region's central node is chosen (a ReducedGraphConfig.Centrality). Default "
                         "ReducedGraphConfig.Centrality.GEOMETRIC_CENTROID.")
        .def_readwrite("precomputed_centrals", &ReducedGraphConfig::precomputed_centrals,
                       "With PROVIDED: one original node id per region (length equal to the number of regions), "
                       "INVALID_NODE (0xFFFFFFFF) for none; an id of a node in another region leaves the region "
                       "without central. Default empty.")
        .def_readwrite("seed", &ReducedGraphConfig::seed,
                       "Accepted and stored; the build is deterministic and does not read it. Default 42.");

    // The reduced graph belongs to the result: the Graph object that `graph` returns
    // refers to it and keeps the result alive.
    // Its hash maps are saved sorted by key, the crossing edges of each region pair
    // in their order (inter_region_fragility shuffles that list), and a loaded state
    // must keep every invariant of a built one (reduced_graph_fault).
    result_class<ReducedGraph>(m, "ReducedGraph",
        "A graph condensed to one central node per region and every border node, for analyses between regions "
        "(inter_region_fragility).\n\n"
        "A central c is joined to each border node b of its region by edges weighted by the full graph's distances "
        "c -> b and b -> c; every original edge between two different assigned regions is kept with its weight. "
        "Centrals get ids 0 .. C-1 in region order, the other border nodes follow in ascending original id.")
        .def_property_readonly(
            "graph", [](py::handle self) { return owned_graph(self.cast<const ReducedGraph&>().graph.get(), self); },
            "The reduced Graph, with one coordinate per node ((0, 0) when the original graph has none); None when "
            "there were no regions.")
        .def_readonly("node_region", &ReducedGraph::node_region,
                      "Per reduced node: the region_id of its region.")
        .def_readonly("is_central", &ReducedGraph::is_central,
                      "Per reduced node: True when it is the central node of its region.")
        .def_property_readonly("central_of",
                               [](const ReducedGraph& r) {
                                   // A new dict is built on each access, so changing it in Python
                                   // leaves the map in the reduced graph as it was, and code that
                                   // reads it in a loop should fetch it once.
                                   py::dict out;
                                   for (const auto& [region, node] : r.central_of) out[lossy_str(region)] = node;
                                   return out;
                               },
                               "region_id -> reduced id of the region's central node (a later region with the same "
                               "id overwrites an earlier one).")
        .def_readonly("reduced_to_original", &ReducedGraph::reduced_to_original,
                      "Per reduced node: its node id in the original graph.")
        .def_property_readonly("original_to_reduced", [](const ReducedGraph& r) { return r.original_to_reduced; },
                               "Original node id -> reduced id, for the kept nodes only.")
        .def("valid", &ReducedGraph::valid,
             "Whether the reduced graph has a graph with at least one node.\n\n"
             "Returns\n"
             "-------\n"
             "bool\n"
             "    True when there is a graph with at least one node.")
        .state(
            "graph", [](const ReducedGraph& r) { return geo_state::owned_graph_state(r, r.graph.get()); },
            [](ReducedGraph& r, py::handle value) { r.graph = geo_state::owned_graph_from(value, kReduced, "graph"); })
        .state(
            "central_of",
            [](const ReducedGraph& r) { return py::object(geo_state::text_map_to_arrays<uint32_t>(r.central_of)); },
            [](ReducedGraph& r, py::handle value) {
                // The second template argument names the map type to build, which has to fit the
                // type of central_of. The assignment replaces the whole map, unlike
                // load_pair_edges, which inserts into it.
                r.central_of =
                    geo_state::text_map_from_arrays<uint32_t, SeededMap<std::string, uint32_t>>(value, kReduced,
                                                                                                 "central_of");
            })
        .state(
            "original_to_reduced",
            [](const ReducedGraph& r) { return py::object(geo_state::node_map_to_arrays(r.original_to_reduced)); },
            [](ReducedGraph& r, py::handle value) {
                r.original_to_reduced = geo_state::node_map_from_arrays(value, kReduced, "original_to_reduced");
            })
        .state("pair_border_edges", &pair_edges_state, &load_pair_edges)
        .check_state([](const ReducedGraph& r) {
            // This sees the complete object, so it can judge how the fields fit together, which no
            // single loader can. An empty text means no fault; otherwise the exception reaches
            // Python as a ValueError. A new field with a rule that ties it to the others belongs
            // in reduced_graph_fault, so that loaded objects are held to it too.
            const std::string fault = reduced_graph_fault(r);
            if (!fault.empty()) throw std::invalid_argument(fault);
        })
        .added_state("original_fingerprint", &ReducedGraph::original_fingerprint);

    m.def(
        "build_reduced_geography_graph",
        [](const ArrayGraph& graph, const ContractionResult& ch, const RegionAssignment& assignment,
           const BorderEdgeResult& border, const ReducedGraphConfig& config) {
            // Both copies have to be made before the lock is released, since another Python thread
            // could, for instance, assign a new precomputed_centrals list while the build is
            // reading the old one. The remaining arguments are passed on by reference and stay
            // alive because the caller holds them for the length of the call.
            RegionAssignment assignment_copy = assignment;  // its region records are reachable as views
            ReducedGraphConfig config_copy = config;
            // The lambda returns a plain C++ object; the Python object is made from it only after
            // the bound function returns, with the lock held again.
            return without_gil([&] {
                return build_reduced_geography_graph(graph, ch, assignment_copy, border, config_copy);
            });
        },
        py::arg("graph"), py::arg("ch"), py::arg("assignment"), py::arg("border"),
        py::arg("config") = ReducedGraphConfig(),
        "Build a reduced graph from a RegionAssignment (adapter over build_reduced_graph)"
        "\n\nDistances come from the hierarchy (one point-to-point query per direction and border node); the result is "
        "the same for any thread count.\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network.\n"
        "ch : CH\n"
        "    Its contraction hierarchy.\n"
        "assignment : RegionAssignment\n"
        "    Its region assignment; each RegionSpec's region_id and boundary are used.\n"
        "border : BorderEdgeResult\n"
        "    summarize_border_edges(graph, assignment).\n"
        "config : ReducedGraphConfig\n"
        "    How the centrals are chosen.\n\n"
        "Returns\n"
        "-------\n"
        "ReducedGraph\n"
        "    Empty (no graph) when the assignment has no regions.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If the assignment, hierarchy or border edges do not belong to the graph, or PROVIDED centrals are not "
        "one per region or name a node outside the graph.");
}

// Follows the same rule of order as register_reduced_api: the config class comes before the
// function that has it as a default, and each result class before the one that contains it.
// ReducedGraph is registered by register_reduced_api, which should run first so that the signature
// here shows its Python name.
void register_interregion_api(py::module_& m) {
    // Because run r is seeded with seed + r, nearby seeds share most of their runs: with 10 runs,
    // seed 42 uses engines 42 to 51 and seed 43 uses 43 to 52. Independent repeats need seeds at
    // least monte_carlo_runs apart.
    config_class<InterRegionFragilityConfig>(m, "InterRegionFragilityConfig",
        "Settings of inter_region_fragility.")
        .def(py::init<>())
        .def_readwrite("k_max", &InterRegionFragilityConfig::k_max,
                       "Largest number of crossing edges closed at once per region pair. Default 20.")
        .def_readwrite("monte_carlo_runs", &InterRegionFragilityConfig::monte_carlo_runs,
                       "Random closing orders per region pair. Default 10.")
        .def_readwrite("seed", &InterRegionFragilityConfig::seed,
                       "Run r draws from an engine seeded with seed + r. Default 42.");

    // Runs that do not connect count in disconnected_frac but not in the mean or deviation. Run
    // values of 100, 120 and INF give a mean of 110, a deviation of sqrt((100 + 100) / 1), about
    // 14.14, and a share of 1/3. A mean of 0.0 can stand for no connected run, so read it together
    // with disconnected_frac.
    result_class<InterRegionLevel>(m, "InterRegionLevel",
        "One point of a region pair's curve: the central-to-central distance with k crossing edges closed.")
        .def_readonly("k", &InterRegionLevel::k,
                      "Number of crossing edges closed (the first k of each run's shuffled list).")
        .def_readonly("mean_seconds", &InterRegionLevel::mean_seconds,
                      "Mean distance over the connected runs, in the graph's weight unit (seconds on road graphs); "
                      "0.0 when none is connected.")
        .def_readonly("std_seconds", &InterRegionLevel::std_seconds,
                      "Sample standard deviation of the connected runs' distances (divisor m - 1; 0.0 for fewer "
                      "than 2).")
        .def_readonly("disconnected_frac", &InterRegionLevel::disconnected_frac,
                      "Share of runs in which the target central was not reached.")
        .def_readonly("run_values", &InterRegionLevel::run_values,
                      "The distance of every run, in run order; INF when not reached.");

    // The curve starts with the most edges closed, so entry i has k = k_used - i and the last
    // entry is the undisturbed state. Three crossing edges with k_max 20 give k_used 3 and four
    // levels. With a baseline of 100 and means of 150, 120, 100 and 100, auc_inflation is (0.5 +
    // 0.2 + 0 + 0) / 4 = 0.175. A level with mean 0 adds nothing to the sum but still counts in
    // the divisor, so heavy disconnection can lower this figure while auc_disconnection rises.
    result_class<InterRegionPairResult>(m, "InterRegionPairResult",
        "How the distance between two adjacent regions' centrals grows, and how often they are cut apart, as their "
        "crossing edges fail.")
        .def_readonly("source_region", &InterRegionPairResult::source_region,
                      "region_id of the source side (the region of the tail of the pair's first crossing edge).")
        .def_readonly("target_region", &InterRegionPairResult::target_region,
                      "region_id of the target side.")
        .def_readonly("baseline_seconds", &InterRegionPairResult::baseline_seconds,
                      "Central-to-central distance with nothing closed, in the graph's weight unit.")
        .def_readonly("curve", &InterRegionPairResult::curve,
                      "k_used + 1 InterRegionLevel points, k from k_used down to 0.")
        .def_readonly("auc_inflation", &InterRegionPairResult::auc_inflation,
                      "Sum over the levels with mean > 0 of (mean / baseline - 1), divided by the number of levels.")
        .def_readonly("auc_disconnection", &InterRegionPairResult::auc_disconnection,
                      "Mean disconnected_frac over the levels.")
        .def_readonly("shared_border_edges", &InterRegionPairResult::shared_border_edges,
                      "Number of crossing edges of the pair (directed, both directions counted).")
        .def_readonly("k_used", &InterRegionPairResult::k_used,
                      "min(k_max, shared_border_edges).");

    // Since pairs can be left out, a position in this list need not match the position of the pair
    // in the reduced graph; use source_region and target_region to tell which pair an entry
    // describes.
    result_class<InterRegionFragilityResult>(m, "InterRegionFragilityResult",
        "Result of inter_region_fragility: one result per pair of adjacent regions.")
        .def_readonly("pairs", &InterRegionFragilityResult::pairs,
                      "One InterRegionPairResult per adjacent pair, ascending by region index; a pair is left out "
                      "when a region id is empty, a region has no central or the centrals are not connected.")
        .graph_fingerprint_field(&InterRegionFragilityResult::graph_fingerprint);

    m.def(
        "inter_region_fragility",
        [](const ReducedGraph& reduced, const InterRegionFragilityConfig& config) {
            // The config's fields can be written from Python, so the copy is taken while the lock
            // is still held and the native call reads only the copy.
            InterRegionFragilityConfig copy = config;
            return without_gil([&] { return inter_region_fragility(reduced, copy); });
        },
        py::arg("reduced"), py::arg("config") = InterRegionFragilityConfig(),
        "Progressive fragility analysis between adjacent regions on a ReducedGraph"
        "\n\nFor every pair of adjacent regions, in each Monte Carlo run the pair's crossing edges are shuffled, the "
        "first k_used are closed (both directions) and reopened one at a time; the distance between the centrals is "
        "recorded at each level. The result is the same for any thread count.\n\n"
        "Parameters\n"
        "----------\n"
        "reduced : ReducedGraph\n"
        "    The reduced graph from build_reduced_geography_graph.\n"
        "config : InterRegionFragilityConfig\n"
        "    Closings, runs and seed.\n\n"
        "Returns\n"
        "-------\n"
        "InterRegionFragilityResult\n"
        "    No pairs for a reduced graph without nodes.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If the reduced graph's maps do not fit its graph, or the runs' values could never be held in memory.");
}

}  // namespace nubrix::python
