// Spectral measures, betweenness, disruption curves and importance.
#include "python/binding.h"

#include "analysis/network_measures/betweenness.h"
#include "analysis/network_measures/disruption.h"
#include "analysis/network_measures/spectral.h"
#include "python/registration.h"

namespace nubrix::python {

void register_spectral_api(py::module_& m) {
    m.def(
        "algebraic_connectivity",
        [](const ArrayGraph& graph) { return without_gil([&] { return algebraic_connectivity(graph); }); },
        py::arg("graph"), "Compute Fiedler value (second smallest eigenvalue of Laplacian)");
}

void register_centrality_api(py::module_& m) {
    config_class<BetweennessConfig>(m, "BetweennessConfig")
        .def(py::init<>())
        .def_readwrite("sample_sources", &BetweennessConfig::sample_sources)
        .def_readwrite("range_limit", &BetweennessConfig::range_limit)
        .def_readwrite("seed", &BetweennessConfig::seed)
        .def_readwrite("deterministic", &BetweennessConfig::deterministic)
        .def_readwrite("edge_capacity", &BetweennessConfig::edge_capacity,
                       "Optional per-edge capacity (CSR order); when set, the result's `criticality` = betweenness / "
                       "capacity is populated.");

    result_class<BetweennessResult>(m, "BetweennessResult")
        .def_readonly("edge_scores", &BetweennessResult::edge_scores)
        .def_readonly("node_scores", &BetweennessResult::node_scores)
        .def_readonly("sources_used", &BetweennessResult::sources_used)
        .def_readonly("criticality", &BetweennessResult::criticality,
                      "Capacity-normalized betweenness (load/capacity); empty unless BetweennessConfig.edge_capacity "
                      "was supplied.");

    m.def(
        "edge_betweenness",
        [](const ArrayGraph& graph, const BetweennessConfig& config) {
            BetweennessConfig copy = config;  // Python may change the object while the lock is released
            return without_gil([&] { return edge_betweenness(graph, std::move(copy)); });
        },
        py::arg("graph"), py::arg("config") = BetweennessConfig{},
        "Compute edge betweenness centrality via Brandes' algorithm");
}

// The arrays are copied while the interpreter lock is held; the three functions
// below then release it for the native call.
void register_disruption_api(py::module_& m) {
    result_class<NetworkDisruption>(m, "NetworkDisruption")
        .def_readonly("severed_fraction", &NetworkDisruption::severed_fraction)
        .def_property_readonly("stranded_round",
                               [](const NetworkDisruption& d) { return vector_to_array(d.stranded_round); })
        .state("stranded_round", &NetworkDisruption::stranded_round);

    m.def(
        "network_disruption",
        [](const ArrayGraph& graph, const RealArrayIn& failure_round) {
            const std::vector<double> rounds =
                checked_reals(failure_round.object, {"network_disruption", "failure_round"}, RealShape::flat);
            return without_gil([&] { return network_disruption(graph, rounds); });
        },
        py::arg("graph"), py::arg("failure_round"),
        "Per-stage connectivity-loss curve + per-edge stranded round from a per-edge failure_round array (CSR order; "
        "NaN = never removed).");

    m.def(
        "edge_failure_round",
        [](const ArrayGraph& graph, const PairListIn& removal) {
            const std::vector<std::pair<uint32_t, uint32_t>> removal_sequence =
                checked_node_pairs(removal.object, {"edge_failure_round", "removal_sequence"});
            return vector_to_array(without_gil([&] { return edge_failure_round(graph, removal_sequence); }));
        },
        py::arg("graph"), py::arg("removal_sequence"),
        "Per-edge removal stage (CSR order; NaN = survived) from a greedy removal_sequence.");

    m.def(
        "failure_sequence_from_probabilities",
        [](const RealArrayIn& edge_probabilities, int32_t limit, int32_t stages, uint64_t seed, bool exposure_order) {
            const std::vector<double> probabilities = checked_reals(
                edge_probabilities.object, {"failure_sequence_from_probabilities", "edge_probabilities"},
                RealShape::flat);
            return vector_to_array(without_gil([&] {
                return failure_sequence_from_probabilities(probabilities, limit, stages, seed, exposure_order);
            }));
        },
        py::arg("edge_probabilities"), py::arg("limit"), py::arg("stages"), py::arg("seed"),
        py::arg("exposure_order"),
        "Per-edge failure_round from per-edge probabilities (stochastic realization or exposure order; CSR edge "
        "order).");
}

void register_capacity_importance_api(py::module_& m) {
    m.def(
        "capacity_weighted_importance",
        [](const BetweennessResult& betweenness, const RealListIn& capacity) {
            return capacity_weighted_importance(
                betweenness, checked_reals(capacity.object, {"capacity_weighted_importance", "capacity"}));
        },
        py::arg("betweenness"), py::arg("capacity"),
          "Capacity-weighted edge importance = betweenness x capacity (CSR edge order). Ranks high-throughput "
          "corridors above low-capacity streets of equal betweenness. Complements BetweennessResult.criticality "
          "(betweenness / capacity).");
}

void register_kirchhoff_api(py::module_& m) {
    config_class<KirchhoffConfig>(m, "KirchhoffConfig")
        .def(py::init<>())
        .def_readwrite("num_probes", &KirchhoffConfig::num_probes)
        .def_readwrite("seed", &KirchhoffConfig::seed);

    m.def(
        "kirchhoff_index",
        [](const ArrayGraph& graph, const KirchhoffConfig& config) {
            const KirchhoffConfig copy = config;  // Python may change the object while the lock is released
            return without_gil([&] { return kirchhoff_index(graph, copy); });
        },
        py::arg("graph"), py::arg("config") = KirchhoffConfig{}, "Compute Kirchhoff index via stochastic trace estimation");

    m.def(
        "natural_connectivity",
        [](const ArrayGraph& graph, uint32_t num_probes, uint32_t lanczos_steps, uint64_t seed) {
            return without_gil([&] { return natural_connectivity(graph, num_probes, lanczos_steps, seed); });
        },
        py::arg("graph"), py::arg("num_probes") = 20, py::arg("lanczos_steps") = 50, py::arg("seed") = 42,
        "Compute natural connectivity via stochastic Lanczos quadrature");
}

}  // namespace nubrix::python
