// Spectral measures, betweenness, disruption curves and importance.
#include "python/binding.h"

#include "analysis/network_measures/betweenness.h"
#include "analysis/network_measures/disruption.h"
#include "analysis/network_measures/spectral.h"
#include "python/progress_report.h"
#include "python/registration.h"

namespace nubrix::python {

// Exposes whole-network measures to Python: spectral connectivity numbers, shortest-path
// betweenness, the loss of connectivity as edges fail, and capacity-weighted edge importance. The
// wrappers share a pattern in which mutable Python input is first turned into C++ values under the
// interpreter lock, and the computation then mostly runs with the lock released. Per-edge arrays
// are the common currency and follow CSR edge order, so results line up by index. Two functions
// produce failure rounds, from a removal sequence or from probabilities, in the form
// network_disruption reads, with NaN for an edge that survives. Betweenness results likewise feed
// the importance function.
void register_spectral_api(py::module_& m) {
    // No snapshot is needed, as the graph is the only input and cannot be changed from Python. A
    // path of three nodes has Laplacian eigenvalues 0, 1 and 3, so the answer is 1. The method
    // changes with size: above 50000 nodes the value is only a degree estimate, for example 3 /
    // sqrt(90000) = 0.01 for minimum degree 3, and should not be compared with values from smaller
    // graphs. A 0.0 may also come from a solver that did not converge.
    m.def(
        "algebraic_connectivity",
        [](const ArrayGraph& graph) { return without_gil([&] { return algebraic_connectivity(graph); }); },
        py::arg("graph"), "Compute Fiedler value (second smallest eigenvalue of Laplacian)"
        "\n\nWorks on the undirected simple view of the graph and ignores weights. Exact for graphs of at most 64 "
        "nodes; up to 50000 nodes by a Lanczos eigen-solver; beyond that the estimate (minimum degree) / sqrt(n).\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The graph.\n\n"
        "Returns\n"
        "-------\n"
        "float\n"
        "    The second smallest eigenvalue of the Laplacian; 0.0 for fewer than 2 nodes, a disconnected graph or a "
        "solver that does not converge.");
}

// The config class has to be bound before edge_betweenness: its default argument
// BetweennessConfig{} is converted to a Python object while the function is being registered, and
// pybind11 throws at import if the type is still unknown.
void register_centrality_api(py::module_& m) {
    // Sampling keeps scores on the scale of a full run: with 1000 nodes and sample_sources 100,
    // sums are multiplied by 10. Asking for 1000 or more on that graph uses each node once,
    // without scaling, and the seed is then not read. A range_limit cuts accumulation per source,
    // so limited and unlimited scores are not comparable.
    config_class<BetweennessConfig>(m, "BetweennessConfig",
        "Settings of edge_betweenness (shortest-path betweenness by Brandes' algorithm).")
        .def(py::init<>())
        .def_readwrite("sample_sources", &BetweennessConfig::sample_sources,
                       "Number of sources drawn at random; scores are then multiplied by n / sample_sources. 0 "
                       "(default), or a value not below the node count, makes every node a source.")
        .def_readwrite("range_limit", &BetweennessConfig::range_limit,
                       "When > 0, a node farther than this (in the graph's weight unit) from a source takes no part "
                       "in that source's accumulation; 0.0 (default) or less: no limit.")
        .def_readwrite("seed", &BetweennessConfig::seed,
                       "Seed of the shuffle that draws the sampled sources; read only when sampling. Default 42.")
        .def_readwrite("deterministic", &BetweennessConfig::deterministic,
                       "True: every source runs on the calling thread, summed in list order; False (default): the "
                       "sources run in parallel in fixed blocks. Both give the same bits on every run and thread "
                       "count.")
        .def_readwrite("edge_capacity", &BetweennessConfig::edge_capacity,
                       "Optional per-edge capacity (CSR order); when set, the result's `criticality` = betweenness / "
                       "capacity is populated."
                       "\n\nDefault empty (no criticality). Any length other than empty or the edge count is a "
                       "ValueError.");

    // Because nothing is halved, a two-way street network counts both directions: on a path 0-1-2
    // with edges each way, node 1 scores 2, one for 0 to 2 and one for 2 to 0. For criticality, a
    // score of 12 on capacity 4 gives 3. An edge whose capacity is 0 reports 0.0, so a zero there
    // need not mean an unloaded edge.
    result_class<BetweennessResult>(m, "BetweennessResult",
        "Result of edge_betweenness.\n\n"
        "Scores are raw sums of pair dependencies over directed, weighted shortest paths: nothing is halved or "
        "divided by the number of pairs.")
        .def_readonly("edge_scores", &BetweennessResult::edge_scores,
                      "Betweenness of each edge, one per CSR edge.")
        .def_readonly("node_scores", &BetweennessResult::node_scores,
                      "Betweenness of each node, one per node; a node's own searches add nothing.")
        .def_readonly("sources_used", &BetweennessResult::sources_used,
                      "Number of sources searched: the node count, or sample_sources when sampling.")
        .def_readonly("criticality", &BetweennessResult::criticality,
                      "Capacity-normalized betweenness (load/capacity); empty unless BetweennessConfig.edge_capacity "
                      "was supplied."
                      "\n\nPer CSR edge: edge score / capacity, 0.0 where the capacity is not > 0.")
        .graph_fingerprint_field(&BetweennessResult::graph_fingerprint);

    // The default config is one Python object created at registration and shared by the calls that
    // omit the argument. That is harmless to later calls because the lambda takes it by const
    // reference and works on its own copy.
    m.def(
        "edge_betweenness",
        [](const ArrayGraph& graph, const BetweennessConfig& config, const ProgressIn& progress) {
            // Left non-const on purpose of the move below: a const object could not give up its
            // edge_capacity buffer, which may hold one entry per edge.
            BetweennessConfig copy = config;  // Python may change the object while the lock is released
            // The move leaves the copy spent, so this callable is good for a single execution and
            // the copy must not be read afterwards. The move happens inside the inner lambda,
            // which holds the copy by reference, so the caller's config keeps its capacities.
            return with_progress(progress, "edge_betweenness",
                                 [&] { return without_gil([&] { return edge_betweenness(graph, std::move(copy)); }); });
        },
        py::arg("graph"), py::arg("config") = BetweennessConfig{}, py::kw_only(), py::arg("progress") = py::none(),
        "Compute edge betweenness centrality via Brandes' algorithm"
        "\n\nPaths are directed and weighted; two paths count as equally short when their lengths differ by less than "
        "1e-10, and parallel edges of equal length are separate paths.\n\n"
        "Node ids here are node numbers (0 to node_count - 1): the low-level API. nubrix.Network.betweenness "
        "runs it on a network in its own node ids."
        "\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The graph.\n"
        "config : BetweennessConfig\n"
        "    Sampling, range limit, parallelism and optional capacities (default: every node a source).\n\n"
        "Returns\n"
        "-------\n"
        "BetweennessResult\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If edge_capacity is neither empty nor of one entry per edge.");
}

// The arrays are copied while the interpreter lock is held; the three functions
// below then release it for the native call.
void register_disruption_api(py::module_& m) {
    // With four nodes, a split into components of 3 and 1 gives 1 - (9 + 1) / 16 = 0.375, and a
    // split into 2 and 2 gives 1 - 8 / 16 = 0.5. The curve has R + 1 entries, index 0 being the
    // state after the round-0 failures. stranded_round is exposed through a getter that converts
    // the vector on each read, so fetch the array once before looping over it. As the getter hides
    // the member, state is given the member pointer separately.
    result_class<NetworkDisruption>(m, "NetworkDisruption",
        "Result of network_disruption: how the undirected connectivity of a network comes apart stage by stage as "
        "edges fail.")
        .def_readonly("severed_fraction", &NetworkDisruption::severed_fraction,
                      "One entry per stage 0 .. R (R the largest stage given): 1 - (sum of squared component sizes) "
                      "/ n^2 with every edge of that stage or an earlier one failed; 0.0 for a connected stage, 1 - "
                      "1/n with every node isolated.")
        .def_property_readonly("stranded_round",
                               [](const NetworkDisruption& d) { return vector_to_array(d.stranded_round); },
                               "Per CSR edge (float64 array): the first stage at which the edge is still intact but "
                               "one of its ends is cut off from the reference node (the node of largest total "
                               "degree, lowest id on ties); NaN when never.")
        .state("stranded_round", &NetworkDisruption::stranded_round)
        .graph_fingerprint_field(&NetworkDisruption::graph_fingerprint);

    // Truncation toward zero explains the accepted range: 2.9 belongs to stage 2 and -0.5 to stage
    // 0, while -1 is refused. The largest round sets the length of the curve, not the number of
    // distinct rounds: edges failing only in rounds 1 and 5 still produce six entries, so a stray
    // huge round costs memory.
    m.def(
        "network_disruption",
        [](const ArrayGraph& graph, const RealArrayIn& failure_round) {
            // Reads the Python array into a vector the wrapper owns. The native code then sees
            // fixed values even if another thread writes to the numpy array during the run.
            const std::vector<double> rounds =
                checked_reals(failure_round.object, {"network_disruption", "failure_round"}, RealShape::flat);
            // The vector lives in the enclosing lambda, so the reference captured here stays valid
            // until the native call returns. The comparison of its length with the edge count
            // needs the graph and is not part of the array conversion above.
            return without_gil([&] { return network_disruption(graph, rounds); });
        },
        py::arg("graph"), py::arg("failure_round"),
        "Per-stage connectivity-loss curve + per-edge stranded round from a per-edge failure_round array (CSR order; "
        "NaN = never removed)."
        "\n\nA failure round per CSR edge is a whole number 1, 2, 3, ... (the round in which the edge fails), 0 (failed "
        "before the first round) or NaN (never fails); its stage is the value truncated toward zero.\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The graph; edges are taken as undirected links.\n"
        "failure_round : array_like of float64\n"
        "    One failure round per CSR edge.\n\n"
        "Returns\n"
        "-------\n"
        "NetworkDisruption\n"
        "    severed_fraction [0.0] for a graph without edges.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If failure_round does not have one entry per edge, an entry is infinite, at most -1 or at least 2^31, "
        "or the stages could never be held in memory.");

    // Position in the sequence is the round, including positions that match nothing. For the pairs
    // (0, 1), (5, 6), (0, 1), with two parallel edges 0 -> 1 and no edge 5 -> 6, the first
    // parallel edge gets 1, the second gets 3 and round 2 stays unused. Direction counts: (1, 0)
    // does not take the edge 0 -> 1, so a two-way street needs both pairs.
    m.def(
        "edge_failure_round",
        [](const ArrayGraph& graph, const PairListIn& removal) {
            // Python pairs become plain 32-bit node numbers here, while the lock is held, because
            // walking a Python sequence needs the interpreter. The order must be preserved, as it
            // defines the rounds.
            const std::vector<std::pair<uint32_t, uint32_t>> removal_sequence =
                checked_node_pairs(removal.object, {"edge_failure_round", "removal_sequence"});
            // Only the inner call runs without the lock. The conversion to a numpy array wraps it
            // from outside, since creating a Python object requires the lock to be held again.
            return vector_to_array(without_gil([&] { return edge_failure_round(graph, removal_sequence); }));
        },
        py::arg("graph"), py::arg("removal_sequence"),
        "Per-edge removal stage (CSR order; NaN = survived) from a greedy removal_sequence."
        "\n\nParameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The graph.\n"
        "removal_sequence : sequence of (int, int)\n"
        "    Ordered (source, target) pairs: the k-th pair (from 1) gives round k to the first CSR edge source -> "
        "target no earlier pair has taken, so repeating a pair takes parallel edges in CSR order. A pair naming no "
        "remaining edge is skipped but uses up its k.\n\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray of float64\n"
        "    One round per CSR edge; NaN for edges never taken.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If the sequence has 2^31 or more entries or a pair has an end not below the node count.");

    // Take probabilities 0.2, 0.9, NaN, 0.9 with exposure_order true, no limit and stages 0: the
    // order is index 1, 3, 0, so the result is 3, 1, NaN, 2. A limit of 2 drops index 0 to NaN,
    // and a limit of 0 keeps nothing. With stages 3 and five kept edges, floor(3i / 5) + 1 gives
    // rounds 1, 1, 2, 2, 3. One draw is spent per entry, so altering one probability leaves the
    // draws of the other edges as they were.
    m.def(
        "failure_sequence_from_probabilities",
        [](const RealArrayIn& edge_probabilities, int32_t limit, int32_t stages, uint64_t seed, bool exposure_order) {
            // Only the array needs copying; the other arguments arrive by value. There is no graph
            // here to compare the length with, so an array of the wrong length is noticed only
            // when the rounds reach network_disruption.
            const std::vector<double> probabilities = checked_reals(
                edge_probabilities.object, {"failure_sequence_from_probabilities", "edge_probabilities"},
                RealShape::flat);
            // As with edge_failure_round, the numpy array is built after the inner callable has
            // returned and the lock is back.
            return vector_to_array(without_gil([&] {
                return failure_sequence_from_probabilities(probabilities, limit, stages, seed, exposure_order);
            }));
        },
        py::arg("edge_probabilities"), py::arg("limit"), py::arg("stages"), py::arg("seed"),
        py::arg("exposure_order"),
        "Per-edge failure_round from per-edge probabilities (stochastic realization or exposure order; CSR edge "
        "order)."
        "\n\nParameters\n"
        "----------\n"
        "edge_probabilities : array_like of float64\n"
        "    Failure probability of each edge (CSR order).\n"
        "limit : int\n"
        "    Keep only the first limit selected edges; < 0 keeps all.\n"
        "stages : int\n"
        "    When > 0, the i-th of c kept edges gets round floor(stages * i / c) + 1; when <= 0, round i + 1.\n"
        "seed : int\n"
        "    Seed of the draws (one per entry, in order) when exposure_order is False.\n"
        "exposure_order : bool\n"
        "    True: select every edge with probability > 0; False: select edge i when a uniform draw U < p_i (NaN "
        "and p <= 0 never fail).\n\n"
        "Returns\n"
        "-------\n"
        "numpy.ndarray of float64\n"
        "    One failure round per entry, selected edges ordered by probability (highest first, lower index on "
        "ties); NaN for the others.");
}

void register_capacity_importance_api(py::module_& m) {
    // Multiplies where criticality divides: a score of 12 on capacity 1800 gives 21600 here. Busy
    // edges with large capacity therefore rank high in this measure and low in the other. The
    // betweenness result must come from the same graph as the capacities, since the two are paired
    // purely by edge index.
    m.def(
        "capacity_weighted_importance",
        [](const BetweennessResult& betweenness, const RealListIn& capacity) {
            // Runs with the interpreter lock held throughout, unlike the graph computations in
            // this group, so other Python threads wait for it. The result object is read in place
            // and only the capacities are converted.
            return capacity_weighted_importance(
                betweenness, checked_reals(capacity.object, {"capacity_weighted_importance", "capacity"}));
        },
        py::arg("betweenness"), py::arg("capacity"),
          "Capacity-weighted edge importance = betweenness x capacity (CSR edge order). Ranks high-throughput "
          "corridors above low-capacity streets of equal betweenness. Complements BetweennessResult.criticality "
          "(betweenness / capacity)."
          "\n\nParameters\n"
          "----------\n"
          "betweenness : BetweennessResult\n"
          "    The result of edge_betweenness.\n"
          "capacity : sequence of float\n"
          "    Capacity per CSR edge (for instance from estimate_capacity).\n\n"
          "Returns\n"
          "-------\n"
          "list of float\n"
          "    edge_scores[i] * capacity[i] per CSR edge.\n\n"
          "Raises\n"
          "------\n"
          "ValueError\n"
          "    If capacity does not have one entry per edge.");
}

// As with betweenness, the config is bound first because kirchhoff_index uses a KirchhoffConfig as
// its default argument, which must be convertible at registration.
void register_kirchhoff_api(py::module_& m) {
    // For graphs of up to 64 nodes both fields are without effect, since the exact route uses no
    // probes. Beyond that, more probes reduce the scatter of the estimate at a proportional cost;
    // with 0 probes there is nothing to average, hence NaN.
    config_class<KirchhoffConfig>(m, "KirchhoffConfig",
        "Settings of kirchhoff_index's trace estimate (graphs of more than 64 nodes).")
        .def(py::init<>())
        .def_readwrite("num_probes", &KirchhoffConfig::num_probes,
                       "Number of random-sign probe vectors of the trace estimate. Default 30; 0 gives NaN.")
        .def_readwrite("seed", &KirchhoffConfig::seed,
                       "Seed of the probes' random engine. Default 42.");

    // For a connected path of three nodes the nonzero Laplacian eigenvalues are 1 and 3, so the
    // index is 3 x (1 + 1/3) = 4, matching the pair resistances 1 + 1 + 2. Smaller means better
    // connected, so the 0.0 returned for a failed factorisation must not be read as an excellent
    // network.
    m.def(
        "kirchhoff_index",
        [](const ArrayGraph& graph, const KirchhoffConfig& config) {
            // Both settings are taken together, so the probe count and the seed used belong to the
            // same state of the config.
            const KirchhoffConfig copy = config;  // Python may change the object while the lock is released
            return without_gil([&] { return kirchhoff_index(graph, copy); });
        },
        py::arg("graph"), py::arg("config") = KirchhoffConfig{}, "Compute Kirchhoff index via stochastic trace estimation"
        "\n\nWorks on the undirected simple view of the graph and ignores weights: n * trace(L^+), the sum of effective "
        "resistances over the node pairs of each component. Exact for at most 64 nodes, Hutchinson's unbiased "
        "estimate beyond.\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The graph.\n"
        "config : KirchhoffConfig\n"
        "    Probes and seed of the estimate.\n\n"
        "Returns\n"
        "-------\n"
        "float\n"
        "    The Kirchhoff index; 0.0 for fewer than 2 nodes or a failed factorisation, NaN with 0 probes.");

    // Settings are plain numbers, so no config class has to exist before this registration. Two
    // nodes joined by one link have adjacency eigenvalues 1 and -1, which gives ln((e + 1/e) / 2),
    // about 0.434. The step cap means that 200 steps on a graph of 100 nodes run as 100. The two
    // zero cases differ: num_probes 0 yields NaN, lanczos_steps 0 raises ValueError.
    m.def(
        "natural_connectivity",
        [](const ArrayGraph& graph, uint32_t num_probes, uint32_t lanczos_steps, uint64_t seed) {
            // The numbers are already C++ values owned by this call, so the lock can be released
            // at once without a snapshot. The fixed default seed makes repeated calls use the same
            // probes; to see the spread of the estimate, vary the seed.
            return without_gil([&] { return natural_connectivity(graph, num_probes, lanczos_steps, seed); });
        },
        py::arg("graph"), py::arg("num_probes") = 20, py::arg("lanczos_steps") = 50, py::arg("seed") = 42,
        "Compute natural connectivity via stochastic Lanczos quadrature"
        "\n\nWorks on the undirected simple view of the graph and ignores weights: ln(mean of exp(lambda_i)) over the "
        "eigenvalues of the adjacency matrix. Exact for at most 64 nodes, stochastic Lanczos quadrature beyond.\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The graph.\n"
        "num_probes : int\n"
        "    Random probe vectors (default 20); 0 gives NaN.\n"
        "lanczos_steps : int\n"
        "    Lanczos steps per probe, capped at the node count (default 50); must be > 0.\n"
        "seed : int\n"
        "    Seed of the probes (default 42).\n\n"
        "Returns\n"
        "-------\n"
        "float\n"
        "    The natural connectivity; 0.0 for fewer than 2 nodes.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If lanczos_steps is 0, or its matrices could never be held in memory.");
}

}  // namespace nubrix::python
