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
#include "python/far_from_network.h"
#include "python/registration.h"

namespace nubrix::python {

namespace {

// The area of a config, checked where a call receives it.
void check_area(const char* operation, const CountyFragilityConfig& config) {
    // The overloads of check_area let def_area_function stay generic: overload resolution picks
    // the one that knows where the polygon sits in the given config. A new config type bound
    // through that template needs its own overload here.
    check_ring(operation, "config.boundary", config.boundary.vertices);
}
// The polygon is one level deeper in this config, and the attribute path passed along says so, so
// that a message can point to the attribute the Python caller actually set.
void check_area(const char* operation, const EnsembleConfig& config) {
    check_ring(operation, "config.base_config.boundary", config.base_config.boundary.vertices);
}
// Same nesting as in EnsembleConfig, but the two types are unrelated, so the overload has to be
// written out again.
void check_area(const char* operation, const WeightSensitivityConfig& config) {
    check_ring(operation, "config.base_config.boundary", config.base_config.boundary.vertices);
}

// Binds native(graph, ch, shortcut_index, config): the config is copied while the
// lock is held (Python may change the object meanwhile), then the lock is released
// for the native call. `found_nothing(result)` says when the area may hold no
// node, and the call then warns when the boundary holds none (python/far_from_network.h).
template <typename Config, typename Native, typename FoundNothing>
void def_area_function(py::module_& m, const char* name, Native native, FoundNothing found_nothing,
                       const char* boundary_name, const Polygon& (*boundary)(const Config&), const char* doc) {
    // The wrapper captures name and boundary_name as bare pointers and uses them on later calls,
    // so they must be string literals or live as long as the module. Config has to be given
    // explicitly at the call, because it cannot be deduced from a lambda; once it is fixed, a
    // lambda without captures converts to the boundary function pointer.
    m.def(
        name,
        [native, found_nothing, name, boundary_name, boundary](const ArrayGraph& graph, const ContractionResult& ch,
                                                               const ShortcutIndex& shortcut_index,
                                                               const Config& config) {
            // This copy is what gets checked, computed with and used for the warning, so all three
            // steps see the same settings even if another thread edits the Python object during
            // the call.
            const Config copy = config;
            // The check comes before the lock is released, so an unusable boundary is dealt with
            // before the expensive native work starts.
            check_area(name, copy);
            // The graph, hierarchy and shortcut index are passed by reference and not copied; the
            // Python arguments keep them alive for the length of the call.
            auto result = without_gil([&] { return native(graph, ch, shortcut_index, copy); });
            // The lock is held again here, as a Python warning requires. found_nothing is a cheap
            // look at the result that avoids testing the boundary against the nodes after an
            // ordinary call. It may be true for an area that does have nodes, since the warning
            // depends on its own test. boundary(copy) refers into copy, which lives until the
            // return.
            if (found_nothing(result)) warn_if_no_node_inside(name, boundary_name, graph, boundary(copy));
            return result;
        },
        py::arg("graph"), py::arg("ch"), py::arg("shortcut_index"), py::arg("config"), doc);
}

using AnalysisContextObject = Bound<AnalysisContext>;

// build_analysis_context with the lock released; the context keeps the objects it
// was built from and a copy of the config as it was.
std::unique_ptr<AnalysisContextObject> build_context_object(const ArrayGraph& graph, const ContractionResult& ch,
                                                            const ShortcutIndex& shortcut_index,
                                                            const AnalysisContextConfig& config) {
    // The copy is later handed to the context as its record of the settings, so editing the
    // caller's config afterwards does not change what the context pickles.
    AnalysisContextConfig copy = config;  // Python may change the object while the lock is released
    // The state route through context_from_state also ends up here, so an unpickled config passes
    // the same check as one given by a caller.
    check_ring("build_analysis_context", "config.boundary", copy.boundary.vertices);
    // The native context is built from the same graph, hierarchy and index that the tuple below
    // holds on to. They must outlive it, which is why the tuple and the context travel together in
    // one object.
    AnalysisContext context = without_gil([&] { return build_analysis_context(graph, ch, shortcut_index, copy); });
    // An area without nodes is not an error: the caller may get a warning and still receives a
    // context, whose valid() returns False. This line reads copy.boundary, so it has to stay
    // before the move of copy below.
    if (!context.valid()) warn_if_no_node_inside("build_analysis_context", "config.boundary", graph, copy.boundary);
    // The order graph, ch, shortcut_index, config is a contract: context_from_state checks the
    // items by position, and the labels in __repr__ follow it. The first three items are the
    // Python objects of the arguments, not copies; the config is moved into a new Python object,
    // so copy must not be read after this statement.
    py::tuple inputs = py::make_tuple(python_object_of(graph), python_object_of(ch), python_object_of(shortcut_index),
                                      py::cast(std::move(copy)));
    // Returning a unique_ptr lets pybind11 take over ownership both as a function result and as
    // the product of __setstate__.
    return std::make_unique<AnalysisContextObject>(std::move(inputs), std::move(context));
}

// This is the loading half of the pickle support. The state can be any Python object, so it is
// checked completely before use, and then the context is computed afresh. Loading therefore costs
// as much as build_analysis_context and can give the same warning.
std::unique_ptr<AnalysisContextObject> context_from_state(const py::object& state) {
    // The helper borrows state as a tuple without checking that it is one and indexes it without
    // checking its length. It may therefore be called only after both facts are established.
    const auto is = [&](std::size_t i, py::handle type) {
        return py::isinstance(py::reinterpret_borrow<py::tuple>(state)[i], type);
    };
    // The order of the conditions matters, because || stops at the first one that holds. A list
    // fails PyTuple_Check and a tuple of three fails the size test, so in neither case does the
    // helper index into the state. The types are tested by position, so the right four objects in
    // another order are refused as well.
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 4 || !is(0, py::type::of<ArrayGraph>()) ||
        !is(1, py::type::of<ContractionResult>()) || !is(2, py::type::of<ShortcutIndex>()) ||
        !is(3, py::type::of<AnalysisContextConfig>()))
        bad_state("AnalysisContext", "expected a tuple (Graph, CH, ShortcutIndex, AnalysisContextConfig)");
    // Borrowing without a conversion is enough here, since the state is known to be a tuple of
    // four. The local reference keeps its items alive during the rebuild.
    const auto inputs = py::reinterpret_borrow<py::tuple>(state);
    // The casts give references into the objects held by inputs. build_context_object then makes
    // its own tuple with a fresh copy of the config, so the new context does not share a config
    // object with the unpickled state.
    return build_context_object(inputs[0].cast<const ArrayGraph&>(), inputs[1].cast<const ContractionResult&>(),
                                inputs[2].cast<const ShortcutIndex&>(), inputs[3].cast<const AnalysisContextConfig&>());
}

}  // namespace

// The classes are registered from the inside out: weights before the config that contains them,
// and config and result before the function that uses them. Two kinds of entry point follow.
// county_fragility_index prepares its area on each call, while build_analysis_context prepares it
// once for repeated calls of county_fragility_with_context.
void register_county_api(py::module_& m) {
    // The defaults add up to 1. Suppose an area has 3 bridge pairs and 61 edges (T_b = 3 / 30 =
    // 0.1), algebraic connectivity 1 (T_c = 0.5), entry accessibility 0.6 (T_a = 0.4) and mean
    // inflation 1 (T_f = 0.5). The index is then 0.125 + 0.03 + 0.1 + 0.1 = 0.355. Doubling all
    // four weights doubles the index, so indexes are comparable only under equal weights.
    config_class<CountyFragilityWeights>(m, "CountyFragilityWeights",
        "The four weights of the county composite index, used as they stand (not normalised).")
        .def(py::init<>())
        .def_readwrite("bridge_weight", &CountyFragilityWeights::bridge_weight,
                       "Weight w_b of the bridge term T_b = bridge pairs / max(1, floor(area edges / 2)). Default "
                       "0.3.")
        .def_readwrite("connectivity_weight", &CountyFragilityWeights::connectivity_weight,
                       "Weight w_c of the connectivity term T_c = 1 / (1 + algebraic connectivity). Default 0.25.")
        .def_readwrite("accessibility_weight", &CountyFragilityWeights::accessibility_weight,
                       "Weight w_a of the accessibility term T_a = 1 - entry accessibility. Default 0.25.")
        .def_readwrite("fragility_weight", &CountyFragilityWeights::fragility_weight,
                       "Weight w_f of the fragility term T_f = 1 - 1 / (1 + mean distance inflation of the sampled "
                       "trips). Default 0.2.");

    // blocked_edges and skip_spectral are for the native callers only: a config
    // made in Python always has them empty and off.
    config_class<CountyFragilityConfig>(m, "CountyFragilityConfig",
        "Settings of county_fragility_index: the area, the samples and the weights.\n\n"
        "The index is ((w_c T_c + w_b T_b) + w_a T_a) + w_f T_f over the part of the network inside the boundary.")
        .def(py::init<>())
        .def_readwrite("boundary", &CountyFragilityConfig::boundary,
                       "The area: the nodes whose coordinate lies inside this Polygon (degrees). Default an empty "
                       "polygon.")
        .def_readwrite("betweenness_samples", &CountyFragilityConfig::betweenness_samples,
                       "Number of sources of the area's edge betweenness; 0 (default), or at least the node count, "
                       "uses every node (the betweenness then no longer depends on seed).")
        .def_readwrite("od_sample_count", &CountyFragilityConfig::od_sample_count,
                       "Number of origin-destination draws for the fragility term; a draw whose two ends coincide "
                       "is dropped. Default 100.")
        .def_readwrite("seed", &CountyFragilityConfig::seed,
                       "Seed of the draws, of the betweenness sample and of the Kirchhoff probes. Default 42.")
        .def_readwrite("weights", &CountyFragilityConfig::weights,
                       "The CountyFragilityWeights of the composite.");

    // The entry points and their pair fragilities are not bound, so they are not
    // pickled either.
    result_class<CountyFragilityResult>(m, "CountyFragilityResult",
        "Result of county_fragility_index: the composite index of an area and the measures it is made of. All ids "
        "are those of the area graph unless stated.")
        .def_readonly("composite_index", &CountyFragilityResult::composite_index,
                      "The weighted composite index ((w_c T_c + w_b T_b) + w_a T_a) + w_f T_f; 0.0 for an area "
                      "without nodes.")
        .def_readonly("bridges", &CountyFragilityResult::bridges,
                      "The BridgeResult of the area graph, in its node ids.")
        .def_readonly("betweenness", &CountyFragilityResult::betweenness,
                      "The BetweennessResult of the area graph, in its CSR order and node ids.")
        .def_readonly("algebraic_connectivity", &CountyFragilityResult::algebraic_connectivity,
                      "Algebraic connectivity of the area graph (see algebraic_connectivity).")
        .def_readonly("kirchhoff_index_value", &CountyFragilityResult::kirchhoff_index_value,
                      "Kirchhoff index of the area graph (see kirchhoff_index).")
        .def_readonly("sampled_fragilities", &CountyFragilityResult::sampled_fragilities,
                      "One FragilityResult per kept draw, in draw order, in input-graph ids: primary_distance is "
                      "the intact distance, primary_path [origin, destination]; default (INF, no path, no entry) "
                      "when the destination is unreachable in the intact area.")
        .def_readonly("fragility_p25", &CountyFragilityResult::fragility_p25,
                      "25th percentile of the finite per-pair distance ratios; 0.0 without any.")
        .def_readonly("fragility_p50", &CountyFragilityResult::fragility_p50,
                      "Median of the finite per-pair distance ratios; 0.0 without any.")
        .def_readonly("fragility_p75", &CountyFragilityResult::fragility_p75,
                      "75th percentile of the finite per-pair distance ratios; 0.0 without any.")
        .def_readonly("fragility_p90", &CountyFragilityResult::fragility_p90,
                      "90th percentile of the finite per-pair distance ratios; 0.0 without any.")
        .def_readonly("fragility_p99", &CountyFragilityResult::fragility_p99,
                      "99th percentile of the finite per-pair distance ratios; 0.0 without any.")
        .def_readonly("subgraph_nodes", &CountyFragilityResult::subgraph_nodes,
                      "Number of nodes of the area graph.")
        .def_readonly("subgraph_edges", &CountyFragilityResult::subgraph_edges,
                      "Number of edges of the area graph.")
        .def_readonly("entry_point_count", &CountyFragilityResult::entry_point_count,
                      "Number of entry points: area nodes with an out-edge leaving the area.")
        .graph_fingerprint_field(&CountyFragilityResult::graph_fingerprint);

    // The native function is wrapped in a lambda because it can also be called with a fifth
    // argument, the context, as county_fragility_with_context does; the lambda fixes the form with
    // four. Here found_nothing is exact: no nodes in the subgraph means that the boundary selected
    // none.
    def_area_function<CountyFragilityConfig>(
        m, "county_fragility_index",
        [](const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
           const CountyFragilityConfig& config) { return county_fragility_index(graph, ch, shortcut_index, config); },
        [](const CountyFragilityResult& r) { return r.subgraph_nodes == 0; }, "config.boundary",
        [](const CountyFragilityConfig& c) -> const Polygon& { return c.boundary; },
        "Compute county-level fragility index within polygon"
        "\n\nParameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network, with node coordinates.\n"
        "ch : CH\n"
        "    The contraction hierarchy of graph.\n"
        "shortcut_index : ShortcutIndex\n"
        "    The shortcut index built from ch.\n"
        "config : CountyFragilityConfig\n"
        "    The area, the samples and the weights.\n\n"
        "Returns\n"
        "-------\n"
        "CountyFragilityResult\n"
        "    The zero result for an area without nodes. Independent of the thread count.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If ch or shortcut_index does not belong to graph, or the draws could never be held in memory.");

    // Asking for simplify does not guarantee a contracted graph. An area of exactly 100 nodes is
    // analysed as it is, even with simplify True. AnalysisContext.simplified tells which graph was
    // really used.
    config_class<AnalysisContextConfig>(m, "AnalysisContextConfig",
        "Settings of build_analysis_context.")
        .def(py::init<>())
        .def_readwrite("boundary", &AnalysisContextConfig::boundary,
                       "The area: the nodes whose coordinate lies inside this Polygon (degrees). Default an empty "
                       "polygon.")
        .def_readwrite("simplify", &AnalysisContextConfig::simplify,
                       "Contract degree-2 chains of areas of more than 100 nodes, so the analyses run on a smaller "
                       "working graph. Default True.");

    // A context pickles as what it was built from, (graph, ch, shortcut_index,
    // config), and is built again on load: its node ids mean something only with
    // that graph, which goes along (once, through pickle's memo, when it is pickled
    // with the context). It therefore keeps those objects alive, and a copy of the
    // config as it was. The class has no constructor, so the state goes through
    // __setstate__.
    py::class_<AnalysisContextObject>(m, "AnalysisContext",
        "The prepared state of one area for repeated county indexes, made by build_analysis_context.\n\n"
        "It holds the subgraph inside the boundary, the working graph (its degree-2 contraction when that pays), "
        "its bridges and the area's entry points. Meaningful only with the graph it was built from, which it keeps "
        "alive; read-only, so any number of threads may use it. Pickles as its inputs and is built again on load.")
        .def("valid", [](const AnalysisContextObject& context) { return context.native.valid(); },
             "Whether the context holds a working graph to analyse.\n\n"
             "Returns\n"
             "-------\n"
             "bool\n"
             "    True when the working graph exists and has a node; an invalid context is never read.")
        .def_property_readonly("simplified",
                               [](const AnalysisContextObject& context) { return context.native.simplified; },
                               "True when the working graph is the degree-2 contraction of the area graph.")
        .def("__repr__",
             [](const AnalysisContextObject& context) {
                 // The labels stand in the order of the inputs tuple made in build_context_object.
                 // A change to that tuple has to be made here and in context_from_state as well.
                 static const char* const names[] = {"graph", "ch", "shortcut_index", "config"};
                 // The whole wrapper is passed, not just its native part, because the inputs are
                 // stored in the wrapper.
                 return bound_repr("AnalysisContext", names, context);
             })
        .def(
            "__reduce_ex__",
            [](py::handle self, py::handle /*protocol*/) -> py::tuple {
                // Pickle reads this triple as: create an empty object with cls.__new__(cls), then
                // hand inputs to its __setstate__, which is context_from_state. The protocol is
                // ignored, so all protocols give the same form. Taking the type from self keeps a
                // Python subclass intact. copy.copy follows the same path, so copying a context
                // builds it again.
                return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                      py::make_tuple(py::type::handle_of(self)),
                                      self.cast<const AnalysisContextObject&>().inputs);
            },
            py::arg("protocol"))
        .def(py::pickle([](const AnalysisContextObject& context) -> py::object { return context.inputs; },
                        &context_from_state));

    // The function is bound directly instead of through def_area_function, because it has to
    // collect the Python objects of its arguments and judges emptiness by valid(). It does its own
    // copying, checking and releasing of the lock.
    m.def("build_analysis_context", &build_context_object, py::arg("graph"), py::arg("ch"),
          py::arg("shortcut_index"), py::arg("config"),
          "Build cached analysis context for repeated fragility computations"
          "\n\nParameters\n"
          "----------\n"
          "graph : Graph\n"
          "    The network, with node coordinates.\n"
          "ch : CH\n"
          "    The contraction hierarchy of graph.\n"
          "shortcut_index : ShortcutIndex\n"
          "    The shortcut index built from ch.\n"
          "config : AnalysisContextConfig\n"
          "    The area and whether to contract it.\n\n"
          "Returns\n"
          "-------\n"
          "AnalysisContext\n"
          "    Keeps graph, ch, shortcut_index and a copy of config alive.\n\n"
          "Raises\n"
          "------\n"
          "ValueError\n"
          "    If ch or shortcut_index does not belong to graph.");

    // The context has no setters, so it cannot change while the lock is released.
    m.def(
        "county_fragility_with_context",
        [](const ArrayGraph& graph, const ContractionResult& ch, const ShortcutIndex& shortcut_index,
           const CountyFragilityConfig& config, const AnalysisContextObject& context) {
            // The config is copied for the same reason as in def_area_function, but the context is
            // not: it is read in place through its native member.
            const CountyFragilityConfig copy = config;
            // The boundary is checked regardless of whether the context is valid. A config used
            // here therefore needs an acceptable boundary even when the area comes from the
            // context.
            check_area("county_fragility_with_context", copy);
            // The native function gets a plain pointer to the context, which is good for the
            // duration of this call. The Python argument keeps the wrapper alive, and with it the
            // graph and indexes in its inputs tuple.
            return without_gil(
                [&] { return county_fragility_index(graph, ch, shortcut_index, copy, &context.native); });
        },
        py::arg("graph"), py::arg("ch"), py::arg("shortcut_index"), py::arg("config"), py::arg("context"),
        "County fragility using pre-built analysis context"
        "\n\nWith a valid context, the area comes from the context (its boundary in config is not read) and entry "
        "accessibility is a fixed 0.5 instead of route fragility between entry points; everything else is measured "
        "on the working graph.\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network, with node coordinates.\n"
        "ch : CH\n"
        "    The contraction hierarchy of graph.\n"
        "shortcut_index : ShortcutIndex\n"
        "    The shortcut index built from ch.\n"
        "config : CountyFragilityConfig\n"
        "    Samples, seed and weights.\n"
        "context : AnalysisContext\n"
        "    The context built from graph.\n\n"
        "Returns\n"
        "-------\n"
        "CountyFragilityResult\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If ch, shortcut_index or context does not belong to graph.");
}

// The configs here contain a CountyFragilityConfig and the results contain county results or
// weights. Reading those attributes from Python needs the classes from register_county_api, so
// both registrations belong in the same module.
void register_uncertainty_api(py::module_& m) {
    // With the defaults, the 20 runs use seeds 42 to 61. The addition wraps, so a base_seed of
    // 2^64 - 1 gives run 1 the seed 0. A seed set inside base_config has no effect. Two ensembles
    // with base seeds 42 and 43 share all but one of their runs and are not independent samples.
    config_class<EnsembleConfig>(m, "EnsembleConfig",
        "Settings of ensemble_fragility: one county index run under many seeds.")
        .def(py::init<>())
        .def_readwrite("base_config", &EnsembleConfig::base_config,
                       "The CountyFragilityConfig of every run; its seed is replaced by base_seed + i.")
        .def_readwrite("num_runs", &EnsembleConfig::num_runs,
                       "Number of runs. Default 20; 0 gives the zero result.")
        .def_readwrite("base_seed", &EnsembleConfig::base_seed,
                       "Run i uses seed base_seed + i (modulo 2^64). Default 42.");

    // The percentiles are picked from the sorted composites without interpolation. For n = 20 they
    // sit at indexes 5, 10 and 15. For n = 4 the median is index 2, the upper of the two middle
    // values, and for n = 1 all three are the single value. Two runs scoring 0.4 and 0.6 give mean
    // 0.5, standard deviation about 0.141 and coefficient of variation about 0.283.
    result_class<UncertaintyResult>(m, "UncertaintyResult",
        "Result of ensemble_fragility: the runs and statistics of their composite indexes.")
        .def_readonly("ensemble", &UncertaintyResult::ensemble,
                      "The CountyFragilityResult of each run, in run order.")
        .def_readonly("mean_composite", &UncertaintyResult::mean_composite,
                      "Mean composite index over the runs.")
        .def_readonly("std_composite", &UncertaintyResult::std_composite,
                      "Sample standard deviation of the composites (divisor n - 1); 0.0 for fewer than two runs.")
        .def_readonly("min_composite", &UncertaintyResult::min_composite,
                      "Smallest composite index of the runs.")
        .def_readonly("max_composite", &UncertaintyResult::max_composite,
                      "Largest composite index of the runs.")
        .def_readonly("composite_p25", &UncertaintyResult::composite_p25,
                      "The sorted composites at index floor(25n / 100).")
        .def_readonly("composite_p50", &UncertaintyResult::composite_p50,
                      "The sorted composites at index floor(n / 2).")
        .def_readonly("composite_p75", &UncertaintyResult::composite_p75,
                      "The sorted composites at index floor(75n / 100).")
        .def_readonly("coefficient_of_variation", &UncertaintyResult::coefficient_of_variation,
                      "std_composite / mean_composite when the mean is > 0, else 0.0.")
        .graph_fingerprint_field(&UncertaintyResult::graph_fingerprint);

    // The emptiness test has to come first, because front() on an empty vector is undefined and
    // num_runs = 0 gives exactly that. Such a call therefore never warns. Looking at the first run
    // is enough, since the runs differ in their seed and not in their area.
    def_area_function<EnsembleConfig>(
        m, "ensemble_fragility", &ensemble_fragility,
        [](const UncertaintyResult& r) { return !r.ensemble.empty() && r.ensemble.front().subgraph_nodes == 0; },
        "config.base_config.boundary",
        [](const EnsembleConfig& c) -> const Polygon& { return c.base_config.boundary; },
        "Run county_fragility_index N times with different seeds for variance estimation"
        "\n\nThe area is prepared once and every run gives exactly the result of a "
        "separate county_fragility_index call; independent of the thread count.\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network, with node coordinates.\n"
        "ch : CH\n"
        "    The contraction hierarchy of graph.\n"
        "shortcut_index : ShortcutIndex\n"
        "    The shortcut index built from ch.\n"
        "config : EnsembleConfig\n"
        "    The base config, the number of runs and the base seed.\n\n"
        "Returns\n"
        "-------\n"
        "UncertaintyResult\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If ch or shortcut_index does not belong to graph, or the runs' results "
        "could never be held in memory.");

    // The step between changes is 2r / (G - 1), which is why one grid point is not enough. With r
    // = 0.2 and G = 5 the changes are -0.2, -0.1, 0, 0.1 and 0.2, so a bridge weight of 0.3
    // becomes 0.24 in the first evaluation. The weights then sum to 0.94 and are normalised,
    // giving about 0.255 for the bridge. An r above 1 would make weights negative, and those are
    // set to 0.
    config_class<WeightSensitivityConfig>(m, "WeightSensitivityConfig",
        "Settings of weight_sensitivity: how far each composite weight is changed.")
        .def(py::init<>())
        .def_readwrite("base_config", &WeightSensitivityConfig::base_config,
                       "The CountyFragilityConfig whose weights are the base weights.")
        .def_readwrite("perturbation_range", &WeightSensitivityConfig::perturbation_range,
                       "r: each weight is changed relatively from -r to +r of its base value. Default 0.2.")
        .def_readwrite("grid_points", &WeightSensitivityConfig::grid_points,
                       "G: number of changes per weight, evenly spaced over [-r, +r]. Default 5; must be >= 2.");

    // Evaluation j of weight k is at index k * G + j, so with G = 5 the last accessibility entry
    // is 2 * 5 + 4 = 14. A bridge weight of 0.3 with r = 0.2 has divisor 0.12, so a spread of
    // 0.012 gives sensitivity 0.1. A base weight of 0 gives divisor 0 and reports 0.0. Because
    // composite_min starts at +inf, the test for two zeros in the binding below cannot hold unless
    // an evaluation has lowered it.
    result_class<WeightSensitivityResult>(m, "WeightSensitivityResult",
        "Result of weight_sensitivity: how much the composite index moves when each weight changes alone.")
        .def_readonly("sensitivity_bridge", &WeightSensitivityResult::sensitivity_bridge,
                      "(largest - smallest composite over the bridge weight's G evaluations) / (2r x its base "
                      "value); 0.0 when that divisor is not > 0.")
        .def_readonly("sensitivity_connectivity", &WeightSensitivityResult::sensitivity_connectivity,
                      "(largest - smallest composite over the connectivity weight's G evaluations) / (2r x its base "
                      "value); 0.0 when that divisor is not > 0.")
        .def_readonly("sensitivity_accessibility", &WeightSensitivityResult::sensitivity_accessibility,
                      "(largest - smallest composite over the accessibility weight's G evaluations) / (2r x its "
                      "base value); 0.0 when that divisor is not > 0.")
        .def_readonly("sensitivity_fragility", &WeightSensitivityResult::sensitivity_fragility,
                      "(largest - smallest composite over the fragility weight's G evaluations) / (2r x its base "
                      "value); 0.0 when that divisor is not > 0.")
        .def_readonly("composite_min", &WeightSensitivityResult::composite_min,
                      "Smallest composite over all evaluations (starting at +inf).")
        .def_readonly("composite_max", &WeightSensitivityResult::composite_max,
                      "Largest composite over all evaluations (starting at 0.0).")
        .def_readonly("weight_grid", &WeightSensitivityResult::weight_grid,
                      "Every evaluation's normalised CountyFragilityWeights, weight-major (bridge, connectivity, "
                      "accessibility, fragility), ascending change within a weight.")
        .def_readonly("composite_values", &WeightSensitivityResult::composite_values,
                      "The composite index of each evaluation, in the order of weight_grid.")
        .graph_fingerprint_field(&WeightSensitivityResult::graph_fingerprint);

    // An area without nodes scores 0 everywhere.
    def_area_function<WeightSensitivityConfig>(
        m, "weight_sensitivity", &weight_sensitivity,
        [](const WeightSensitivityResult& r) { return r.composite_min == 0.0 && r.composite_max == 0.0; },
        "config.base_config.boundary",
        [](const WeightSensitivityConfig& c) -> const Polygon& { return c.base_config.boundary; },
        "One-at-a-time weight perturbation analysis for composite index stability"
        "\n\nFor each weight in turn and each change p, the base weights with that weight multiplied by (1 + p) (0.0 "
        "when negative), normalised to sum 1, and the composite under them. The seed never changes, so all 4G "
        "composites cost one index.\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network, with node coordinates.\n"
        "ch : CH\n"
        "    The contraction hierarchy of graph.\n"
        "shortcut_index : ShortcutIndex\n"
        "    The shortcut index built from ch.\n"
        "config : WeightSensitivityConfig\n"
        "    The base config, the range and the grid points.\n\n"
        "Returns\n"
        "-------\n"
        "WeightSensitivityResult\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If grid_points < 2, ch or shortcut_index does not belong to graph, or the evaluations could never be "
        "held in memory.");
}

}  // namespace nubrix::python
