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
#include "python/registration.h"

namespace nubrix::python {

namespace {

using NodePairs = std::vector<std::pair<uint32_t, uint32_t>>;

std::string edge_fragility_repr(const EdgeFragility& e) {
    const std::string ratio = std::isinf(e.fragility_ratio) ? "inf" : repr_double(e.fragility_ratio);
    return "EdgeFragility(edge=(" + std::to_string(e.source) + "," + std::to_string(e.target) + "), ratio=" + ratio +
           ")";
}

std::string fragility_result_repr(const FragilityResult& r) {
    if (!(r.primary_distance < INF)) return "FragilityResult(no path)";
    return "FragilityResult(distance=" + repr_double(r.primary_distance) +
           ", path_len=" + std::to_string(r.primary_path.size()) +
           ", edges=" + std::to_string(r.edge_fragilities.size()) + ")";
}

FragilityValidationConfig validation_config(uint32_t sample_count, double tolerance) {
    FragilityValidationConfig config;
    config.sample_count = sample_count;
    config.seed = 42;
    config.tolerance = tolerance;
    return config;
}

}  // namespace

void register_fragility_types(py::module_& m) {
    result_class<EdgeFragility>(m, "EdgeFragility")
        .def_readonly("source", &EdgeFragility::source)
        .def_readonly("target", &EdgeFragility::target)
        .def_readonly("replacement_distance", &EdgeFragility::replacement_distance)
        .def_readonly("fragility_ratio", &EdgeFragility::fragility_ratio)
        .def("__repr__", &edge_fragility_repr);

    // Fields are read-only, so the items of edge_fragilities and the entry that
    // bottleneck() returns can safely be views that keep the result alive.
    result_class<FragilityResult>(m, "FragilityResult")
        .def_readonly("primary_distance", &FragilityResult::primary_distance)
        .def_readonly("primary_path", &FragilityResult::primary_path)
        .def_readonly("edge_fragilities", &FragilityResult::edge_fragilities)
        .def("valid", &FragilityResult::valid)
        .def("bottleneck_index", &FragilityResult::bottleneck_index)
        .def("bottleneck", &FragilityResult::bottleneck, py::return_value_policy::reference_internal)
        .def("__repr__", &fragility_result_repr);

    result_class<AlternateRouteResult>(m, "AlternateRouteResult")
        .def_readonly("distance", &AlternateRouteResult::distance)
        .def_readonly("path", &AlternateRouteResult::path)
        .def_readonly("sharing", &AlternateRouteResult::sharing)
        .def_readonly("stretch", &AlternateRouteResult::stretch)
        .def("__repr__", [](const AlternateRouteResult& r) {
            return "AlternateRouteResult(distance=" + repr_double(r.distance) + ", stretch=" + repr_double(r.stretch) +
                   ", sharing=" + repr_double(r.sharing) + ")";
        });
}

void register_route_fragility_api(py::module_& m) {
    config_class<ViaPathConfig>(m, "ViaPathConfig")
        .def(py::init<>())
        .def_readwrite("max_stretch", &ViaPathConfig::max_stretch)
        .def_readwrite("max_sharing", &ViaPathConfig::max_sharing)
        .def_readwrite("max_alternatives", &ViaPathConfig::max_alternatives);

    config_class<BernsteinConfig>(m, "BernsteinConfig")
        .def(py::init<>())
        .def_readwrite("epsilon", &BernsteinConfig::epsilon);

    result_class<FragilityValidationReport>(m, "FragilityValidationReport")
        .def_readonly("passed", &FragilityValidationReport::passed)
        .def_readonly("pairs_tested", &FragilityValidationReport::pairs_tested)
        .def_readonly("edges_tested", &FragilityValidationReport::edges_tested)
        .def_readonly("mismatches", &FragilityValidationReport::mismatches)
        .def_readonly("max_absolute_error", &FragilityValidationReport::max_absolute_error)
        .def("__repr__", [](const FragilityValidationReport& r) {
            return "FragilityValidationReport(passed=" + repr_bool(r.passed) +
                   ", pairs=" + std::to_string(r.pairs_tested) + ", edges=" + std::to_string(r.edges_tested) +
                   ", mismatches=" + std::to_string(r.mismatches) + ")";
        });

    m.def(
        "route_fragility",
        [](const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph, uint32_t source,
           uint32_t target) {
            return without_gil([&] { return route_fragility(ch, shortcut_index, graph, source, target); });
        },
        py::arg("ch"), py::arg("shortcut_index"), py::arg("graph"), py::arg("source"), py::arg("target"),
        "Compute edge fragility for every edge on the shortest s-t path");

    config_class<EdgeFragilityConfig>(m, "EdgeFragilityConfig")
        .def(py::init<>())
        .def_readwrite("compute_ratio", &EdgeFragilityConfig::compute_ratio)
        .def_readwrite("compute_stranded", &EdgeFragilityConfig::compute_stranded);

    result_class<EdgeFragilityResult>(m, "EdgeFragilityResult")
        .def_property_readonly("fragility_ratio",
                               [](const EdgeFragilityResult& r) { return vector_to_array(r.fragility_ratio); })
        .def_property_readonly("replacement_distance",
                               [](const EdgeFragilityResult& r) { return vector_to_array(r.replacement_distance); })
        .def_property_readonly("stranded_count",
                               [](const EdgeFragilityResult& r) { return vector_to_array(r.stranded_count); })
        .def_property_readonly("is_bridge", [](const EdgeFragilityResult& r) { return vector_to_array(r.is_bridge); })
        .state("fragility_ratio", &EdgeFragilityResult::fragility_ratio)
        .state("replacement_distance", &EdgeFragilityResult::replacement_distance)
        .state("stranded_count", &EdgeFragilityResult::stranded_count)
        .state("is_bridge", &EdgeFragilityResult::is_bridge);

    m.def(
        "edge_fragility",
        [](const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
           const EdgeFragilityConfig& config) {
            const EdgeFragilityConfig copy = config;  // Python may change the object while the lock is released
            return without_gil([&] { return edge_fragility(ch, shortcut_index, graph, copy); });
        },
        py::arg("ch"), py::arg("shortcut_index"), py::arg("graph"), py::arg("config") = EdgeFragilityConfig{},
        "Per-edge fragility over the whole graph: path-inflation ratio (INF for bridges) plus stranded cut size, one "
        "entry per edge in CSR order (aligned with Graph.to_coo()).");

    m.def(
        "batch_fragility",
        [](const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
           const PairListIn& pair_list) {
            const NodePairs pairs = checked_node_pairs(pair_list.object, {"batch_fragility", "pairs"});
            return without_gil([&] { return batch_fragility(ch, shortcut_index, graph, pairs); });
        },
        py::arg("ch"), py::arg("shortcut_index"), py::arg("graph"), py::arg("pairs"),
        "Batch fragility for multiple O-D pairs (parallelized with OpenMP)");

    // The searches below run with the interpreter lock released: the graph, the
    // hierarchy and the index are read in place (Python cannot change them), a
    // config is copied first.
    m.def(
        "find_alternative_routes",
        [](const ContractionResult& ch, uint32_t source, uint32_t target, const ViaPathConfig& config) {
            const ViaPathConfig copy = config;
            return without_gil([&] { return find_alternative_routes(ch, source, target, copy); });
        },
        py::arg("ch"), py::arg("source"), py::arg("target"), py::arg("config") = ViaPathConfig{},
        "Find alternative routes by the via-path method on a contraction hierarchy");

    m.def(
        "hershberger_suri",
        [](const ArrayGraph& graph, uint32_t source, uint32_t target) {
            return without_gil([&] { return hershberger_suri(graph, source, target); });
        },
        py::arg("graph"), py::arg("source"), py::arg("target"),
        "Exact replacement paths via Hershberger-Suri SPT sensitivity analysis");

    m.def(
        "bernstein_approx",
        [](const ArrayGraph& graph, uint32_t source, uint32_t target, const BernsteinConfig& config) {
            const BernsteinConfig copy = config;
            return without_gil([&] { return bernstein_approx(graph, source, target, copy); });
        },
        py::arg("graph"), py::arg("source"), py::arg("target"), py::arg("config") = BernsteinConfig{},
        "(1+epsilon)-approximate replacement paths via Bernstein's method");

    m.def(
        "validate_fragility",
        [](const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
           uint32_t sample_count, double tolerance) {
            const FragilityValidationConfig config = validation_config(sample_count, tolerance);
            return without_gil([&] { return validate_fragility(ch, shortcut_index, graph, config); });
        },
        py::arg("ch"), py::arg("shortcut_index"), py::arg("graph"), py::arg("sample_count") = 100,
        py::arg("tolerance") = 1e-6, "Validate route_fragility against naive leave-one-out Dijkstra");

    m.def(
        "validate_shortcut_interaction",
        [](const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
           uint32_t sample_count, double tolerance) {
            const FragilityValidationConfig config = validation_config(sample_count, tolerance);
            return without_gil([&] { return validate_shortcut_interaction(ch, shortcut_index, graph, config); });
        },
        py::arg("ch"), py::arg("shortcut_index"), py::arg("graph"), py::arg("sample_count") = 100,
        py::arg("tolerance") = 1e-6, "Validate blocked CH query against reference Dijkstra on uncontracted graph");
}

void register_filtered_fragility_api(py::module_& m) {
    config_class<FilterConfig>(m, "FilterConfig")
        .def(py::init<>())
        .def_readwrite("ch_level_percentile", &FilterConfig::ch_level_percentile)
        .def_readwrite("skip_ratio_threshold", &FilterConfig::skip_ratio_threshold)
        .def_readwrite("use_ch_level_filter", &FilterConfig::use_ch_level_filter)
        .def_readwrite("use_alt_filter", &FilterConfig::use_alt_filter);

    // Pickled as the FragilityResult fields, then its own.
    result_class<FilteredFragilityResult, FragilityResult>(m, "FilteredFragilityResult")
        .def_readonly("edges_screened", &FilteredFragilityResult::edges_screened)
        .def_readonly("edges_computed", &FilteredFragilityResult::edges_computed);

    m.def(
        "filtered_route_fragility",
        [](const ContractionResult& ch, const ShortcutIndex& shortcut_index, const ArrayGraph& graph,
           const LandmarkData& landmarks, uint32_t source, uint32_t target, const FilterConfig& config) {
            const FilterConfig copy = config;  // Python may change the object while the lock is released
            return without_gil(
                [&] { return filtered_route_fragility(ch, shortcut_index, graph, landmarks, source, target, copy); });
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
        "equal route_fragility's.");
}

}  // namespace nubrix::python
