// Hazard scenarios, stochastic and cascade fragility.
//
// Class-typed attributes (baseline, hazard_footprint, scenario,
// betweenness_config) are views into their parent record that keep the parent
// alive; assigning to one copies the whole value in. Configs are copied while
// the interpreter lock is held, then the lock is released for the long calls.
#include "python/binding.h"

#include <utility>
#include <vector>

#include "analysis/scenarios/cascades.h"
#include "analysis/scenarios/hazard_scenarios.h"
#include "analysis/scenarios/stochastic_fragility.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/ch/shortcut_index.h"
#include "core/graph.h"
#include "python/registration.h"

namespace nubrix::python {

void register_scenario_api(py::module_& m) {
    config_class<ScenarioConfig>(m, "ScenarioConfig")
        .def(py::init<>())
        .def_readwrite("baseline", &ScenarioConfig::baseline)
        .def_readwrite("blocked_edges", &ScenarioConfig::blocked_edges)
        .def_readwrite("hazard_footprint", &ScenarioConfig::hazard_footprint);

    result_class<ScenarioResult>(m, "ScenarioResult")
        .def_readonly("baseline", &ScenarioResult::baseline)
        .def_readonly("scenario", &ScenarioResult::scenario)
        .def_readonly("delta_composite", &ScenarioResult::delta_composite)
        .def_readonly("relative_change", &ScenarioResult::relative_change)
        .def_readonly("edges_blocked", &ScenarioResult::edges_blocked)
        .def_readonly("bridges_blocked", &ScenarioResult::bridges_blocked);

    m.def(
        "scenario_fragility",
        [](const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
           const ScenarioConfig& config) {
            const ScenarioConfig copy = config;  // Python may change the object while the lock is released
            check_ring("scenario_fragility", "config.baseline.boundary", copy.baseline.boundary.vertices);
            check_ring("scenario_fragility", "config.hazard_footprint", copy.hazard_footprint.vertices);
            return without_gil([&] { return scenario_fragility(graph, ch, shortcut_index, copy); });
        },
        py::arg("graph"), py::arg("ch"), py::arg("shortcut_index"), py::arg("config"),
        "Compare baseline vs scenario fragility with blocked edges");

    // Registered once: both descriptions of this function take the same graph and
    // polygon and call the same native function, so a second overload could
    // never be chosen.
    m.def(
        "edges_in_polygon",
        [](const ArrayGraph& graph, const Polygon& polygon) {
            const Polygon copy = polygon;  // Python may change the polygon while the lock is released
            check_ring("edges_in_polygon", "polygon", copy.vertices);
            return without_gil([&] { return edges_in_polygon(graph, copy); });
        },
        py::arg("graph"), py::arg("polygon"), "Find graph edges within a polygon (for hazard footprint conversion)");

    m.def(
        "hazard_edge_probabilities",
        [](const ArrayGraph& graph, const std::vector<HazardZone>& zones, double baseline) {
            for (std::size_t i = 0; i < zones.size(); ++i)
                check_ring("hazard_edge_probabilities", "zones[" + std::to_string(i) + "][0]", zones[i].first.vertices);
            return vector_to_array(hazard_edge_probabilities(graph, zones, baseline));
        },
        py::arg("graph"), py::arg("zones"), py::arg("baseline") = 0.0,
        "Per-edge failure probability (CSR order) from (polygon, prob) zones; both endpoints inside, max wins, "
        "bbox-prefiltered.");
}

void register_stochastic_api(py::module_& m) {
    py::enum_<StochasticTarget>(m, "StochasticTarget")
        .value("OD_DISTANCE_INFLATION", StochasticTarget::OD_DISTANCE_INFLATION)
        .value("LOCATION_ISOLATION", StochasticTarget::LOCATION_ISOLATION)
        .value("INTER_REGION", StochasticTarget::INTER_REGION);

    config_class<StochasticFragilityConfig>(m, "StochasticFragilityConfig")
        .def(py::init<>())
        .def_readwrite("monte_carlo_runs", &StochasticFragilityConfig::monte_carlo_runs)
        .def_readwrite("seed", &StochasticFragilityConfig::seed)
        .def_readwrite("target", &StochasticFragilityConfig::target)
        .def_readwrite("od_sample_count", &StochasticFragilityConfig::od_sample_count)
        .def_readwrite("center", &StochasticFragilityConfig::center)
        .def_readwrite("od_pairs", &StochasticFragilityConfig::od_pairs)
        .def_readwrite("exceedance_thresholds", &StochasticFragilityConfig::exceedance_thresholds);

    result_class<StochasticFragilityResult>(m, "StochasticFragilityResult")
        .def_readonly("mean", &StochasticFragilityResult::mean)
        .def_readonly("std_dev", &StochasticFragilityResult::std_dev)
        .def_readonly("p50", &StochasticFragilityResult::p50)
        .def_readonly("p90", &StochasticFragilityResult::p90)
        .def_readonly("p99", &StochasticFragilityResult::p99)
        .def_readonly("mean_disconnected_fraction", &StochasticFragilityResult::mean_disconnected_fraction)
        .def_readonly("exceedance", &StochasticFragilityResult::exceedance)
        .def_readonly("run_values", &StochasticFragilityResult::run_values)
        .def_readonly("run_disconnected", &StochasticFragilityResult::run_disconnected)
        .def_readonly("edge_failure_frequency", &StochasticFragilityResult::edge_failure_frequency)
        .def_readonly("runs", &StochasticFragilityResult::runs)
        .def_readonly("probe_pairs", &StochasticFragilityResult::probe_pairs);

    m.def(
        "stochastic_fragility",
        [](const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
           const RealListIn& probabilities, const StochasticFragilityConfig& config) {
            const std::vector<double> edge_probabilities =
                checked_reals(probabilities.object, {"stochastic_fragility", "edge_probabilities"});
            const StochasticFragilityConfig copy = config;  // Python may change the object while the lock is released
            return without_gil(
                [&] { return stochastic_fragility(graph, ch, shortcut_index, edge_probabilities, copy); });
        },
        py::arg("graph"), py::arg("ch"), py::arg("shortcut_index"), py::arg("edge_probabilities"),
        py::arg("config") = StochasticFragilityConfig{},
        "Distribution of fragility under independent per-edge failures (edge fails w.p. edge_probabilities[e]). "
        "Monte Carlo over realizations; measures distance inflation + disconnection across probe O-D pairs. Feed "
        "floodplain / hazard-derived probabilities in as the array.");
}

void register_cascade_api(py::module_& m) {
    config_class<CascadeFragilityConfig>(m, "CascadeFragilityConfig")
        .def(py::init<>())
        .def_readwrite("alpha", &CascadeFragilityConfig::alpha)
        .def_readwrite("trigger_edges", &CascadeFragilityConfig::trigger_edges)
        .def_readwrite("betweenness_config", &CascadeFragilityConfig::betweenness_config)
        .def_readwrite("max_iterations", &CascadeFragilityConfig::max_iterations);

    result_class<CascadeFragilityResult>(m, "CascadeFragilityResult")
        .def_readonly("cascade_size", &CascadeFragilityResult::cascade_size)
        .def_readonly("cascade_fraction", &CascadeFragilityResult::cascade_fraction)
        .def_readonly("largest_component_fraction", &CascadeFragilityResult::largest_component_fraction)
        .def_readonly("iterations", &CascadeFragilityResult::iterations)
        .def_readonly("trigger_size", &CascadeFragilityResult::trigger_size)
        .def_readonly("failed_edges", &CascadeFragilityResult::failed_edges);

    result_class<CascadeAlphaPoint>(m, "CascadeAlphaPoint")
        .def_readonly("alpha", &CascadeAlphaPoint::alpha)
        .def_readonly("cascade_fraction", &CascadeAlphaPoint::cascade_fraction)
        .def_readonly("iterations", &CascadeAlphaPoint::iterations);

    m.def(
        "cascade_fragility",
        [](const ArrayGraph& graph, const CascadeFragilityConfig& config) {
            const CascadeFragilityConfig copy = config;  // Python may change the object while the lock is released
            return without_gil([&] { return cascade_fragility(graph, copy); });
        },
        py::arg("graph"), py::arg("config") = CascadeFragilityConfig{},
        "Motter-Lai cascading edge failure (experimental, topological). Load = betweenness, capacity = "
        "(1+alpha)*initial_load; iterate to a fixed point. Reports cascade fraction and largest_component_fraction. "
        "NOT a physical/flow model (see DD-6).");

    m.def(
        "cascade_vs_alpha",
        [](const ArrayGraph& graph, const CascadeFragilityConfig& config, const RealListIn& alpha_values) {
            const std::vector<double> alphas = checked_reals(alpha_values.object, {"cascade_vs_alpha", "alphas"});
            CascadeFragilityConfig copy = config;
            return without_gil([&] { return cascade_vs_alpha(graph, std::move(copy), alphas); });
        },
        py::arg("graph"), py::arg("config"), py::arg("alphas"),
        "Sweep alpha: cascade fraction + iteration count per tolerance value.");
}

}  // namespace nubrix::python
