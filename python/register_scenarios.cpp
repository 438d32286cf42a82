// Hazard scenarios, stochastic and cascade fragility.
//
// Class-typed attributes (baseline, hazard_footprint, scenario,
// betweenness_config) are views into their parent record that keep the parent
// alive; assigning to one copies the whole value in. Configs are copied while
// the interpreter lock is held, then the lock is released for the long calls.
#include "python/binding.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "analysis/scenarios/cascades.h"
#include "analysis/scenarios/hazard_scenarios.h"
#include "analysis/scenarios/stochastic_fragility.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/ch/shortcut_index.h"
#include "core/graph.h"
#include "python/far_from_network.h"
#include "python/progress_report.h"
#include "python/registration.h"
#include "python/signature_texts.h"

namespace nubrix::python {

// Exposes the hazard scenario, stochastic and cascade analyses to Python in three functions, which
// bind config and result classes ahead of the functions that use them. A bound function copies
// what Python could still change, checks polygons or number lists where it takes them, and then
// runs the native analysis of the same name inside without_gil. Where a polygon is involved, the
// result is looked at afterwards and a warning is raised when the polygon seems to miss the
// network. The order of class before function matters: pybind11 turns a default argument such as
// StochasticFragilityConfig{} into a Python object at registration, which fails while its class is
// unknown.
void register_scenario_api(py::module_& m) {
    // A script makes a config with defaults and then sets fields one by one, so the object may
    // pass through incomplete states. The rings are therefore checked when scenario_fragility is
    // called, on the settings as they stand at that moment.
    config_class<ScenarioConfig>(m, "ScenarioConfig",
        "Settings of scenario_fragility: the county index settings and the node pairs a scenario closes.")
        .def(py::init<>())
        .def_readwrite("baseline", &ScenarioConfig::baseline,
                       "The CountyFragilityConfig of both runs (same settings and seed, so both sample the same "
                       "trips).")
        .def_readwrite("blocked_edges", &ScenarioConfig::blocked_edges,
                       "(u, v) node pairs closed by the scenario; each closes both directions and every parallel "
                       "edge. Node ids must be below the node count. Default empty.")
        .def_readwrite("hazard_footprint", &ScenarioConfig::hazard_footprint,
                       "Read only when blocked_edges is empty: the closed pairs are then the edges inside this "
                       "Polygon (see edges_in_polygon). Default an empty polygon (nothing closed).");

    // The last fields are derived from the two runs. With composite 0.40 before and 0.50 after,
    // delta_composite is 0.10 and relative_change 0.10 / 0.40 = 0.25; with a baseline of 0 the
    // relative change is 0.0, as there is nothing to divide by. For bridges_blocked, the list (3,
    // 4), (4, 3) of one two-way bridge gives 2 / 2 = 1, while (3, 4) alone gives 1 / 2, rounded
    // down to 0.
    result_class<ScenarioResult>(m, "ScenarioResult",
        "Result of scenario_fragility: the county index of a region before and during a scenario.")
        .def_readonly("baseline", &ScenarioResult::baseline,
                      "The CountyFragilityResult of the unchanged network.")
        .def_readonly("scenario", &ScenarioResult::scenario,
                      "The CountyFragilityResult with the closed pairs removed.")
        .def_readonly("delta_composite", &ScenarioResult::delta_composite,
                      "Scenario composite index minus baseline composite index.")
        .def_readonly("relative_change", &ScenarioResult::relative_change,
                      "delta_composite / baseline composite when that is greater than 0, else 0.0.")
        .def_readonly("edges_blocked", &ScenarioResult::edges_blocked,
                      "Number of entries of the closed list, duplicates and pairs outside the area included.")
        .def_readonly("bridges_blocked", &ScenarioResult::bridges_blocked,
                      "Entries of the closed list that are bridges of the whole graph in either direction, halved "
                      "and rounded down: a two-way bridge listed both ways counts once.")
        .graph_fingerprint_field(&ScenarioResult::graph_fingerprint);

    // Works in three steps: copy and check the settings with the interpreter lock held, run the
    // analysis with it released, then raise warnings with it held again. Inside the lambda, the
    // name scenario_fragility is the native function, not the Python one being defined.
    m.def(
        "scenario_fragility",
        [](const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
           const ScenarioConfig& config) {
            // The ring checks, the analysis and the warnings after it must all read this copy. If
            // the warnings used config instead, they could describe a polygon that the analysis
            // never saw.
            const ScenarioConfig copy = config;  // Python may change the object while the lock is released
            // Checked before the lock is released, so a ring that check_ring rejects ends the call
            // before any long work. The text names the attribute by the path a Python caller would
            // write.
            check_ring("scenario_fragility", "config.baseline.boundary", copy.baseline.boundary.vertices);
            // The footprint passes through check_ring on every call, also when blocked_edges is
            // filled and the analysis will not read it. The default empty polygon must therefore
            // stay acceptable to check_ring, or calls that use blocked_edges alone would fail.
            check_ring("scenario_fragility", "config.hazard_footprint", copy.hazard_footprint.vertices);
            // Capturing by reference is fine because the native call finishes before this function
            // goes on. The result is kept in a variable instead of being returned at once, since
            // the two tests below need both its counts and the lock.
            ScenarioResult result = without_gil([&] { return scenario_fragility(graph, ch, shortcut_index, copy); });
            // An area without nodes still gives a result, so the caller would otherwise get no
            // hint that the boundary may lie beside the network. The node search behind the
            // warning is reached only in this case, so ordinary calls do not pay for it.
            if (result.baseline.subgraph_nodes == 0)
                warn_if_no_node_inside("scenario_fragility", "config.baseline.boundary", graph, copy.baseline.boundary);
            // Both conditions are needed. With a filled blocked_edges the footprint was not used,
            // and a count above 0 shows that it did hold edges. A count of 0 alone does not prove
            // a misplaced polygon: a footprint around a single node closes nothing, because an
            // edge needs both its ends inside. That is why the graph and the polygon are passed on
            // for a test of the nodes themselves.
            if (copy.blocked_edges.empty() && result.edges_blocked == 0)
                warn_if_no_node_inside("scenario_fragility", "config.hazard_footprint", graph, copy.hazard_footprint);
            return result;
        },
        py::arg("graph"), py::arg("ch"), py::arg("shortcut_index"), py::arg("config"),
        "Compare baseline vs scenario fragility with blocked edges"
        "\n\nThe closed pairs are blocked_edges, or when that is empty the edges inside hazard_footprint. The area is "
        "prepared once and serves both runs, giving what two county_fragility_index calls give.\n\n"
        "Node ids here are node numbers (0 to node_count - 1): the low-level API. "
        "nubrix.Network.scenario_fragility takes the closed roads as pairs of the network's own node ids, or "
        "the hazard footprint as a polygon."
        "\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network, with node coordinates.\n"
        "ch : CH\n"
        "    The contraction hierarchy of graph.\n"
        "shortcut_index : ShortcutIndex\n"
        "    The shortcut index built from ch.\n"
        "config : ScenarioConfig\n"
        "    The county settings and the closed pairs.\n\n"
        "Returns\n"
        "-------\n"
        "ScenarioResult\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If ch or shortcut_index does not belong to graph, a blocked pair names a node outside the graph, or "
        "the baseline's draws could never be held in memory.");

    // Registered once: both descriptions of this function take the same graph and
    // polygon and call the same native function, so a second overload could
    // never be chosen.
    m.def(
        "edges_in_polygon",
        [](const ArrayGraph& graph, const Polygon& polygon) {
            // One copy serves the check, the search and the warning, so the three agree on the
            // shape of the polygon.
            const Polygon copy = polygon;  // Python may change the polygon while the lock is released
            check_ring("edges_in_polygon", "polygon", copy.vertices);
            // The pairs have the form that ScenarioConfig.blocked_edges takes. For a two-way road
            // between nodes 3 and 7, both inside, the list holds (3, 7) and (7, 3); used as
            // blocked_edges it adds 2 to edges_blocked, and if the road is a bridge, 2 / 2 = 1 to
            // bridges_blocked.
            auto edges = without_gil([&] { return edges_in_polygon(graph, copy); });
            // An empty list is a normal answer when the polygon holds nodes but no edge with both
            // ends inside, so the nodes are looked at before anyone is warned.
            if (edges.empty()) warn_if_no_node_inside("edges_in_polygon", "the polygon", graph, copy);
            // pybind11 builds the Python list from this value after the lambda has returned, with
            // the lock held. Making Python objects inside the without_gil block above would not be
            // allowed.
            return edges;
        },
        py::arg("graph"), py::arg("polygon"), "Find graph edges within a polygon (for hazard footprint conversion)"
        "\n\nAn edge lies inside when both its end nodes have coordinates inside the polygon (even-odd rule); a graph "
        "without coordinates has none.\n\n"
        "Node ids here are node numbers (0 to node_count - 1): the low-level API. "
        "nubrix.Network.edges_in_polygon takes the polygon as (lat, lon) vertices or a shapely polygon, and "
        "its pairs remember the network."
        "\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network, with node coordinates.\n"
        "polygon : Polygon\n"
        "    The footprint (degrees).\n\n"
        "Returns\n"
        "-------\n"
        "list of (int, int)\n"
        "    One (source, target) per CSR edge inside, in CSR order: parallel edges repeat their pair, a two-way "
        "road gives both directions.");

    // The largest of the baseline and the matching zones wins; probabilities are not combined.
    // With baseline 0.5, zone A at 0.3 and zone B at 0.7, an edge inside A alone gets 0.5, an edge
    // inside both gets 0.7 and an edge outside both gets 0.5. A zone can thus raise an edge above
    // the baseline but not lower it.
    m.def(
        "hazard_edge_probabilities",
        [](const ArrayGraph& graph, const std::vector<HazardZone>& zones, double baseline) {
            // A zone is a pair whose first part is the polygon, hence the [0] in the name: a bad
            // ring in the third zone is reported as zones[2][0]. All rings are checked before the
            // lock is released.
            for (std::size_t i = 0; i < zones.size(); ++i)
                check_ring("hazard_edge_probabilities", "zones[" + std::to_string(i) + "][0]", zones[i].first.vertices);
            // zones is the binding's own copy of the Python list
            const std::vector<double> probabilities =
                without_gil([&] { return hazard_edge_probabilities(graph, zones, baseline); });
            // Warned once, when no zone holds a node; a zone beside the network among
            // others is normal.
            if (!zones.empty() && std::all_of(probabilities.begin(), probabilities.end(),
                                              [baseline](double p) { return p == baseline; })) {
                // Reached when no edge differs from the baseline, which has more causes than
                // misplaced zones. A zone of 0.1 under a baseline of 0.2 leaves its edges at 0.2,
                // and a graph without edges gives an empty array, for which all_of is true. So the
                // nodes still have to be tested against the rings.
                std::vector<const Polygon*> polygons;
                // Pointers spare a second copy of the rings. They stay valid because zones is not
                // changed and outlives the call below.
                for (const HazardZone& zone : zones) polygons.push_back(&zone.first);
                warn_if_no_node_inside("hazard_edge_probabilities", "any of the zones", graph, polygons);
            }
            // Makes a NumPy array, which is a Python object, so it has to stay outside the
            // without_gil block.
            return vector_to_array(probabilities);
        },
        py::arg("graph"), py::arg("zones"), py::arg("baseline") = 0.0,
        "Per-edge failure probability (CSR order) from (polygon, prob) zones; both endpoints inside, max wins, "
        "bbox-prefiltered."
        "\n\nNode ids here are node numbers (0 to node_count - 1): the low-level API. "
        "nubrix.Network.hazard_edge_probabilities takes the zones as (lat, lon) vertices or shapely polygons."
        "\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network, with node coordinates.\n"
        "zones : sequence of (Polygon, float)\n"
        "    Hazard zones: a ring and the failure probability of the edges inside it.\n"
        "baseline : float\n"
        "    Probability of every edge outside all zones (default 0.0).\n\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray of float64\n"
        "    One probability per CSR edge: the largest of baseline and the probabilities of the zones holding both "
        "its ends. Values are kept as given; a NaN probability counts as 0.0.");
}

// Registers the enum, the config, the result and then the function. pybind11 writes signatures
// when a function or attribute is defined, so a type that is bound later would show up there under
// its C++ name.
void register_stochastic_api(py::module_& m) {
    // The target decides which config fields count. OD_DISTANCE_INFLATION uses od_sample_count and
    // seed, LOCATION_ISOLATION uses center as well, and INTER_REGION takes od_pairs as they are,
    // without the sample limit.
    bound_enum<StochasticTarget>(m, "StochasticTarget",
        "How stochastic_fragility chooses its probe origin-destination pairs.")
        .value("OD_DISTANCE_INFLATION", StochasticTarget::OD_DISTANCE_INFLATION,
               "Random node pairs.")
        .value("LOCATION_ISOLATION", StochasticTarget::LOCATION_ISOLATION,
               "From the config's center node to random nodes.")
        .value("INTER_REGION", StochasticTarget::INTER_REGION,
               "The config's od_pairs, in order.");

    // With the default seed 42, the probes are drawn from 42, run 0 uses 43 and run 99 uses 142.
    // As a run's seed depends on its number and not on the thread that makes it, runs can be
    // shared out among threads in any way. With 50 probes wanted, the search for random pairs ends
    // after at most 50 * 40 + 100 = 2100 attempts.
    config_class<StochasticFragilityConfig>(m, "StochasticFragilityConfig",
        "Settings of stochastic_fragility: runs, seed and the probe pairs.")
        .def(py::init<>())
        .def_readwrite("monte_carlo_runs", &StochasticFragilityConfig::monte_carlo_runs,
                       "Number of Monte Carlo runs, each failing every edge by one independent trial. Default 100.")
        .def_readwrite("seed", &StochasticFragilityConfig::seed,
                       "Seed of the probes; run r uses seed + r + 1, so results do not depend on the thread count. "
                       "Default 42.")
        .def_readwrite("target", &StochasticFragilityConfig::target,
                       "How the probes are chosen (a StochasticTarget). Default "
                       "StochasticTarget.OD_DISTANCE_INFLATION.")
        .def_readwrite("od_sample_count", &StochasticFragilityConfig::od_sample_count,
                       "Probes wanted for the two random targets; at most od_sample_count * 40 + 100 attempts are "
                       "made, so fewer may be found. Default 50.")
        .def_readwrite("center", &StochasticFragilityConfig::center,
                       "Centre node of LOCATION_ISOLATION; INVALID_NODE (0xFFFFFFFF, the default) or an id not "
                       "below the node count means node 0.")
        .def_readwrite("od_pairs", &StochasticFragilityConfig::od_pairs,
                       "Probes of INTER_REGION as (source, target) node ids; od_sample_count does not limit them. "
                       "Default empty.")
        .def_readwrite("exceedance_thresholds", &StochasticFragilityConfig::exceedance_thresholds,
                       "Stretch thresholds whose exceedance share is reported. Default [1.5, 2.0, 3.0].");

    // run_values and run_disconnected must be read together, as probes that are cut off do not
    // enter the stretch: a run that cuts off every probe has value 0.0 and disconnected share 1.0.
    // For run values 1.4, 1.5, 2.2 and 3.5 with thresholds 1.5, 2.0 and 3.0, exceedance is 0.5,
    // 0.5 and 0.25; the value 1.5 does not exceed the threshold 1.5.
    result_class<StochasticFragilityResult>(m, "StochasticFragilityResult",
        "Result of stochastic_fragility: the spread of a network's fragility when every edge fails independently "
        "with its own probability.")
        .def_readonly("mean", &StochasticFragilityResult::mean,
                      "Mean of run_values.")
        .def_readonly("std_dev", &StochasticFragilityResult::std_dev,
                      "Sample standard deviation of run_values (divisor runs - 1; 0.0 with fewer than 2 runs).")
        .def_readonly("p50", &StochasticFragilityResult::p50,
                      "Median of the run values.")
        .def_readonly("p90", &StochasticFragilityResult::p90,
                      "90th percentile of the run values.")
        .def_readonly("p99", &StochasticFragilityResult::p99,
                      "99th percentile of the run values.")
        .def_readonly("mean_disconnected_fraction", &StochasticFragilityResult::mean_disconnected_fraction,
                      "Mean of run_disconnected.")
        .def_readonly("exceedance", &StochasticFragilityResult::exceedance,
                      "Per threshold of exceedance_thresholds, in order: the share of runs whose value is strictly "
                      "greater.")
        .def_readonly("run_values", &StochasticFragilityResult::run_values,
                      "Per run: the mean stretch (blocked / intact distance) over the probes still reachable; 0.0 "
                      "when none is.")
        .def_readonly("run_disconnected", &StochasticFragilityResult::run_disconnected,
                      "Per run: the share of probes cut off.")
        .def_readonly("edge_failure_frequency", &StochasticFragilityResult::edge_failure_frequency,
                      "Per CSR edge: failures / runs.")
        .def_readonly("runs", &StochasticFragilityResult::runs,
                      "Number of runs made; 0 when the call returned early (no probe found, or no run asked for).")
        .def_readonly("probe_pairs", &StochasticFragilityResult::probe_pairs,
                      "Number of probe pairs kept.")
        .graph_fingerprint_field(&StochasticFragilityResult::graph_fingerprint);

    // The hierarchy and the shortcut index must come from the same graph as the probabilities,
    // because the latter are matched to edges by CSR position alone. The progress argument can be
    // given by keyword only.
    m.def(
        "stochastic_fragility",
        [](const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
           const RealListIn& probabilities, const StochasticFragilityConfig& config, const ProgressIn& progress) {
            // Turns the Python sequence into a vector of doubles while the lock is held, so the
            // analysis reads memory that no Python thread can change. The two names passed along
            // say which argument of which function an error is about.
            const std::vector<double> edge_probabilities =
                checked_reals(probabilities.object, {"stochastic_fragility", "edge_probabilities"});
            // Calls that leave out config share one default object, made when the module was
            // loaded. It is read through a const reference and copied, so no call alters the
            // defaults of the next.
            const StochasticFragilityConfig copy = config;  // Python may change the object while the lock is released
            // The order of the wrappers matters: with_progress receives a Python argument and has
            // to start with the lock held, while without_gil inside it releases the lock for the
            // native call alone.
            return with_progress(progress, "stochastic_fragility", [&] {
                return without_gil(
                    [&] { return stochastic_fragility(graph, ch, shortcut_index, edge_probabilities, copy); });
            });
        },
        py::arg("graph"), py::arg("ch"), py::arg("shortcut_index"), py::arg("edge_probabilities"),
        py::arg("config") = StochasticFragilityConfig{}, py::kw_only(), py::arg("progress") = py::none(),
        "Distribution of fragility under independent per-edge failures (edge fails w.p. edge_probabilities[e]). "
        "Monte Carlo over realizations; measures distance inflation + disconnection across probe O-D pairs. Feed "
        "floodplain / hazard-derived probabilities in as the array."
        "\n\nParameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network.\n"
        "ch : CH\n"
        "    The contraction hierarchy of graph.\n"
        "shortcut_index : ShortcutIndex\n"
        "    The shortcut index built from ch.\n"
        "edge_probabilities : sequence of float\n"
        "    Failure probability per CSR edge; values outside [0, 1] are clamped, NaN never fails.\n"
        "config : StochasticFragilityConfig\n"
        "    Runs, seed and probes (default 100 runs, 50 random probes).\n\n"
        "Returns\n"
        "-------\n"
        "StochasticFragilityResult\n"
        "    Identical for any thread count.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If edge_probabilities does not have one entry per edge, ch or shortcut_index has another node count "
        "than graph, or the probes or runs could never be held in memory.");
}

// Both functions below share one config class. cascade_fragility uses its alpha, while
// cascade_vs_alpha puts the values of its list in that place and keeps the other settings.
void register_cascade_api(py::module_& m) {
    // An edge with initial load 10 and alpha 0.2 has capacity 1.2 * 10 = 12. If failures elsewhere
    // push its load to 13, it fails too, and at 11 it survives. Capacities stay tied to the
    // initial loads, and the seed is the same in every iteration, so changes in load come from the
    // failed edges and not from new sampling.
    config_class<CascadeFragilityConfig>(m, "CascadeFragilityConfig",
        "Settings of cascade_fragility and cascade_vs_alpha (Motter-Lai cascades on shortest-path loads).")
        .def(py::init<>())
        .def_readwrite("alpha", &CascadeFragilityConfig::alpha,
                       "Tolerance: each edge's capacity is (1 + alpha) x its initial load. Default 0.2.")
        .def_readwrite("trigger_edges", &CascadeFragilityConfig::trigger_edges,
                       "Edges failed at the start as (source, target): the lowest CSR edge of each pair; pairs "
                       "naming no edge are skipped. Empty (default): the single edge of largest initial load.")
        .def_readwrite("betweenness_config", &CascadeFragilityConfig::betweenness_config,
                       "The BetweennessConfig of every load computation (the same seed in every iteration).")
        .def_readwrite("max_iterations", &CascadeFragilityConfig::max_iterations,
                       "Largest number of iterations; 0 means the triggers alone fail. Default 50.");

    // For 200 edges, one trigger and nine later failures, cascade_size is 10, cascade_fraction 10
    // / 200 = 0.05 and trigger_size 1. The count of iterations leaves the triggers out: when
    // nothing fails after them it is 0, and cascade_size equals trigger_size. Fractions of edges
    // and of nodes are mixed here, as largest_component_fraction is measured in nodes.
    result_class<CascadeFragilityResult>(m, "CascadeFragilityResult",
        "Result of cascade_fragility: how far a cascade of overloads spreads. A graph without edges gives no failed "
        "edge and largest_component_fraction 1.0.")
        .def_readonly("cascade_size", &CascadeFragilityResult::cascade_size,
                      "Number of failed edges, triggers included.")
        .def_readonly("cascade_fraction", &CascadeFragilityResult::cascade_fraction,
                      "cascade_size / edge count.")
        .def_readonly("largest_component_fraction", &CascadeFragilityResult::largest_component_fraction,
                      "Nodes of the largest connected component of the surviving edges (undirected view) / node "
                      "count.")
        .def_readonly("iterations", &CascadeFragilityResult::iterations,
                      "Number of iterations that failed at least one edge.")
        .def_readonly("trigger_size", &CascadeFragilityResult::trigger_size,
                      "Number of distinct trigger edges found.")
        .def_readonly("failed_edges", &CascadeFragilityResult::failed_edges,
                      "One (source, target) per failed CSR edge, in CSR order.")
        .graph_fingerprint_field(&CascadeFragilityResult::graph_fingerprint);

    // Holds its own alpha and graph fingerprint, so a point still tells what it belongs to after
    // it has been taken out of the list.
    result_class<CascadeAlphaPoint>(m, "CascadeAlphaPoint",
        "One point of cascade_vs_alpha: the cascade under one tolerance.")
        .def_readonly("alpha", &CascadeAlphaPoint::alpha,
                      "The tolerance alpha of this point.")
        .def_readonly("cascade_fraction", &CascadeAlphaPoint::cascade_fraction,
                      "Failed edges / edge count under this alpha.")
        .def_readonly("iterations", &CascadeAlphaPoint::iterations,
                      "Number of iterations that failed at least one edge under this alpha.")
        .graph_fingerprint_field(&CascadeAlphaPoint::graph_fingerprint);

    // Loads are computed again after failures, and edges above their capacity fail, until an
    // iteration adds no failure or max_iterations is reached. No hierarchy is passed in; the graph
    // and the config are the whole input.
    m.def(
        "cascade_fragility",
        [](const ArrayGraph& graph, const CascadeFragilityConfig& config) {
            // The copy takes in the nested betweenness_config and the trigger list, which Python
            // can also reach and change through config.
            const CascadeFragilityConfig copy = config;  // Python may change the object while the lock is released
            // The errors listed below leave this call as C++ exceptions, so without_gil has to
            // take the lock back when one passes through; pybind11 needs it to raise the Python
            // error.
            return without_gil([&] { return cascade_fragility(graph, copy); });
        },
        py::arg("graph"), py::arg("config") = CascadeFragilityConfig{},
        "Motter-Lai cascading edge failure (experimental, topological). Load = betweenness, capacity = "
        "(1+alpha)*initial_load; iterate to a fixed point. Reports cascade fraction and largest_component_fraction. "
        "NOT a physical/flow model (see DD-6)."
        "\n\nParameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network.\n"
        "config : CascadeFragilityConfig\n"
        "    Tolerance, triggers, load settings and iteration limit.\n\n"
        "Returns\n"
        "-------\n"
        "CascadeFragilityResult\n"
        "    The same on every run and thread count.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If a trigger edge names a node outside the graph or betweenness_config.edge_capacity has the wrong "
        "length.\n"
        "RuntimeError\n"
        "    If a load computation gives a non-finite edge score.");

    // The list [0.1, 0.2, 0.5] gives three points in that order, with capacities of 1.1, 1.2 and
    // 1.5 times the same initial loads. Computing those loads once is possible because they do not
    // depend on alpha.
    m.def(
        "cascade_vs_alpha",
        [](const ArrayGraph& graph, const CascadeFragilityConfig& config, const RealListIn& alpha_values) {
            // Read into a vector while the lock is held, as the Python sequence must not be
            // touched after it is released.
            const std::vector<double> alphas = checked_reals(alpha_values.object, {"cascade_vs_alpha", "alphas"});
            // Not const, unlike the copies above, because it is moved into the native function,
            // where alpha is replaced. The caller's own config keeps its alpha.
            CascadeFragilityConfig copy = config;
            // After the move, copy must not be read again. alphas is passed as it is and lives
            // until the call returns.
            return without_gil([&] { return cascade_vs_alpha(graph, std::move(copy), alphas); });
        },
        py::arg("graph"), py::arg("config"), py::arg("alphas"),
        "Sweep alpha: cascade fraction + iteration count per tolerance value."
        "\n\nParameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network.\n"
        "config : CascadeFragilityConfig\n"
        "    Triggers, load settings and iteration limit; its alpha is replaced by each value.\n"
        "alphas : sequence of float\n"
        "    The tolerances to try.\n\n"
        "Returns\n"
        "-------\n"
        "list of CascadeAlphaPoint\n"
        "    One point per value of alphas, in order; the initial loads are computed once.\n\n"
        "Raises\n"
        "------\n"
        "ValueError, RuntimeError\n"
        "    As for cascade_fragility.");
}

}  // namespace nubrix::python
