// O-D sampling and the edge sampler.
#include "python/binding.h"

#include <memory>

#include "analysis/sampling/edge_sampler.h"
#include "analysis/sampling/stratified_sample.h"
#include "core/ch/contraction_hierarchy.h"
#include "python/bound_objects.h"
#include "python/registration.h"
#include "python/signature_texts.h"

namespace nubrix::python {

// The samplers run with the interpreter lock released, their config copied
// first: stratified_sample makes up to 500 + 20 x total_samples hierarchy queries
// and the dispersed edge strategy runs for seconds on large graphs.
void register_sampling_api(py::module_& m) {
    config_class<SamplingConfig>(m, "SamplingConfig")
        .def(py::init<>())
        .def_readwrite("total_samples", &SamplingConfig::total_samples)
        .def_readwrite("distance_strata", &SamplingConfig::distance_strata)
        .def_readwrite("long_distance_weight", &SamplingConfig::long_distance_weight)
        .def_readwrite("long_distance_threshold", &SamplingConfig::long_distance_threshold)
        .def_readwrite("seed", &SamplingConfig::seed);

    m.def(
        "stratified_sample",
        [](const ArrayGraph& graph, const ContractionResult& ch, SamplingConfig config) {  // a copy, made with the lock
            return without_gil([&] { return stratified_sample(graph, ch, std::move(config)); });
        },
        py::arg("graph"), py::arg("ch"), py::arg("config") = SamplingConfig{},
        "Generate stratified O-D pairs for network-level fragility analysis");
}

void register_edge_sampler_api(py::module_& m) {
    bound_enum<SamplingStrategy>(m, "SamplingStrategy")
        .value("UNIFORM_RANDOM", SamplingStrategy::UNIFORM_RANDOM)
        .value("STRATIFIED_BY_CLASS", SamplingStrategy::STRATIFIED_BY_CLASS)
        .value("IMPORTANCE_WEIGHTED", SamplingStrategy::IMPORTANCE_WEIGHTED)
        .value("SPATIALLY_STRATIFIED", SamplingStrategy::SPATIALLY_STRATIFIED)
        .value("CLUSTER_DISPERSED", SamplingStrategy::CLUSTER_DISPERSED);

    config_class<SamplerConfig>(m, "SamplerConfig")
        .def(py::init<>())
        .def_readwrite("strategy", &SamplerConfig::strategy)
        .def_readwrite("target_count", &SamplerConfig::target_count)
        .def_readwrite("weights", &SamplerConfig::weights)
        .def_readwrite("proportional", &SamplerConfig::proportional)
        .def_readwrite("grid_rows", &SamplerConfig::grid_rows)
        .def_readwrite("grid_cols", &SamplerConfig::grid_cols)
        .def_readwrite("min_spacing_m", &SamplerConfig::min_spacing_m)
        .def_readwrite("seed", &SamplerConfig::seed);

    // The native sampler shares ownership of the graph; the Python Graph object is
    // kept too, as what the sampler pickles to. The sampler keeps no state between
    // calls, so calls on one sampler may run at once and need no mutex of their own.
    using EdgeSamplerObject = Bound<EdgeSampler>;
    py::class_<EdgeSamplerObject>(m, "EdgeSampler")
        .def(py::init([](std::shared_ptr<ArrayGraph> graph) {
                 // None converts to an empty holder; refuse it as a non-matching
                 // argument (TypeError), like any other bound-object argument.
                 if (!graph) throw py::reference_cast_error();
                 py::tuple inputs = py::make_tuple(python_object_of(*graph));
                 return std::make_unique<EdgeSamplerObject>(std::move(inputs), std::move(graph));
             }),
             py::arg("graph"))
        .def("__reduce_ex__", &reduce_to_inputs<EdgeSampler>, py::arg("protocol"))
        .def(
            "sample",
            [](const EdgeSamplerObject& sampler, const SamplerConfig& config) {
                const SamplerConfig copy = config;  // Python may change the object while the lock is released
                return without_gil([&] { return sampler.native.sample(copy); });
            },
            py::arg("config"))
        .def(
            "sample_pairs",
            [](const EdgeSamplerObject& sampler, const SamplerConfig& config) {
                const SamplerConfig copy = config;
                return without_gil([&] { return sampler.native.sample_pairs(copy); });
            },
            py::arg("config"));
}

}  // namespace nubrix::python
