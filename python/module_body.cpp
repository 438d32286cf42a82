// The module body: the docstring, then every API family in one fixed order.
//
// The order matters: a class must be registered before any function whose default
// value is an instance of it, and a signature shows a class registered later under
// its native name. tests/test_module.py keeps the expected order of every name.
#include "python/registration.h"
#include "python/signature_texts.h"

namespace nubrix::python {

void define_module(py::module_& m) {
    m.doc() = "Nubrix: fast routing and network fragility analysis on weighted graphs.";

    register_route_result(m);
    register_validation_report(m);
    register_graph(m);
    register_hierarchy(m);
    register_validate(m);
    register_generators(m);
    register_dijkstra(m);
    register_fragility_types(m);
    register_shortcut_index(m);
    register_route_fragility_api(m);
    register_geometry(m);
    register_spectral_api(m);
    register_centrality_api(m);
    register_disruption_api(m);
    register_geometry_builders(m);
    register_capacity_importance_api(m);
    register_kirchhoff_api(m);
    register_county_api(m);
    register_bridges(m);
    register_landmarks(m);
    register_filtered_fragility_api(m);
    register_sampling_api(m);
    register_ch_build_config(m);
    register_location_api(m);
    register_elevation_api(m);
    register_closure_api(m);
    register_snap_api(m);
    register_simplify_api(m);
    register_edge_categories(m);
    register_bridge_classification(m);
    register_scenario_api(m);
    register_stochastic_api(m);
    register_cascade_api(m);
    register_uncertainty_api(m);
    register_confidence_api(m);
    register_tiled_fragility_api(m);
    register_progressive_api(m);
    register_edge_sampler_api(m);
    register_regions_api(m);
    register_blocked_query(m);
    register_graph_queries(m);
    register_osm_api(m);
    register_osm_network_api(m);
    register_capacity_api(m);
    register_export_api(m);
    register_threads(m);
    register_region_file_api(m);
    register_reduced_api(m);
    register_interregion_api(m);
    register_datasets_api(m);
    register_loaders_api(m);
    register_raster_api(m);
    register_networkx_api(m);
    register_networkx_measures_api(m);

    install_error_translation();
    refuse_uninitialised_instances(m);
    install_pickle_fallbacks(m);
    install_interrupt_handling();
    keep_signature_texts(m);
}

}  // namespace nubrix::python
