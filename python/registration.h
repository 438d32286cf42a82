// Registration functions of the module's API families, one per place in the
// registration order. Each registers its classes, enums and functions completely
// before returning; define_module calls them in order.
#pragma once

#include "python/binding.h"
#include "python/records.h"

namespace nubrix::python {

void define_module(py::module_& m);

// register_graph.cpp
void register_graph(py::module_& m);
// register_hierarchy.cpp
void register_route_result(py::module_& m);
void register_hierarchy(py::module_& m);
void register_shortcut_index(py::module_& m);
void register_ch_build_config(py::module_& m);
void register_blocked_query(py::module_& m);
// register_shortest_paths.cpp
void register_validation_report(py::module_& m);
void register_validate(py::module_& m);
void register_generators(py::module_& m);
void register_dijkstra(py::module_& m);
void register_landmarks(py::module_& m);
// register_geometry.cpp
void register_geometry(py::module_& m);
void register_geometry_builders(py::module_& m);
void register_graph_queries(py::module_& m);
// register_bridges.cpp
void register_bridges(py::module_& m);
void register_edge_categories(py::module_& m);
void register_bridge_classification(py::module_& m);
// register_threads.cpp
void register_threads(py::module_& m);

// register_route_fragility.cpp
void register_fragility_types(py::module_& m);
void register_route_fragility_api(py::module_& m);
void register_filtered_fragility_api(py::module_& m);
// register_network_measures.cpp
void register_spectral_api(py::module_& m);
void register_centrality_api(py::module_& m);
void register_disruption_api(py::module_& m);
void register_capacity_importance_api(py::module_& m);
void register_kirchhoff_api(py::module_& m);
// register_county.cpp
void register_county_api(py::module_& m);
void register_uncertainty_api(py::module_& m);
// register_sampling.cpp
void register_sampling_api(py::module_& m);
void register_edge_sampler_api(py::module_& m);
// register_location.cpp
void register_location_api(py::module_& m);
void register_tiled_fragility_api(py::module_& m);
// register_elevation.cpp
void register_elevation_api(py::module_& m);
void register_closure_api(py::module_& m);
// register_simplify.cpp
void register_snap_api(py::module_& m);
void register_simplify_api(py::module_& m);
// register_scenarios.cpp
void register_scenario_api(py::module_& m);
void register_stochastic_api(py::module_& m);
void register_cascade_api(py::module_& m);
// register_progressive.cpp
void register_progressive_api(py::module_& m);
// register_regions.cpp
void register_regions_api(py::module_& m);
void register_region_file_api(py::module_& m);
// register_osm.cpp
void register_confidence_api(py::module_& m);
void register_osm_api(py::module_& m);
void register_osm_network_api(py::module_& m);
void register_capacity_api(py::module_& m);
// register_export.cpp
void register_export_api(py::module_& m);
// register_reduced.cpp
void register_reduced_api(py::module_& m);
void register_interregion_api(py::module_& m);
// register_datasets.cpp
void register_datasets_api(py::module_& m);
// register_loaders.cpp
void register_loaders_api(py::module_& m);
// register_raster.cpp
void register_raster_api(py::module_& m);
// register_networkx.cpp
void register_networkx_api(py::module_& m);
// register_networkx_measures.cpp
void register_networkx_measures_api(py::module_& m);

}  // namespace nubrix::python
