// County fragility index, analysis context, ensembles and weight sensitivity.
//
// Class-typed attributes (boundary, weights, base_config, bridges, betweenness
// and the items of the result lists) are views into their parent record that
// keep the parent alive; assigning to one copies the value in. Every function
// copies its config while the interpreter lock is held and releases the lock for
// the native call.
#include "python/binding.h"

#include "analysis/county/analysis_context.h"
#include "analysis/county/county_index.h"
#include "analysis/county/uncertainty.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/ch/shortcut_index.h"
#include "python/bound_objects.h"
#include "python/registration.h"

namespace nubrix::python {

namespace {

// The area of a config, checked where a call receives it.
void check_area(const char* operation, const CountyFragilityConfig& config) {
    check_ring(operation, "config.boundary", config.boundary.vertices);
}
void check_area(const char* operation, const EnsembleConfig& config) {
    check_ring(operation, "config.base_config.boundary", config.base_config.boundary.vertices);
}
void check_area(const char* operation, const WeightSensitivityConfig& config) {
    check_ring(operation, "config.base_config.boundary", config.base_config.boundary.vertices);
}

// Binds native(graph, ch, shortcut_index, config): the config is copied while the
// lock is held (Python may change the object meanwhile), then the lock is released
// for the native call.
template <typename Config, typename Native>
void def_area_function(py::module_& m, const char* name, Native native, const char* doc) {
    m.def(
        name,
        [native, name](const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
                       const Config& config) {
            const Config copy = config;
            check_area(name, copy);
            return without_gil([&] { return native(graph, ch, shortcut_index, copy); });
        },
        py::arg("graph"), py::arg("ch"), py::arg("shortcut_index"), py::arg("config"), doc);
}

using AnalysisContextObject = Bound<AnalysisContext>;

// build_analysis_context with the lock released; the context keeps the objects it
// was built from and a copy of the config as it was.
std::unique_ptr<AnalysisContextObject> build_context_object(const ArrayGraph& graph, const ContractionResult& ch,
                                                            const ShortcutIndex& shortcut_index,
                                                            const AnalysisContextConfig& config) {
    AnalysisContextConfig copy = config;  // Python may change the object while the lock is released
    check_ring("build_analysis_context", "config.boundary", copy.boundary.vertices);
    AnalysisContext context = without_gil([&] { return build_analysis_context(graph, ch, shortcut_index, copy); });
    py::tuple inputs = py::make_tuple(python_object_of(graph), python_object_of(ch), python_object_of(shortcut_index),
                                      py::cast(std::move(copy)));
    return std::make_unique<AnalysisContextObject>(std::move(inputs), std::move(context));
}

std::unique_ptr<AnalysisContextObject> context_from_state(const py::object& state) {
    const auto is = [&](std::size_t i, py::handle type) {
        return py::isinstance(py::reinterpret_borrow<py::tuple>(state)[i], type);
    };
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 4 || !is(0, py::type::of<ArrayGraph>()) ||
        !is(1, py::type::of<ContractionResult>()) || !is(2, py::type::of<ShortcutIndex>()) ||
        !is(3, py::type::of<AnalysisContextConfig>()))
        bad_state("AnalysisContext", "expected a tuple (Graph, CH, ShortcutIndex, AnalysisContextConfig)");
    const auto inputs = py::reinterpret_borrow<py::tuple>(state);
    return build_context_object(inputs[0].cast<const ArrayGraph&>(), inputs[1].cast<const ContractionResult&>(),
                                inputs[2].cast<const ShortcutIndex&>(), inputs[3].cast<const AnalysisContextConfig&>());
}

}  // namespace

void register_county_api(py::module_& m) {
    config_class<CountyFragilityWeights>(m, "CountyFragilityWeights")
        .def(py::init<>())
        .def_readwrite("bridge_weight", &CountyFragilityWeights::bridge_weight)
        .def_readwrite("connectivity_weight", &CountyFragilityWeights::connectivity_weight)
        .def_readwrite("accessibility_weight", &CountyFragilityWeights::accessibility_weight)
        .def_readwrite("fragility_weight", &CountyFragilityWeights::fragility_weight);

    // blocked_edges and skip_spectral are for the native callers only: a config
    // made in Python always has them empty and off.
    config_class<CountyFragilityConfig>(m, "CountyFragilityConfig")
        .def(py::init<>())
        .def_readwrite("boundary", &CountyFragilityConfig::boundary)
        .def_readwrite("betweenness_samples", &CountyFragilityConfig::betweenness_samples)
        .def_readwrite("od_sample_count", &CountyFragilityConfig::od_sample_count)
        .def_readwrite("seed", &CountyFragilityConfig::seed)
        .def_readwrite("weights", &CountyFragilityConfig::weights);

    // The entry points and their pair fragilities are not bound, so they are not
    // pickled either.
    result_class<CountyFragilityResult>(m, "CountyFragilityResult")
        .def_readonly("composite_index", &CountyFragilityResult::composite_index)
        .def_readonly("bridges", &CountyFragilityResult::bridges)
        .def_readonly("betweenness", &CountyFragilityResult::betweenness)
        .def_readonly("algebraic_connectivity", &CountyFragilityResult::algebraic_connectivity)
        .def_readonly("kirchhoff_index_value", &CountyFragilityResult::kirchhoff_index_value)
        .def_readonly("sampled_fragilities", &CountyFragilityResult::sampled_fragilities)
        .def_readonly("fragility_p25", &CountyFragilityResult::fragility_p25)
        .def_readonly("fragility_p50", &CountyFragilityResult::fragility_p50)
        .def_readonly("fragility_p75", &CountyFragilityResult::fragility_p75)
        .def_readonly("fragility_p90", &CountyFragilityResult::fragility_p90)
        .def_readonly("fragility_p99", &CountyFragilityResult::fragility_p99)
        .def_readonly("subgraph_nodes", &CountyFragilityResult::subgraph_nodes)
        .def_readonly("subgraph_edges", &CountyFragilityResult::subgraph_edges)
        .def_readonly("entry_point_count", &CountyFragilityResult::entry_point_count);

    def_area_function<CountyFragilityConfig>(
        m, "county_fragility_index",
        [](const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
           const CountyFragilityConfig& config) { return county_fragility_index(graph, ch, shortcut_index, config); },
        "Compute county-level fragility index within polygon");

    config_class<AnalysisContextConfig>(m, "AnalysisContextConfig")
        .def(py::init<>())
        .def_readwrite("boundary", &AnalysisContextConfig::boundary)
        .def_readwrite("simplify", &AnalysisContextConfig::simplify);

    // A context pickles as what it was built from, (graph, ch, shortcut_index,
    // config), and is built again on load: its node ids mean something only with
    // that graph, which goes along (once, through pickle's memo, when it is pickled
    // with the context). It therefore keeps those objects alive, and a copy of the
    // config as it was. The class has no constructor, so the state goes through
    // __setstate__.
    py::class_<AnalysisContextObject>(m, "AnalysisContext")
        .def("valid", [](const AnalysisContextObject& context) { return context.native.valid(); })
        .def_property_readonly("simplified",
                               [](const AnalysisContextObject& context) { return context.native.simplified; })
        .def(
            "__reduce_ex__",
            [](py::handle self, py::handle /*protocol*/) {
                return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                      py::make_tuple(py::type::handle_of(self)),
                                      self.cast<const AnalysisContextObject&>().inputs);
            },
            py::arg("protocol"))
        .def(py::pickle([](const AnalysisContextObject& context) -> py::object { return context.inputs; },
                        &context_from_state));

    m.def("build_analysis_context", &build_context_object, py::arg("graph"), py::arg("ch"),
          py::arg("shortcut_index"), py::arg("config"),
          "Build cached analysis context for repeated fragility computations");

    // The context has no setters, so it cannot change while the lock is released.
    m.def(
        "county_fragility_with_context",
        [](const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
           const CountyFragilityConfig& config, const AnalysisContextObject& context) {
            const CountyFragilityConfig copy = config;
            check_area("county_fragility_with_context", copy);
            return without_gil(
                [&] { return county_fragility_index(graph, ch, shortcut_index, copy, &context.native); });
        },
        py::arg("graph"), py::arg("ch"), py::arg("shortcut_index"), py::arg("config"), py::arg("context"),
        "County fragility using pre-built analysis context");
}

void register_uncertainty_api(py::module_& m) {
    config_class<EnsembleConfig>(m, "EnsembleConfig")
        .def(py::init<>())
        .def_readwrite("base_config", &EnsembleConfig::base_config)
        .def_readwrite("num_runs", &EnsembleConfig::num_runs)
        .def_readwrite("base_seed", &EnsembleConfig::base_seed);

    result_class<UncertaintyResult>(m, "UncertaintyResult")
        .def_readonly("ensemble", &UncertaintyResult::ensemble)
        .def_readonly("mean_composite", &UncertaintyResult::mean_composite)
        .def_readonly("std_composite", &UncertaintyResult::std_composite)
        .def_readonly("min_composite", &UncertaintyResult::min_composite)
        .def_readonly("max_composite", &UncertaintyResult::max_composite)
        .def_readonly("composite_p25", &UncertaintyResult::composite_p25)
        .def_readonly("composite_p50", &UncertaintyResult::composite_p50)
        .def_readonly("composite_p75", &UncertaintyResult::composite_p75)
        .def_readonly("coefficient_of_variation", &UncertaintyResult::coefficient_of_variation);

    def_area_function<EnsembleConfig>(m, "ensemble_fragility", &ensemble_fragility,
                                      "Run county_fragility_index N times with different seeds for variance estimation");

    config_class<WeightSensitivityConfig>(m, "WeightSensitivityConfig")
        .def(py::init<>())
        .def_readwrite("base_config", &WeightSensitivityConfig::base_config)
        .def_readwrite("perturbation_range", &WeightSensitivityConfig::perturbation_range)
        .def_readwrite("grid_points", &WeightSensitivityConfig::grid_points);

    result_class<WeightSensitivityResult>(m, "WeightSensitivityResult")
        .def_readonly("sensitivity_bridge", &WeightSensitivityResult::sensitivity_bridge)
        .def_readonly("sensitivity_connectivity", &WeightSensitivityResult::sensitivity_connectivity)
        .def_readonly("sensitivity_accessibility", &WeightSensitivityResult::sensitivity_accessibility)
        .def_readonly("sensitivity_fragility", &WeightSensitivityResult::sensitivity_fragility)
        .def_readonly("composite_min", &WeightSensitivityResult::composite_min)
        .def_readonly("composite_max", &WeightSensitivityResult::composite_max)
        .def_readonly("weight_grid", &WeightSensitivityResult::weight_grid)
        .def_readonly("composite_values", &WeightSensitivityResult::composite_values);

    def_area_function<WeightSensitivityConfig>(
        m, "weight_sensitivity", &weight_sensitivity,
        "One-at-a-time weight perturbation analysis for composite index stability");
}

}  // namespace nubrix::python
