// Location and tiled fragility.
//
// Both analyses copy their config while the interpreter lock is held and release
// the lock for the whole native run; the graph and the hierarchy are read in place
// (neither can be changed from Python). Nested records (center, strategy,
// location_config, the curve's levels, the tiles and their results) are read as
// views that keep their owner alive.
#include "python/binding.h"

#include <string>

#include "analysis/location/location_fragility.h"
#include "analysis/location/selection_strategy.h"
#include "analysis/location/tiled_fragility.h"
#include "python/registration.h"

namespace nubrix::python {

void register_location_api(py::module_& m) {
    py::enum_<SelectionStrategy>(m, "SelectionStrategy")
        .value("GREEDY_FRAGILITY", SelectionStrategy::GREEDY_FRAGILITY)
        .value("GREEDY_BETWEENNESS", SelectionStrategy::GREEDY_BETWEENNESS)
        .value("MONTE_CARLO", SelectionStrategy::MONTE_CARLO);

    config_class<LocationFragilityConfig>(m, "LocationFragilityConfig")
        .def(py::init<>())
        .def_readwrite("center", &LocationFragilityConfig::center)
        .def_readwrite("radius_meters", &LocationFragilityConfig::radius_meters)
        .def_readwrite("angular_bins", &LocationFragilityConfig::angular_bins)
        .def_readwrite("removal_fraction", &LocationFragilityConfig::removal_fraction)
        .def_readwrite("sample_count", &LocationFragilityConfig::sample_count)
        .def_readwrite("strategy", &LocationFragilityConfig::strategy)
        .def_readwrite("monte_carlo_runs", &LocationFragilityConfig::monte_carlo_runs)
        .def_readwrite("betweenness_samples", &LocationFragilityConfig::betweenness_samples)
        .def_readwrite("seed", &LocationFragilityConfig::seed);

    result_class<LocationKLevel>(m, "LocationKLevel")
        .def_readonly("k", &LocationKLevel::k)
        .def_readonly("mean_isolation_risk", &LocationKLevel::mean_isolation_risk)
        .def_readonly("std_isolation_risk", &LocationKLevel::std_isolation_risk)
        .def_readonly("p50", &LocationKLevel::p50)
        .def_readonly("p90", &LocationKLevel::p90)
        .def_readonly("mean_disconnected_frac", &LocationKLevel::mean_disconnected_frac)
        .def_readonly("mean_distance_inflation", &LocationKLevel::mean_distance_inflation)
        .def_readonly("run_values", &LocationKLevel::run_values);

    result_class<LocationFragilityResult>(m, "LocationFragilityResult")
        .def_readonly("isolation_risk", &LocationFragilityResult::isolation_risk)
        .def_readonly("curve", &LocationFragilityResult::curve)
        .def_readonly("auc_normalized", &LocationFragilityResult::auc_normalized)
        .def_readonly("baseline_isolation_risk", &LocationFragilityResult::baseline_isolation_risk)
        .def_readonly("directional_coverage", &LocationFragilityResult::directional_coverage)
        .def_readonly("directional_fragility", &LocationFragilityResult::directional_fragility)
        .def_readonly("directional_asymmetry", &LocationFragilityResult::directional_asymmetry)
        .def_readonly("removal_sequence", &LocationFragilityResult::removal_sequence)
        .def_readonly("strategy_used", &LocationFragilityResult::strategy_used)
        .def_readonly("reachable_nodes", &LocationFragilityResult::reachable_nodes)
        .def_readonly("sp_edges_total", &LocationFragilityResult::sp_edges_total)
        .def_readonly("sp_edges_removed", &LocationFragilityResult::sp_edges_removed)
        .def_readonly("subgraph_nodes", &LocationFragilityResult::subgraph_nodes)
        .def_readonly("subgraph_edges", &LocationFragilityResult::subgraph_edges)
        .def("__repr__", [](const LocationFragilityResult& r) {
            return "LocationFragilityResult(isolation_risk=" + repr_double(r.isolation_risk) +
                   ", reachable=" + std::to_string(r.reachable_nodes) + ", sp_edges=" +
                   std::to_string(r.sp_edges_total) + ")";
        });

    m.def(
        "location_fragility",
        [](const ArrayGraph& graph, const ContractionResult& ch, const LocationFragilityConfig& config) {
            const LocationFragilityConfig copy = config;  // Python may change the object while the lock is released
            check_coord("location_fragility", "config.center", copy.center);
            return without_gil([&] { return location_fragility(graph, ch, copy); });
        },
        py::arg("graph"), py::arg("ch"), py::arg("config"),
        "Compute isolation risk for a location using Dijkstra + incremental SSSP");
}

void register_tiled_fragility_api(py::module_& m) {
    config_class<TileConfig>(m, "TileConfig")
        .def(py::init<>())
        .def_readwrite("min_lat", &TileConfig::min_lat)
        .def_readwrite("max_lat", &TileConfig::max_lat)
        .def_readwrite("min_lon", &TileConfig::min_lon)
        .def_readwrite("max_lon", &TileConfig::max_lon)
        .def_readwrite("tile_size_meters", &TileConfig::tile_size_meters)
        .def_readwrite("location_config", &TileConfig::location_config);

    result_class<TileResult>(m, "TileResult")
        .def_readonly("center", &TileResult::center)
        .def_readonly("fragility", &TileResult::fragility);

    result_class<TiledFragilityResult>(m, "TiledFragilityResult")
        .def_readonly("tiles", &TiledFragilityResult::tiles)
        .def_readonly("rows", &TiledFragilityResult::rows)
        .def_readonly("cols", &TiledFragilityResult::cols)
        .def_readonly("mean_isolation_risk", &TiledFragilityResult::mean_isolation_risk)
        .def_readonly("max_isolation_risk", &TiledFragilityResult::max_isolation_risk)
        .def_readonly("min_isolation_risk", &TiledFragilityResult::min_isolation_risk)
        .def_readonly("max_risk_location", &TiledFragilityResult::max_risk_location);

    // The tiles run in parallel for a long time; other Python threads go on meanwhile.
    m.def(
        "tiled_fragility_analysis",
        [](const ArrayGraph& graph, const ContractionResult& ch, const TileConfig& config) {
            const TileConfig copy = config;
            return without_gil([&] { return tiled_fragility_analysis(graph, ch, copy); });
        },
        py::arg("graph"), py::arg("ch"), py::arg("config"),
        "Run location_fragility across a spatial grid for fragility field mapping");
}

}  // namespace nubrix::python
