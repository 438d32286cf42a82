// Route, edge, batch and filtered fragility, replacement paths and alternative routes.
#include "python/binding.h"

#include <cmath>

#include "analysis/route_fragility/alternative_routes.h"
#include "analysis/route_fragility/edge_fragility.h"
#include "analysis/route_fragility/filtered_fragility.h"
#include "analysis/route_fragility/fragility_result.h"
#include "analysis/route_fragility/fragility_validation.h"
#include "analysis/route_fragility/replacement_paths.h"
#include "analysis/route_fragility/route_fragility.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/landmarks.h"
#include "core/ch/shortcut_index.h"
#include "python/progress_report.h"
#include "python/registration.h"

namespace nubrix::python {

namespace {

using NodePairs = std::vector<std::pair<uint32_t, uint32_t>>;

// The arguments, result and errors of edge_fragility and directed_edge_fragility.
constexpr const char* kEdgeRatingArguments =
    "Parameters\n"
    "----------\n"
    "ch : CH\n"
    "    The contraction hierarchy of graph.\n"
    "shortcut_index : ShortcutIndex\n"
    "    The shortcut index built from ch.\n"
    "graph : Graph\n"
    "    The graph the hierarchy was built from.\n"
    "config : EdgeFragilityConfig\n"
    "    What to compute (default: ratios and stranded counts).\n\n"
    "Returns\n"
    "-------\n"
    "EdgeFragilityResult\n\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the hierarchy or index belongs to another graph.";

// An infinite ratio is written as "inf" here, so the text for a cut-off edge does not depend on
// how repr_double writes infinity. For the edge from 3 to 7 this gives EdgeFragility(edge=(3,7),
// ratio=inf).
std::string edge_fragility_repr(const EdgeFragility& e) {
    const std::string ratio = std::isinf(e.fragility_ratio) ? "inf" : repr_double(e.fragility_ratio);
    return "EdgeFragility(edge=(" + std::to_string(e.source) + "," + std::to_string(e.target) + "), ratio=" + ratio +
           ")";
}

// Shows sizes instead of contents, since a route can have thousands of nodes. A route over 3 nodes
// prints path_len=3 and edges=2; a trip from a node to itself has a finite distance and prints
// edges=0.
std::string fragility_result_repr(const FragilityResult& r) {
    // Written as a negated comparison so that NaN counts as no path along with INF: every
    // comparison with NaN is false, and primary_distance >= INF would let it through. This agrees
    // with valid(), which is False for both.
    if (!(r.primary_distance < INF)) return "FragilityResult(no path)";
    return "FragilityResult(distance=" + repr_double(r.primary_distance) +
           ", path_len=" + std::to_string(r.primary_path.size()) +
           ", edges=" + std::to_string(r.edge_fragilities.size()) + ")";
}

// Shared by validate_fragility and validate_shortcut_interaction, so both run with the same seed
// and repeated calls can be compared. The result is a native object made from plain numbers that
// no Python code can reach, which is why neither caller copies it before releasing the lock.
FragilityValidationConfig validation_config(uint32_t sample_count, double tolerance) {
    FragilityValidationConfig config;
    config.sample_count = sample_count;
    config.seed = 42;
    config.tolerance = tolerance;
    return config;
}

}  // namespace

// Holds the result types that several analyses share and is kept apart from the functions so that
// it can run first. It must come before register_filtered_fragility_api: FilteredFragilityResult
// names FragilityResult as its base class, and pybind11 refuses a base it has not registered.
void register_fragility_types(py::module_& m) {
    // The two values are tied together by the route's primary distance: for a trip of length 10
    // that becomes 15 without the edge, replacement_distance is 15 and fragility_ratio is 1.5. The
    // entry does not hold the primary distance; that is in the FragilityResult around it.
    result_class<EdgeFragility>(m, "EdgeFragility",
        "One edge of a route and the trip's length when that edge fails.")
        .def_readonly("source", &EdgeFragility::source,
                      "Tail node id of the route edge.")
        .def_readonly("target", &EdgeFragility::target,
                      "Head node id of the route edge.")
        .def_readonly("replacement_distance", &EdgeFragility::replacement_distance,
                      "Length of the trip from origin to destination with every (source, target) edge blocked (the "
                      "reverse direction stays usable); INF when the destination is then cut off.")
        .def_readonly("fragility_ratio", &EdgeFragility::fragility_ratio,
                      "replacement_distance / primary distance: 1.0 when the edge's loss costs nothing, INF when it "
                      "cuts the destination off.")
        .def("__repr__", &edge_fragility_repr);

    // Fields are read-only, so the items of edge_fragilities and the entry that
    // bottleneck() returns can safely be views that keep the result alive.
    result_class<FragilityResult>(m, "FragilityResult",
        "What a trip loses when one edge of its shortest route fails, for every edge of the route.")
        .def_readonly("primary_distance", &FragilityResult::primary_distance,
                      "Length of the shortest route (in the graph's weight unit); INF when the destination is "
                      "unreachable.")
        .def_readonly("primary_path", &FragilityResult::primary_path,
                      "Node ids of the shortest route, origin first and destination last; empty when the "
                      "destination is unreachable.")
        .def_readonly("edge_fragilities", &FragilityResult::edge_fragilities,
                      "One EdgeFragility per route edge: entry i rates the edge from primary_path[i] to "
                      "primary_path[i + 1].")
        .def("valid", &FragilityResult::valid,
             "Whether the destination was reached.\n\n"
             "Returns\n"
             "-------\n"
             "bool\n"
             "    True when the destination was reached (primary_distance is finite); False for INF and NaN.")
        .def("bottleneck_index", &FragilityResult::bottleneck_index,
             "Position of the route edge whose failure costs the most.\n\n"
             "Returns\n"
             "-------\n"
             "int\n"
             "    Index of the first entry of edge_fragilities with the largest fragility_ratio; 0 with fewer than "
             "two entries. A NaN ratio never replaces a candidate.")
        .def("bottleneck", &FragilityResult::bottleneck, py::return_value_policy::reference_internal,
             "The route edge whose failure costs the most.\n\n"
             "Returns\n"
             "-------\n"
             "EdgeFragility or None\n"
             "    The entry at bottleneck_index(), or None when the route has no edge.")
        .def("__repr__", &fragility_result_repr)
        .graph_fingerprint_field(&FragilityResult::graph_fingerprint);

    // For a shortest route of length 10, an alternative of length 12 has stretch 1.2; if 4 of its
    // 10 edges lie on the shortest route, sharing is 0.4. Sharing counts edges and not their
    // lengths, so one long shared edge weighs no more than a short one.
    result_class<AlternateRouteResult>(m, "AlternateRouteResult",
        "An alternative route found by find_alternative_routes: a shortest route through a via node.")
        .def_readonly("distance", &AlternateRouteResult::distance,
                      "Length of the route: (source -> via node) + (via node -> target), in the graph's weight "
                      "unit.")
        .def_readonly("path", &AlternateRouteResult::path,
                      "Node ids of the route, source first and target last, the via node once; a node may appear "
                      "twice.")
        .def_readonly("sharing", &AlternateRouteResult::sharing,
                      "Fraction of the route's edges that are edges of the shortest route (below max_sharing).")
        .def_readonly("stretch", &AlternateRouteResult::stretch,
                      "distance / shortest distance (>= 1).")
        .def("__repr__", [](const AlternateRouteResult& r) {
            // The path is left out to keep the text short. The three numbers shown are the length
            // and the two measures that ViaPathConfig limits, which is enough to see why a route
            // was accepted.
            return "AlternateRouteResult(distance=" + repr_double(r.distance) + ", stretch=" + repr_double(r.stretch) +
                   ", sharing=" + repr_double(r.sharing) + ")";
        })
        .graph_fingerprint_field(&AlternateRouteResult::graph_fingerprint);
}

// Config classes stand above the functions that use them as defaults, because pybind11 converts a
// default value while m.def runs and fails for an unregistered class. FragilityResult and
// AlternateRouteResult come from register_fragility_types; they must be registered before a
// function here is called, and before this one runs if the docstring signatures are to show their
// Python names.
void register_route_fragility_api(py::module_& m) {
    // Used by find_alternative_routes and find_admissible_routes alike, so a changed default
    // affects both. With a shortest distance of 1000, max_stretch 1.25 admits routes up to 1250.
    // Assigning a field checks no more than that the value converts to its type; a value outside
    // the stated range is not refused at this point.
    config_class<ViaPathConfig>(m, "ViaPathConfig",
        "Acceptance rules of find_alternative_routes.")
        .def(py::init<>())
        .def_readwrite("max_stretch", &ViaPathConfig::max_stretch,
                       "Longest accepted route, as a multiple of the shortest distance. Default 1.25.")
        .def_readwrite("max_sharing", &ViaPathConfig::max_sharing,
                       "A route is accepted only when the fraction of its edges shared with the shortest route is "
                       "below this. Default 0.8, in [0, 1].")
        .def_readwrite("max_alternatives", &ViaPathConfig::max_alternatives,
                       "Largest number of routes returned. Default 3.");

    // On a route of length 1000, epsilon 0.1 puts breakpoints at 100, 110, 121, 133.1 and so on,
    // about 25 steps to the end; epsilon 0.5 gives just 500 and 750 before 1125 passes it. The
    // setter accepts any number, and the range is tested when bernstein_approx runs.
    config_class<BernsteinConfig>(m, "BernsteinConfig",
        "Settings of bernstein_approx.")
        .def(py::init<>())
        .def_readwrite("epsilon", &BernsteinConfig::epsilon,
                       "Approximation parameter: breakpoints sit at epsilon * L, (1 + epsilon) * epsilon * L, ... "
                       "along a route of length L; smaller values place more of them and widen less.\n\n"
                       "Default 0.1. Must be > 0, large enough that 1 + epsilon > 1 and that at most a million "
                       "breakpoint steps are needed (ValueError otherwise).");

    // mismatches and max_absolute_error have to be read together: where just one side is finite
    // there is no difference to measure, so such a case raises mismatches and leaves the largest
    // error as it was. A report can therefore show passed False with an error of 0.
    result_class<FragilityValidationReport>(m, "FragilityValidationReport",
        "Result of validate_fragility and validate_shortcut_interaction: how the tested code compared with plain "
        "Dijkstra on a copy of the graph without the edge.")
        .def_readonly("passed", &FragilityValidationReport::passed,
                      "True when no comparison differed by more than the tolerance.")
        .def_readonly("pairs_tested", &FragilityValidationReport::pairs_tested,
                      "Number of drawn origin-destination pairs with a finite route.")
        .def_readonly("edges_tested", &FragilityValidationReport::edges_tested,
                      "Number of route edges compared.")
        .def_readonly("mismatches", &FragilityValidationReport::mismatches,
                      "Number of comparisons that differed by more than the tolerance (or where only one side was "
                      "finite).")
        .def_readonly("max_absolute_error", &FragilityValidationReport::max_absolute_error,
                      "Largest |tested - reference| over the comparisons where both were finite.")
        .def("__repr__", [](const FragilityValidationReport& r) {
            // repr_bool is used because std::to_string would turn passed into 1 or 0. The largest
            // error is not part of the text and has to be read from its property.
            return "FragilityValidationReport(passed=" + repr_bool(r.passed) +
                   ", pairs=" + std::to_string(r.pairs_tested) + ", edges=" + std::to_string(r.edges_tested) +
                   ", mismatches=" + std::to_string(r.mismatches) + ")";
        });

    // The exact analysis of a single trip, and the yardstick for its neighbours: batch_fragility
    // gives the same result per pair, filtered_route_fragility trades exactness for fewer queries,
    // and validate_fragility tests this function against plain Dijkstra.
    m.def(
        "route_fragility",
        [](const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
           const NodeIdIn& source, const NodeIdIn& target) {
            // checked turns the Python argument into a plain number while the lock is held, and
            // takes the function and argument names for its message. It is not given the graph, so
            // the comparison with the node count is left to the native call.
            const uint32_t s = source.checked("route_fragility", "source");
            const uint32_t t = target.checked("route_fragility", "target");
            // Hierarchy, index and graph are passed by reference; the Python caller holds them for
            // the length of the call. With the lock released, another thread may start a call on
            // the same three objects, so whatever a call stores in them has to bear simultaneous
            // use.
            return without_gil([&] { return route_fragility(ch, shortcut_index, graph, s, t); });
        },
        py::arg("ch"), py::arg("shortcut_index"), py::arg("graph"), py::arg("source"), py::arg("target"),
        "Compute edge fragility for every edge on the shortest s-t path"
        "\n\nEach route edge is blocked in turn (every parallel edge of that direction; the reverse direction stays "
        "usable) and the whole trip is measured again, exactly. The route's edges are rated in parallel once their "
        "searches are worth a team of threads (set_parallel_threshold_scale); the result does not depend on the thread "
        "count. The graph and the hierarchy keep what the call derives from them and its search arrays, so after the "
        "first call a call costs its searches, not the graph's size.\n\n"
        "Node ids here are node numbers (0 to node_count - 1): the low-level API. "
        "nubrix.Network.route_fragility takes the network's own node ids, builds the hierarchy and index, and "
        "its result remembers the network (nubrix.to_geodataframe(result))."
        "\n\n"
        "Parameters\n"
        "----------\n"
        "ch : CH\n"
        "    The contraction hierarchy of graph.\n"
        "shortcut_index : ShortcutIndex\n"
        "    The shortcut index built from ch.\n"
        "graph : Graph\n"
        "    The graph the hierarchy was built from.\n"
        "source, target : int\n"
        "    Origin and destination node ids.\n\n"
        "Returns\n"
        "-------\n"
        "FragilityResult\n"
        "    The shortest route and one EdgeFragility per route edge; no entries when the target is unreachable or "
        "source == target.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If the hierarchy or index belongs to a graph of another node count.\n"
        "IndexError\n"
        "    If a node id is not below the node count.");

    // The config of both edge_fragility and directed_edge_fragility. The flags are independent:
    // with compute_ratio off, the ratio stays 1.0 and the replacement distance INF for every edge,
    // so an INF there says nothing about a bridge. Callers who switch it off should look at
    // is_bridge instead.
    config_class<EdgeFragilityConfig>(m, "EdgeFragilityConfig",
        "What edge_fragility computes.")
        .def(py::init<>())
        .def_readwrite("compute_ratio", &EdgeFragilityConfig::compute_ratio,
                       "Fill fragility_ratio and replacement_distance (one blocked query pair per undirected node "
                       "pair). Default True.")
        .def_readwrite("compute_stranded", &EdgeFragilityConfig::compute_stranded,
                       "Fill stranded_count from the bridge analysis. Default True.");

    // The four lists are exposed as arrays through vector_to_array, which runs at every access;
    // code that reads many entries should fetch the property once and keep the array. Because
    // these properties convert their value, the .state lines name the vectors for pickling
    // separately. A new list needs both entries: without the .state line it would be missing from
    // a reloaded result.
    result_class<EdgeFragilityResult>(m, "EdgeFragilityResult",
        "Result of edge_fragility: a rating of every edge of the graph, one element per CSR edge in each list "
        "(aligned with Graph.to_coo()).")
        .def_property_readonly("fragility_ratio",
                               [](const EdgeFragilityResult& r) { return vector_to_array(r.fragility_ratio); },
                               "Per edge: replacement_distance / unblocked distance between its end nodes (smaller "
                               "id to larger); INF for bridges, pairs without a replacement and a distance that is "
                               "not positive; 1.0 for self loops and when compute_ratio is False.")
        .def_property_readonly("replacement_distance",
                               [](const EdgeFragilityResult& r) { return vector_to_array(r.replacement_distance); },
                               "Per edge: distance between its end nodes with both directions of the pair blocked; "
                               "INF for bridges, self loops and when compute_ratio is False.")
        .def_property_readonly("stranded_count",
                               [](const EdgeFragilityResult& r) { return vector_to_array(r.stranded_count); },
                               "Per edge: for a bridge edge, the number of nodes on the smaller side of its cut; "
                               "else 0.")
        .def_property_readonly("is_bridge", [](const EdgeFragilityResult& r) { return vector_to_array(r.is_bridge); },
                               "Per edge: 1 on every CSR edge of a bridge node pair (of the undirected view), else "
                               "0.")
        .state("fragility_ratio", &EdgeFragilityResult::fragility_ratio)
        .state("replacement_distance", &EdgeFragilityResult::replacement_distance)
        .state("stranded_count", &EdgeFragilityResult::stranded_count)
        .state("is_bridge", &EdgeFragilityResult::is_bridge)
        .graph_fingerprint_field(&EdgeFragilityResult::graph_fingerprint);

    // The docstring is joined at run time from this function's text and kEdgeRatingArguments. The
    // pointer from c_str() belongs to a temporary string that lives until the m.def statement
    // ends; that is long enough, because pybind11 makes its own copy of the text. Do not move the
    // pointer into a variable of its own, which would outlive the string.
    m.def(
        "edge_fragility",
        [](const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
           const EdgeFragilityConfig& config, const ProgressIn& progress) {
            // Taken before with_progress starts, so that nothing the progress report runs in
            // Python can alter the settings of this call either.
            const EdgeFragilityConfig copy = config;  // Python may change the object while the lock is released
            // The nesting matters: with_progress is entered and left with the interpreter lock
            // held, which it needs for handling a Python progress object, and the lock is released
            // for the native call alone. With the two swapped, the setup of the report would run
            // without the lock.
            return with_progress(progress, "edge_fragility",
                                 [&] { return without_gil([&] { return edge_fragility(ch, shortcut_index, graph, copy); }); });
        },
        py::arg("ch"), py::arg("shortcut_index"), py::arg("graph"), py::arg("config") = EdgeFragilityConfig{}, py::kw_only(),
        py::arg("progress") = py::none(),
        (std::string("Per-edge fragility over the whole graph: path-inflation ratio (INF for bridges) plus stranded cut size, one "
        "entry per edge in CSR order (aligned with Graph.to_coo())."
        "\n\nThe measurement is made once per undirected node pair: both directions of a two-way road and parallel "
        "edges share it and receive the same values; bridges cost no query.\n\n"
        "Node ids here are node numbers (0 to node_count - 1): the low-level API. "
        "nubrix.Network.edge_fragility(directed=False) gives this rating on the network (by default it rates each "
        "directed edge: directed_edge_fragility)."
        "\n\n" + std::string(kEdgeRatingArguments))).c_str());

    // Differs from edge_fragility in what is blocked: one direction here, both directions there.
    // Take a two-way road with a second parallel edge in the forward direction, which is not a
    // bridge: its three CSR edges form two directed pairs and cost two blocked queries.
    // edge_fragility sees one undirected pair and also makes two, but gives all three edges the
    // same values.
    m.def(
        "directed_edge_fragility",
        [](const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
           const EdgeFragilityConfig& config, const ProgressIn& progress) {
            const EdgeFragilityConfig copy = config;  // Python may change the object while the lock is released
            // The name given here is the one under which the run is reported, so it has to be the
            // function's own and not that of edge_fragility, although both bindings otherwise have
            // the same form.
            return with_progress(progress, "directed_edge_fragility", [&] {
                // The lambdas capture by reference, which holds because with_progress returns the
                // result of the call itself: copy and the arguments are still alive for as long as
                // the search runs.
                return without_gil([&] { return directed_edge_fragility(ch, shortcut_index, graph, copy); });
            });
        },
        py::arg("ch"), py::arg("shortcut_index"), py::arg("graph"), py::arg("config") = EdgeFragilityConfig{},
        py::kw_only(), py::arg("progress") = py::none(),
        (std::string("Per-edge fragility of the trip each edge serves: every edge u -> v is rated by the distance from u to v "
        "with every u -> v edge blocked (the other direction stays open), the question route_fragility answers for "
        "the same edge, one entry per edge in CSR order (aligned with Graph.to_coo())."
        "\n\nreplacement_distance is INF exactly when no other u -> v route remains; fragility_ratio divides it by "
        "the shortest u -> v distance without a failure (INF when cut off or that distance is not positive). "
        "Parallel edges share their values, the two directions of a two-way road are rated apart; self loops keep "
        "ratio 1.0 and replacement INF (they change no trip); is_bridge and stranded_count are those of "
        "edge_fragility. Cost: one blocked query per distinct directed pair (none for bridges), where "
        "edge_fragility makes two per undirected pair.\n\n"
        "Node ids here are node numbers (0 to node_count - 1): the low-level API. "
        "nubrix.Network.edge_fragility gives this rating on the network."
        "\n\n" + std::string(kEdgeRatingArguments))).c_str());

    // Takes all pairs in one call, so the lock is released once and the threads can share out the
    // trips; a Python loop over route_fragility would have to take the lock back between trips.
    // progress is keyword-only, which keeps it from being mistaken for a further positional
    // argument.
    m.def(
        "batch_fragility",
        [](const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
           const PairListIn& pair_list, const ProgressIn& progress) {
            // The whole Python sequence becomes a native vector while the lock is held, since its
            // items could not be read afterwards. The conversion also fixes the input: a list that
            // another thread changes during the run has no effect. Function and argument name are
            // passed along for the error message.
            const NodePairs pairs = checked_node_pairs(pair_list.object, {"batch_fragility", "pairs"});
            // pairs is captured by reference and must stay a local of this binding, outside both
            // lambdas, so that it outlives the search. The results come back in the order of this
            // vector, so a caller can match them to the input by position; duplicate pairs get one
            // result each.
            return with_progress(progress, "batch_fragility",
                                 [&] { return without_gil([&] { return batch_fragility(ch, shortcut_index, graph, pairs); }); });
        },
        py::arg("ch"), py::arg("shortcut_index"), py::arg("graph"), py::arg("pairs"), py::kw_only(), py::arg("progress") = py::none(),
        "Batch fragility for multiple O-D pairs (parallelized with OpenMP)"
        "\n\nNode ids here are node numbers (0 to node_count - 1): the low-level API. "
        "nubrix.Network.batch_fragility takes pairs of the network's own node ids."
        "\n\n"
        "Parameters\n"
        "----------\n"
        "ch : CH\n"
        "    The contraction hierarchy of graph.\n"
        "shortcut_index : ShortcutIndex\n"
        "    The shortcut index built from ch.\n"
        "graph : Graph\n"
        "    The graph the hierarchy was built from.\n"
        "pairs : sequence of (int, int)\n"
        "    (source, target) node id pairs.\n\n"
        "Returns\n"
        "-------\n"
        "list of FragilityResult\n"
        "    One result per pair, in the order of pairs, each as route_fragility gives it; independent of the "
        "thread count.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If the hierarchy or index belongs to a graph of another node count.\n"
        "IndexError\n"
        "    If a node id is not below the node count (every pair is checked before any is processed).");

    // The searches below run with the interpreter lock released: the graph, the
    // hierarchy and the index are read in place (Python cannot change them), a
    // config is copied first.
    m.def(
        "find_alternative_routes",
        [](const ContractionResult& ch, const NodeIdIn& source, const NodeIdIn& target, const ViaPathConfig& config) {
            // Both ids are converted before anything else, the source first, so if both are bad
            // the error names the source. No graph is passed to this function: the hierarchy is
            // the only source of distances and of the node count the ids are compared with.
            const uint32_t s = source.checked("find_alternative_routes", "source");
            const uint32_t t = target.checked("find_alternative_routes", "target");
            const ViaPathConfig copy = config;
            // The routes return as a C++ vector and become Python objects after the lock has been
            // taken back. Finding none is a normal outcome and gives an empty list, not an
            // exception.
            return without_gil([&] { return find_alternative_routes(ch, s, t, copy); });
        },
        py::arg("ch"), py::arg("source"), py::arg("target"), py::arg("config") = ViaPathConfig{},
        "Find alternative routes by the via-path method on a contraction hierarchy"
        "\n\nA route through a via node is kept when it is at most max_stretch times the shortest distance, shares less "
        "than max_sharing of its edges with the shortest route and repeats no route already kept; the shortest "
        "route itself is never returned.\n\n"
        "Node ids here are node numbers (0 to node_count - 1): the low-level API. "
        "nubrix.Network.alternative_routes takes the network's own node ids."
        "\n\n"
        "Parameters\n"
        "----------\n"
        "ch : CH\n"
        "    The contraction hierarchy.\n"
        "source, target : int\n"
        "    Origin and destination node ids.\n"
        "config : ViaPathConfig\n"
        "    Acceptance rules (default stretch 1.25, sharing 0.8, 3 routes).\n\n"
        "Returns\n"
        "-------\n"
        "list of AlternateRouteResult\n"
        "    At most max_alternatives routes; empty when there is none.\n\n"
        "Raises\n"
        "------\n"
        "IndexError\n"
        "    If a node id is not below the node count.");

    // Applies the rules of find_alternative_routes and two more, so it can return fewer routes for
    // the same config. It needs the graph besides the hierarchy, because the length of each piece
    // of a route is measured on the original edges. With local_optimality 0.25, a route of length
    // 800 is kept only if its pieces up to 200 are shortest paths.
    m.def(
        "find_admissible_routes",
        [](const ContractionResult& ch, const ArrayGraph& graph, const NodeIdIn& source, const NodeIdIn& target,
           const ViaPathConfig& config, double local_optimality) {
            const uint32_t s = source.checked("find_admissible_routes", "source");
            const uint32_t t = target.checked("find_admissible_routes", "target");
            // local_optimality needs no such copy: it arrives as a plain double by value, whereas
            // config refers to an object that Python still holds.
            const ViaPathConfig copy = config;
            return without_gil([&] { return find_admissible_routes(ch, graph, s, t, copy, local_optimality); });
        },
        py::arg("ch"), py::arg("graph"), py::arg("source"), py::arg("target"), py::arg("config") = ViaPathConfig{},
        py::arg("local_optimality") = 0.25,
        "Alternative routes by the via-path method that are admissible: find_alternative_routes' search keeping "
        "only routes that pass no node twice and are locally optimal"
        "\n\nA route is locally optimal when every piece of it no longer than local_optimality times its length is "
        "a shortest path (within rounding), checked by the T-test around its via node: one hierarchy distance query "
        "per candidate that passes the other rules. Stretch, sharing and no repeat as find_alternative_routes; the "
        "shortest route itself is never returned.\n\n"
        "Node ids here are node numbers (0 to node_count - 1): the low-level API. "
        "nubrix.Network.alternative_routes takes the network's own node ids."
        "\n\n"
        "Parameters\n"
        "----------\n"
        "ch : CH\n"
        "    The contraction hierarchy of graph.\n"
        "graph : Graph\n"
        "    The graph the hierarchy was built from (its edge lengths measure the pieces).\n"
        "source, target : int\n"
        "    Origin and destination node ids.\n"
        "config : ViaPathConfig\n"
        "    Acceptance rules (default stretch 1.25, sharing 0.8, 3 routes).\n"
        "local_optimality : float\n"
        "    The fraction of a route's length up to which every piece must be a shortest path, in [0, 1] "
        "(default 0.25; 0 keeps only the no-node-twice rule).\n\n"
        "Returns\n"
        "-------\n"
        "list of AlternateRouteResult\n"
        "    At most max_alternatives routes; empty when there is none.\n\n"
        "Raises\n"
        "------\n"
        "IndexError\n"
        "    If a node id is not below the node count.\n"
        "ValueError\n"
        "    If the hierarchy belongs to another graph, or local_optimality is outside [0, 1].");

    // Returns the same FragilityResult as route_fragility, with one entry per route edge, so the
    // two can be compared position by position on graphs that meet the conditions in the
    // docstring. Parallel edges are the exception: this function fails a single directed edge,
    // while route_fragility blocks every edge from its source to its target. If edges of length 5
    // and 6 join the same two nodes, the second remains usable here and not there.
    m.def(
        "hershberger_suri",
        [](const ArrayGraph& graph, const NodeIdIn& source, const NodeIdIn& target) {
            const uint32_t s = source.checked("hershberger_suri", "source");
            const uint32_t t = target.checked("hershberger_suri", "target");
            // With no hierarchy, index or config involved, the two converted ids and the graph are
            // the whole input. That makes this function usable before any preprocessing, at the
            // price of two full shortest-path trees per call.
            return without_gil([&] { return hershberger_suri(graph, s, t); });
        },
        py::arg("graph"), py::arg("source"), py::arg("target"),
        "Exact replacement paths via Hershberger-Suri SPT sensitivity analysis"
        "\n\nNeeds no hierarchy: two shortest-path trees and one pass over the edges. The values are exact when every "
        "edge has a reverse edge of the same weight and all weights are positive; with one-way edges or zero "
        "weights they are upper bounds (INF when no single crossing exists).\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The graph.\n"
        "source, target : int\n"
        "    Origin and destination node ids.\n\n"
        "Returns\n"
        "-------\n"
        "FragilityResult\n"
        "    The shortest route and, per route edge, the trip's length with that one directed edge failed.\n\n"
        "Raises\n"
        "------\n"
        "IndexError\n"
        "    If a node id is not below the node count.");

    // Takes the same graph and ids as hershberger_suri and returns the same type, with epsilon as
    // the one addition. Its values err towards too small, so a finite value does not prove that a
    // detour exists; where that matters, use route_fragility.
    m.def(
        "bernstein_approx",
        [](const ArrayGraph& graph, const NodeIdIn& source, const NodeIdIn& target, const BernsteinConfig& config) {
            const uint32_t s = source.checked("bernstein_approx", "source");
            const uint32_t t = target.checked("bernstein_approx", "target");
            // The copy also means that the epsilon tested at the start of the native call is the
            // one used throughout; a change made by another thread in between cannot slip past the
            // range test.
            const BernsteinConfig copy = config;
            return without_gil([&] { return bernstein_approx(graph, s, t, copy); });
        },
        py::arg("graph"), py::arg("source"), py::arg("target"), py::arg("config") = BernsteinConfig{},
        "(1+epsilon)-approximate replacement paths via Bernstein's method"
        "\n\nRoute positions at geometrically growing distances (factor 1 + epsilon) are breakpoints, and each detour's "
        "span is widened to the nearest breakpoints: every value is at most the hershberger_suri value for the same "
        "edge, and may be below the true replacement distance (finite even for an edge without any replacement).\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The graph.\n"
        "source, target : int\n"
        "    Origin and destination node ids.\n"
        "config : BernsteinConfig\n"
        "    The approximation parameter epsilon (default 0.1).\n\n"
        "Returns\n"
        "-------\n"
        "FragilityResult\n"
        "    The shortest route and, per route edge, an approximate replacement distance.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If epsilon is not > 0, so small that 1 + epsilon == 1, or would need more than a million breakpoint "
        "steps.\n"
        "IndexError\n"
        "    If a node id is not below the node count.");

    // The cost grows with the sample: every edge of every drawn route needs its own Dijkstra
    // search for reference, so 100 pairs with routes of 50 edges mean about 5000 searches.
    // sample_count is unsigned, and pybind11 refuses a negative number with TypeError before this
    // code runs.
    m.def(
        "validate_fragility",
        [](const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
           uint32_t sample_count, double tolerance) {
            // The tolerance is absolute and in the graph's weight unit, not relative to the route.
            // At 1e-6, a value of 250.0000005 against 250 passes and 250.00001 does not; graphs
            // with very large weights may need a wider tolerance, since rounding errors grow with
            // the distances.
            const FragilityValidationConfig config = validation_config(sample_count, tolerance);
            return without_gil([&] { return validate_fragility(ch, shortcut_index, graph, config); });
        },
        py::arg("ch"), py::arg("shortcut_index"), py::arg("graph"), py::arg("sample_count") = 100,
        py::arg("tolerance") = 1e-6, "Validate route_fragility against naive leave-one-out Dijkstra"
        "\n\nRandom origin-destination pairs are drawn (seed 42); each edge of their shortest route is removed once by "
        "route_fragility and once for real, from a copy of the graph that Dijkstra searches. Meant for test-sized "
        "samples.\n\n"
        "Parameters\n"
        "----------\n"
        "ch : CH\n"
        "    The contraction hierarchy of graph.\n"
        "shortcut_index : ShortcutIndex\n"
        "    The shortcut index built from ch.\n"
        "graph : Graph\n"
        "    The graph the hierarchy was built from.\n"
        "sample_count : int\n"
        "    Pairs drawn (default 100).\n"
        "tolerance : float\n"
        "    Largest accepted absolute difference (default 1e-6).\n\n"
        "Returns\n"
        "-------\n"
        "FragilityValidationReport\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If the hierarchy or index belongs to a graph of another node count.");

    // Tests one layer below validate_fragility. When both report mismatches, the blocked query
    // itself is the place to look; when this one passes and the other does not, the difference
    // arises in what route_fragility does around its queries.
    m.def(
        "validate_shortcut_interaction",
        [](const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
           uint32_t sample_count, double tolerance) {
            // The same helper as for validate_fragility, so with equal arguments both checks run
            // under identical settings and their reports can be set side by side.
            const FragilityValidationConfig config = validation_config(sample_count, tolerance);
            return without_gil([&] { return validate_shortcut_interaction(ch, shortcut_index, graph, config); });
        },
        py::arg("ch"), py::arg("shortcut_index"), py::arg("graph"), py::arg("sample_count") = 100,
        py::arg("tolerance") = 1e-6, "Validate blocked CH query against reference Dijkstra on uncontracted graph"
        "\n\nLike validate_fragility, but checks the blocked hierarchy query (BlockedCHQuery) directly, where shortcuts "
        "running over a blocked edge must be avoided. Parameters, result and errors as for validate_fragility.");
}

// Has to run after register_fragility_types, which registers the base class of
// FilteredFragilityResult. Through that base the filtered result has valid(), bottleneck() and the
// route fields without their being bound again here.
void register_filtered_fragility_api(py::module_& m) {
    // The landmark screen divides the primary distance by the lower bound: 100 against a bound of
    // 96 gives about 1.04, below 1.05, so the remaining edges are rated 1.0; against 90 it gives
    // about 1.11 and they go on to be checked. Raising skip_ratio_threshold therefore screens more
    // trips and lowers accuracy. The bridge screen is exact and has no switch here.
    config_class<FilterConfig>(m, "FilterConfig",
        "Screens of filtered_route_fragility, which settle route edges before any blocked query.")
        .def(py::init<>())
        .def_readwrite("ch_level_percentile", &FilterConfig::ch_level_percentile,
                       "Position in the sorted node ranks that sets the hierarchy-level threshold of "
                       "use_ch_level_filter. Default 0.8, in [0, 1].")
        .def_readwrite("skip_ratio_threshold", &FilterConfig::skip_ratio_threshold,
                       "The landmark screen applies when primary distance / landmark lower bound is below this. "
                       "Default 1.05.")
        .def_readwrite("use_ch_level_filter", &FilterConfig::use_ch_level_filter,
                       "Rate every route edge between two highly ranked nodes 1.0 without checking it (a "
                       "heuristic). Default True.")
        .def_readwrite("use_alt_filter", &FilterConfig::use_alt_filter,
                       "Rate every remaining edge 1.0 once the landmark bound of the whole trip is close to its "
                       "primary distance (a heuristic). Default True.");

    // Pickled as the FragilityResult fields, then its own.
    result_class<FilteredFragilityResult, FragilityResult>(m, "FilteredFragilityResult",
        "Result of filtered_route_fragility: a FragilityResult and how its edges were settled.")
        .def_readonly("edges_screened", &FilteredFragilityResult::edges_screened,
                      "Number of route edges settled by a screen.")
        .def_readonly("edges_computed", &FilteredFragilityResult::edges_computed,
                      "Number of route edges settled by a blocked query.");

    // Landmarks are required even when use_alt_filter is False, as the argument has no default.
    // edges_screened and edges_computed in the result show how much of the answer rests on a
    // screen; a ratio of exactly 1.0 does not tell by itself whether the edge was checked.
    m.def(
        "filtered_route_fragility",
        [](const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
           const LandmarkData& landmarks, const NodeIdIn& source, const NodeIdIn& target, const FilterConfig& config) {
            // The ids are converted in the order of the signature, ahead of the config copy, so an
            // unusable id ends the call before any other work is done.
            const uint32_t s = source.checked("filtered_route_fragility", "source");
            const uint32_t t = target.checked("filtered_route_fragility", "target");
            const FilterConfig copy = config;  // Python may change the object while the lock is released
            // Hierarchy, index, graph and landmarks must all stem from the same graph, and this
            // binding does not compare them. The native call does so and its exception reaches
            // Python as ValueError once the lock is held again.
            return without_gil([&] { return filtered_route_fragility(ch, shortcut_index, graph, landmarks, s, t, copy); });
        },
        py::arg("ch"), py::arg("shortcut_index"), py::arg("graph"), py::arg("landmarks"), py::arg("source"),
        py::arg("target"), py::arg("config") = FilterConfig{},
        "Route fragility with filter-then-verify pipeline\n\n"
        "The screens are fast heuristics and can misrate edges. The hierarchy-level screen "
        "(use_ch_level_filter) rates every route edge between two highly ranked nodes 1.0 without "
        "checking it, including edges whose loss lengthens the trip or cuts the destination off (a "
        "one-way edge among them). The landmark screen (use_alt_filter) rates every remaining edge 1.0 "
        "once the landmark bound of the whole trip is close to its length, whatever each edge's own "
        "detour costs. On real road graphs the default screens settled 37% to 96% of route edges at 1.0 "
        "that the exact analysis rates higher. The bridge screen is exact. With both "
        "use_ch_level_filter and use_alt_filter set to False every edge is verified and the values "
        "equal route_fragility's."
        "\n\nParameters\n"
        "----------\n"
        "ch : CH\n"
        "    The contraction hierarchy of graph.\n"
        "shortcut_index : ShortcutIndex\n"
        "    The shortcut index built from ch.\n"
        "graph : Graph\n"
        "    The graph the hierarchy was built from.\n"
        "landmarks : LandmarkData\n"
        "    Landmark distances from precompute_landmarks on the same graph.\n"
        "source, target : int\n"
        "    Origin and destination node ids.\n"
        "config : FilterConfig\n"
        "    Which screens to use.\n\n"
        "Returns\n"
        "-------\n"
        "FilteredFragilityResult\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If the hierarchy, index or landmarks belong to another graph.\n"
        "IndexError\n"
        "    If a node id is not below the node count.");
}

}  // namespace nubrix::python
