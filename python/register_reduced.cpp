// Reduced geography graphs and inter-region fragility.
//
// Both calls copy what Python could change meanwhile (the config; the assignment,
// whose region records are reachable as views) and release the interpreter lock
// around the native call. A ReducedGraph is read-only from Python, so
// inter_region_fragility reads it in place; the Python object stays referenced by
// the call.
#include "python/binding.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "geo/inter_region_fragility.h"
#include "geo/reduced_graph.h"
#include "python/geo_state.h"
#include "python/registration.h"
#include "python/signature_texts.h"

namespace nubrix::python {

namespace {

constexpr const char* kReduced = "ReducedGraph";

// The crossing edges per region pair as (pairs: int32 (P, 2) in ascending order,
// offsets: uint64 (P + 1), edges: uint32 (E, 2)); pair p's edges are rows
// offsets[p] .. offsets[p + 1] - 1.
py::object pair_edges_state(const ReducedGraph& r) {
    std::vector<RegionPair> pairs;
    pairs.reserve(r.pair_border_edges.size());
    for (const auto& entry : r.pair_border_edges) pairs.push_back(entry.first);
    std::sort(pairs.begin(), pairs.end(), [](const RegionPair& a, const RegionPair& b) {
        return std::make_pair(a.region_a, a.region_b) < std::make_pair(b.region_a, b.region_b);
    });
    std::size_t total = 0;
    for (const auto& entry : r.pair_border_edges) total += entry.second.size();
    py::array_t<int32_t> keys({static_cast<py::ssize_t>(pairs.size()), py::ssize_t{2}});
    py::array_t<uint64_t> offsets(static_cast<py::ssize_t>(pairs.size() + 1));
    py::array_t<uint32_t> edges({static_cast<py::ssize_t>(total), py::ssize_t{2}});
    auto k = keys.mutable_unchecked<2>();
    auto o = offsets.mutable_unchecked<1>();
    auto e = edges.mutable_unchecked<2>();
    py::ssize_t row = 0;
    o(0) = 0;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const auto i = static_cast<py::ssize_t>(p);
        k(i, 0) = pairs[p].region_a;
        k(i, 1) = pairs[p].region_b;
        for (const auto& [u, v] : r.pair_border_edges.at(pairs[p])) {
            e(row, 0) = u;
            e(row, 1) = v;
            ++row;
        }
        o(i + 1) = static_cast<uint64_t>(row);
    }
    return py::make_tuple(keys, offsets, edges);
}

// A 2-D array of exactly dtype T with two columns.
template <typename T>
py::array_t<T> two_columns(py::handle value, const char* what) {
    const auto array = py::isinstance<py::array>(value) ? py::reinterpret_borrow<py::array>(value) : py::array();
    if (!array || array.ndim() != 2 || array.shape(1) != 2 || !array.dtype().equal(py::dtype::of<T>()))
        bad_state(kReduced, std::string("field 'pair_border_edges' needs ") + what + " as a (k, 2) NumPy array of " +
                                std::string(py::str(py::dtype::of<T>())));
    return py::array_t<T>::ensure(array);
}

void load_pair_edges(ReducedGraph& r, py::handle value) {
    const py::tuple parts = geo_state::tuple_from(value, 3, kReduced, "pair_border_edges");
    const auto keys = two_columns<int32_t>(parts[0], "its pairs");
    const std::vector<uint64_t> offsets = geo_state::vector_from<uint64_t>(parts[1], kReduced, "pair_border_edges");
    const auto edges = two_columns<uint32_t>(parts[2], "its edges");
    const auto k = keys.unchecked<2>();
    const auto e = edges.unchecked<2>();
    const auto pair_count = static_cast<std::size_t>(k.shape(0));
    const auto edge_count = static_cast<uint64_t>(e.shape(0));
    if (offsets.size() != pair_count + 1 || offsets.front() != 0 || offsets.back() != edge_count)
        bad_state(kReduced, "field 'pair_border_edges' needs one offset per pair plus one, from 0 to the edge count");
    for (std::size_t p = 0; p < pair_count; ++p)
        if (offsets[p + 1] < offsets[p]) bad_state(kReduced, "field 'pair_border_edges' has decreasing offsets");
    for (std::size_t p = 0; p < pair_count; ++p) {
        const auto i = static_cast<py::ssize_t>(p);
        const RegionPair key{k(i, 0), k(i, 1)};
        auto [slot, added] = r.pair_border_edges.try_emplace(key);
        if (!added)
            bad_state(kReduced, "field 'pair_border_edges' holds regions " + std::to_string(key.region_a) + " and " +
                                    std::to_string(key.region_b) + " twice");
        slot->second.reserve(static_cast<std::size_t>(offsets[p + 1] - offsets[p]));
        for (uint64_t row = offsets[p]; row < offsets[p + 1]; ++row)
            slot->second.emplace_back(e(static_cast<py::ssize_t>(row), 0), e(static_cast<py::ssize_t>(row), 1));
    }
}

}  // namespace

void register_reduced_api(py::module_& m) {
    config_class<ReducedGraphConfig> config(m, "ReducedGraphConfig");
    config.def(py::init<>());
    bound_enum<ReducedGraphConfig::Centrality>(config, "Centrality")
        .value("GEOMETRIC_CENTROID", ReducedGraphConfig::GEOMETRIC_CENTROID)
        .value("HIGHEST_DEGREE", ReducedGraphConfig::HIGHEST_DEGREE)
        .value("PROVIDED", ReducedGraphConfig::PROVIDED);
    config.def_readwrite("method", &ReducedGraphConfig::method)
        .def_readwrite("precomputed_centrals", &ReducedGraphConfig::precomputed_centrals)
        .def_readwrite("seed", &ReducedGraphConfig::seed);

    // The reduced graph belongs to the result: the Graph object that `graph` returns
    // refers to it and keeps the result alive.
    // Its hash maps are saved sorted by key, the crossing edges of each region pair
    // in their order (inter_region_fragility shuffles that list), and a loaded state
    // must keep every invariant of a built one (reduced_graph_fault).
    result_class<ReducedGraph>(m, "ReducedGraph")
        .def_property_readonly(
            "graph", [](py::handle self) { return owned_graph(self.cast<const ReducedGraph&>().graph.get(), self); })
        .def_readonly("node_region", &ReducedGraph::node_region)
        .def_readonly("is_central", &ReducedGraph::is_central)
        .def_property_readonly("central_of",
                               [](const ReducedGraph& r) {
                                   py::dict out;
                                   for (const auto& [region, node] : r.central_of) out[lossy_str(region)] = node;
                                   return out;
                               })
        .def_readonly("reduced_to_original", &ReducedGraph::reduced_to_original)
        .def_property_readonly("original_to_reduced", [](const ReducedGraph& r) { return r.original_to_reduced; })
        .def("valid", &ReducedGraph::valid)
        .state(
            "graph", [](const ReducedGraph& r) { return geo_state::owned_graph_state(r, r.graph.get()); },
            [](ReducedGraph& r, py::handle value) { r.graph = geo_state::owned_graph_from(value, kReduced, "graph"); })
        .state(
            "central_of",
            [](const ReducedGraph& r) { return py::object(geo_state::text_map_to_arrays<uint32_t>(r.central_of)); },
            [](ReducedGraph& r, py::handle value) {
                r.central_of =
                    geo_state::text_map_from_arrays<uint32_t, SeededMap<std::string, uint32_t>>(value, kReduced,
                                                                                                 "central_of");
            })
        .state(
            "original_to_reduced",
            [](const ReducedGraph& r) { return py::object(geo_state::node_map_to_arrays(r.original_to_reduced)); },
            [](ReducedGraph& r, py::handle value) {
                r.original_to_reduced = geo_state::node_map_from_arrays(value, kReduced, "original_to_reduced");
            })
        .state("pair_border_edges", &pair_edges_state, &load_pair_edges)
        .check_state([](const ReducedGraph& r) {
            const std::string fault = reduced_graph_fault(r);
            if (!fault.empty()) throw std::invalid_argument(fault);
        });

    m.def(
        "build_reduced_geography_graph",
        [](const ArrayGraph& graph, const ContractionResult& ch, const RegionAssignment& assignment,
           const BorderEdgeResult& border, const ReducedGraphConfig& config) {
            RegionAssignment assignment_copy = assignment;  // its region records are reachable as views
            ReducedGraphConfig config_copy = config;
            return without_gil([&] {
                return build_reduced_geography_graph(graph, ch, assignment_copy, border, config_copy);
            });
        },
        py::arg("graph"), py::arg("ch"), py::arg("assignment"), py::arg("border"),
        py::arg("config") = ReducedGraphConfig(),
        "Build a reduced graph from a RegionAssignment (adapter over build_reduced_graph)");
}

void register_interregion_api(py::module_& m) {
    config_class<InterRegionFragilityConfig>(m, "InterRegionFragilityConfig")
        .def(py::init<>())
        .def_readwrite("k_max", &InterRegionFragilityConfig::k_max)
        .def_readwrite("monte_carlo_runs", &InterRegionFragilityConfig::monte_carlo_runs)
        .def_readwrite("seed", &InterRegionFragilityConfig::seed);

    result_class<InterRegionLevel>(m, "InterRegionLevel")
        .def_readonly("k", &InterRegionLevel::k)
        .def_readonly("mean_seconds", &InterRegionLevel::mean_seconds)
        .def_readonly("std_seconds", &InterRegionLevel::std_seconds)
        .def_readonly("disconnected_frac", &InterRegionLevel::disconnected_frac)
        .def_readonly("run_values", &InterRegionLevel::run_values);

    result_class<InterRegionPairResult>(m, "InterRegionPairResult")
        .def_readonly("source_region", &InterRegionPairResult::source_region)
        .def_readonly("target_region", &InterRegionPairResult::target_region)
        .def_readonly("baseline_seconds", &InterRegionPairResult::baseline_seconds)
        .def_readonly("curve", &InterRegionPairResult::curve)
        .def_readonly("auc_inflation", &InterRegionPairResult::auc_inflation)
        .def_readonly("auc_disconnection", &InterRegionPairResult::auc_disconnection)
        .def_readonly("shared_border_edges", &InterRegionPairResult::shared_border_edges)
        .def_readonly("k_used", &InterRegionPairResult::k_used);

    result_class<InterRegionFragilityResult>(m, "InterRegionFragilityResult")
        .def_readonly("pairs", &InterRegionFragilityResult::pairs);

    m.def(
        "inter_region_fragility",
        [](const ReducedGraph& reduced, const InterRegionFragilityConfig& config) {
            InterRegionFragilityConfig copy = config;
            return without_gil([&] { return inter_region_fragility(reduced, copy); });
        },
        py::arg("reduced"), py::arg("config") = InterRegionFragilityConfig(),
        "Progressive fragility analysis between adjacent regions on a ReducedGraph");
}

}  // namespace nubrix::python
