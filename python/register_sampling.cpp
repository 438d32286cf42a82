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
    // The class has to be registered before stratified_sample below, because the default argument
    // SamplingConfig{} is converted to a Python object while that function is being defined, and
    // pybind11 cannot convert a type it does not know yet. Moving this block below the m.def call
    // would make the module fail on import.
    config_class<SamplingConfig>(m, "SamplingConfig",
        "Settings of stratified_sample: origin-destination pairs stratified by trip length.")
        .def(py::init<>())
        .def_readwrite("total_samples", &SamplingConfig::total_samples,
                       "Number of pairs wanted. Default 1000.")
        .def_readwrite("distance_strata", &SamplingConfig::distance_strata,
                       "Number of distance strata wanted (of equal frequency in a pilot of at most 500 random "
                       "pairs). Default 10.")
        .def_readwrite("long_distance_weight", &SamplingConfig::long_distance_weight,
                       "Quota weight of a long-distance stratum; the others weigh 1. Default 3.0; must be finite "
                       "and >= 0.")
        .def_readwrite("long_distance_threshold", &SamplingConfig::long_distance_threshold,
                       "Strata whose midpoint distance lies above this are long-distance; 0.0 (default) stands for "
                       "the 70th percentile of the pilot distances (with at least ten of them); a negative value "
                       "makes every stratum weigh 1.")
        .def_readwrite("seed", &SamplingConfig::seed,
                       "Seed of every draw. Default 42.");

    // The default config is converted once, at definition, so calls that omit config all start
    // from the same Python object. Taking config by value gives each call its own copy to consume.
    // A reference parameter combined with the std::move below would let one call empty the default
    // for the next. The graph and ch parameters stay references, since the caller's arguments keep
    // both objects alive during the call.
    m.def(
        "stratified_sample",
        [](const ArrayGraph& graph, const ContractionResult& ch, SamplingConfig config) {  // a copy, made with the lock
            // The config can be moved because it is this call's own copy and is not read again.
            // The lambda must touch no Python object while the lock is released; the native pairs
            // become a Python list only after it has returned and the lock is held again.
            return without_gil([&] { return stratified_sample(graph, ch, std::move(config)); });
        },
        py::arg("graph"), py::arg("ch"), py::arg("config") = SamplingConfig{},
        "Generate stratified O-D pairs for network-level fragility analysis"
        "\n\nUniform node pairs on a road network are mostly medium trips; this sampler gives the short and long ones "
        "their share. Distances are hierarchy distances.\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network.\n"
        "ch : CH\n"
        "    Its contraction hierarchy.\n"
        "config : SamplingConfig\n"
        "    Number of pairs, strata, long-distance weighting and seed.\n\n"
        "Returns\n"
        "-------\n"
        "list of (int, int)\n"
        "    Pairs of distinct nodes with finite distance, shortest stratum first; may hold fewer than "
        "total_samples.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If ch has another node count than graph, long_distance_weight is negative, NaN or infinite, or the "
        "pairs could never be held in memory.");
}

// The order is enum, config, sampler: pybind11 writes each signature text when a member is
// defined, and a type not registered by then appears there under its C++ name instead of its
// Python one.
void register_edge_sampler_api(py::module_& m) {
    // Python code can name only the strategies listed here, so a new enumerator needs its own
    // value line as well as any parameters it reads in SamplerConfig.
    bound_enum<SamplingStrategy>(m, "SamplingStrategy",
        "How an EdgeSampler picks its edges.")
        .value("UNIFORM_RANDOM", SamplingStrategy::UNIFORM_RANDOM,
               "A random subset.")
        .value("STRATIFIED_BY_CLASS", SamplingStrategy::STRATIFIED_BY_CLASS,
               "Quotas per edge category.")
        .value("IMPORTANCE_WEIGHTED", SamplingStrategy::IMPORTANCE_WEIGHTED,
               "Draws in proportion to per-edge weights.")
        .value("SPATIALLY_STRATIFIED", SamplingStrategy::SPATIALLY_STRATIFIED,
               "Quotas per cell of a latitude-longitude grid over the edge midpoints.")
        .value("CLUSTER_DISPERSED", SamplingStrategy::CLUSTER_DISPERSED,
               "Farthest-point selection on the edge midpoints.");

    // Assigning a field only stores it; limits that span several fields are checked when sampling
    // runs. For example, grid_rows = 65536 with grid_cols = 65536 makes exactly 2^32 cells and
    // raises ValueError from a SPATIALLY_STRATIFIED sample call, while 65536 x 65535 = 4294901760
    // stays below the limit.
    config_class<SamplerConfig>(m, "SamplerConfig",
        "Settings of EdgeSampler.sample: the strategy, how many edges and its parameters. A strategy without what "
        "it needs returns what UNIFORM_RANDOM returns with the same seed.")
        .def(py::init<>())
        .def_readwrite("strategy", &SamplerConfig::strategy,
                       "The SamplingStrategy. Default SamplingStrategy.UNIFORM_RANDOM.")
        .def_readwrite("target_count", &SamplerConfig::target_count,
                       "Number of edges wanted. Default 100.")
        .def_readwrite("weights", &SamplerConfig::weights,
                       "IMPORTANCE_WEIGHTED: the weight of each CSR edge, empty (every edge weighs the same, the "
                       "default) or one per edge; negative and NaN weights weigh 0.")
        .def_readwrite("proportional", &SamplerConfig::proportional,
                       "STRATIFIED_BY_CLASS: quotas in proportion to class sizes (True, default) or equal quotas.")
        .def_readwrite("grid_rows", &SamplerConfig::grid_rows,
                       "SPATIALLY_STRATIFIED: number of latitude bands. Default 10; grid_rows x grid_cols must be "
                       "below 2^32.")
        .def_readwrite("grid_cols", &SamplerConfig::grid_cols,
                       "SPATIALLY_STRATIFIED: number of longitude bands. Default 10.")
        .def_readwrite("min_spacing_m", &SamplerConfig::min_spacing_m,
                       "CLUSTER_DISPERSED: selection stops once the farthest remaining midpoint is closer than this "
                       "to a chosen one, in meters. Default 500.0.")
        .def_readwrite("seed", &SamplerConfig::seed,
                       "Seed of every draw; equal configs give equal lists for any thread count. Default 42.");

    // The native sampler shares ownership of the graph; the Python Graph object is
    // kept too, as what the sampler pickles to. The sampler keeps no state between
    // calls, so calls on one sampler may run at once and need no mutex of their own.
    using EdgeSamplerObject = Bound<EdgeSampler>;
    // Python holds the Bound wrapper, not a bare EdgeSampler, so the methods below reach the
    // sampler through its native member while pickling and repr work on the wrapper itself.
    py::class_<EdgeSamplerObject>(m, "EdgeSampler",
        "Picks a subset of a graph's edges by CSR edge index. EdgeSampler(graph) keeps the graph alive; it keeps no "
        "state between calls.")
        .def(py::init([](std::shared_ptr<ArrayGraph> graph) {
                 // None converts to an empty holder; refuse it as a non-matching
                 // argument (TypeError), like any other bound-object argument.
                 if (!graph) throw py::reference_cast_error();
                 // This has to run after the null check, as it dereferences graph, and before the
                 // next statement, which gives the pointer away. The tuple's entries must match
                 // the constructor's arguments in number and order, since they are what a pickled
                 // sampler is rebuilt from.
                 py::tuple inputs = py::make_tuple(python_object_of(*graph));
                 // Both arguments are handed over, so graph must not be used after this point.
                 // pybind11 takes the returned unique_ptr as the holder of the new Python object.
                 return std::make_unique<EdgeSamplerObject>(std::move(inputs), std::move(graph));
             }),
             py::arg("graph"))
        .def("__reduce_ex__", &reduce_to_inputs<EdgeSampler>, py::arg("protocol"))
        .def("__repr__",
             [](const EdgeSamplerObject& sampler) {
                 // One label per entry of the inputs tuple, in the same order. A further
                 // constructor argument would have to be added here, in the tuple and in the
                 // py::arg list together.
                 static const char* const names[] = {"graph"};
                 return bound_repr("EdgeSampler", names, sampler);
             })
        .def(
            "sample",
            [](const EdgeSamplerObject& sampler, const SamplerConfig& config) {
                // The const reference does not prevent changes, because another thread can still
                // assign through the Python object. With the copy, a call started with
                // target_count = 100 keeps 100 even if the field is set to 5 midway.
                const SamplerConfig copy = config;  // Python may change the object while the lock is released
                // Only the local copy and the const native sampler are used in here, which is what
                // lets several threads run this on one sampler. The conversion to a Python list
                // waits until the lock is held again.
                return without_gil([&] { return sampler.native.sample(copy); });
            },
            py::arg("config"),
            "Pick edges under the config's strategy.\n\n"
            "Parameters\n"
            "----------\n"
            "config : SamplerConfig\n"
            "    Strategy, count and parameters.\n\n"
            "Returns\n"
            "-------\n"
            "list of int\n"
            "    CSR edge indices: n = min(target_count, edges) for UNIFORM_RANDOM, at least n for "
            "STRATIFIED_BY_CLASS, at most n for IMPORTANCE_WEIGHTED and SPATIALLY_STRATIFIED, 1 to n for "
            "CLUSTER_DISPERSED.\n\n"
            "Raises\n"
            "------\n"
            "ValueError\n"
            "    For a SPATIALLY_STRATIFIED grid of 2^32 cells or more, or weights that are neither empty nor one "
            "per edge.")
        .def(
            "sample_pairs",
            [](const EdgeSamplerObject& sampler, const SamplerConfig& config) {
                // Copied under the lock for the same reason as in sample. Each call takes its own
                // snapshot, so the pairs line up with an earlier sample result only if the config
                // was not changed between the two calls.
                const SamplerConfig copy = config;
                // A pair names the end nodes and not the edge: an edge from node 2 to node 5 gives
                // (2, 5), and a parallel edge between them would give the same pair. Callers that
                // must tell such edges apart need the indices from sample.
                return without_gil([&] { return sampler.native.sample_pairs(copy); });
            },
            py::arg("config"),
            "Pick edges as sample does, given as node pairs.\n\n"
            "Parameters\n"
            "----------\n"
            "config : SamplerConfig\n"
            "    Strategy, count and parameters.\n\n"
            "Returns\n"
            "-------\n"
            "list of (int, int)\n"
            "    The edges of sample(config), in the same order, as (tail, head) node ids.\n\n"
            "Raises\n"
            "------\n"
            "ValueError\n"
            "    As for sample.");
}

}  // namespace nubrix::python
