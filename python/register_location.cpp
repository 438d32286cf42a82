// Location and tiled fragility.
//
// Both analyses copy their config while the interpreter lock is held and release
// the lock for the whole native run; the graph and the hierarchy are read in place
// (neither can be changed from Python). Nested records (center, strategy,
// location_config, the curve's levels, the tiles and their results) are read as
// views that keep their owner alive.
#include "python/binding.h"

#include <algorithm>
#include <string>

#include "analysis/location/location_fragility.h"
#include "analysis/location/selection_strategy.h"
#include "analysis/location/tiled_fragility.h"
#include "python/far_from_network.h"
#include "python/progress_report.h"
#include "python/registration.h"
#include "python/signature_texts.h"

namespace nubrix::python {

// Publishes the two location analyses to Python: a single place first, then a grid of tiles that
// repeats the single-place analysis at each tile's centre. A config object filled in Python goes
// into a bound function together with a graph and its contraction hierarchy. The wrapper snapshots
// the config, runs the C++ analysis under the progress helper, and looks for a place or box with
// no network around it before handing back a read-only result. The tiled half builds on types
// bound in the first half, since a tile config holds a location config and a tile result holds a
// location result.
void register_location_api(py::module_& m) {
    // This is the one call that registers the warning. The tiled function bound further down also
    // warns about a place without nodes, but its own register function does not repeat this call.
    register_far_from_network_warning(m);
    // Bound ahead of the config and result classes that expose the type, because pybind11 writes
    // signatures from the types known at that moment and falls back to the raw C++ name for the
    // others. The choice of strategy also decides which result fields carry information: the run
    // statistics belong to MONTE_CARLO, while removal_sequence is empty for it and filled for the
    // greedy orders.
    bound_enum<SelectionStrategy>(m, "SelectionStrategy",
        "The order in which removal analyses (location and progressive fragility) take edges out of a network.")
        .value("GREEDY_FRAGILITY", SelectionStrategy::GREEDY_FRAGILITY,
               "Each step removes the remaining candidate whose removal raises the measured risk most (the earliest "
               "candidate on ties).")
        .value("GREEDY_BETWEENNESS", SelectionStrategy::GREEDY_BETWEENNESS,
               "Candidates are removed by descending edge betweenness.")
        .value("MONTE_CARLO", SelectionStrategy::MONTE_CARLO,
               "Random removal orders, one seeded engine per run; statistics over the runs.");

    // The fields are plain read-write members, so an assignment stores the value as it is and
    // range errors surface when the analysis is called. Two settings deserve a worked number. With
    // E = 25 shortest-path edges and removal_fraction 0.1, ceil(2.5) gives K = 3, and a fraction
    // of 0 still removes one edge. With seed 42 and 20 runs the Monte Carlo engines use seeds 42
    // to 61, so starting from seed 43 repeats 19 of those 20 seeds; take seeds further apart for
    // independent batches.
    config_class<LocationFragilityConfig>(m, "LocationFragilityConfig",
        "Settings of location_fragility: the place, the area around it and how edges are removed.\n\n"
        "All fields have defaults; set the center before running.")
        .def(py::init<>())
        .def_readwrite("center", &LocationFragilityConfig::center,
                       "The place analysed (latitude, longitude in degrees); its nearest node is the place's node.\n\n"
                       "Default Coord(lat=0.0, lon=0.0).")
        .def_readwrite("radius_meters", &LocationFragilityConfig::radius_meters,
                       "Radius of the area around the center that is analysed; the network cut out is an octagon of "
                       "1.1 times this radius, which continues across 180 degrees of longitude (a place at 179.99 "
                       "takes in the nodes at -179.99).\n\n"
                       "Unit: meters. Default 80467.0 (50 miles). Must be a number >= 0 (ValueError for NaN or a "
                       "negative radius); inf, like any radius that reaches across the earth, takes in every node.")
        .def_readwrite("angular_bins", &LocationFragilityConfig::angular_bins,
                       "Number of equal compass sectors the sampled destinations are grouped into by their bearing "
                       "from the place.\n\n"
                       "Default 8. Must be >= 1 (ValueError otherwise).")
        .def_readwrite("removal_fraction", &LocationFragilityConfig::removal_fraction,
                       "Share of the shortest-path edges removed: K = min(E, ceil(E x removal_fraction)), at least "
                       "1, for E shortest-path edges.\n\n"
                       "Single precision. Default 0.1. Range [0, 1]; NaN or a negative value counts as 0 (K = 1).")
        .def_readwrite("sample_count", &LocationFragilityConfig::sample_count,
                       "Largest number of destinations sampled among the nodes the place reaches.\n\n"
                       "Default 200.")
        .def_readwrite("strategy", &LocationFragilityConfig::strategy,
                       "The order in which edges are removed (a SelectionStrategy).\n\n"
                       "Default SelectionStrategy.MONTE_CARLO.")
        .def_readwrite("monte_carlo_runs", &LocationFragilityConfig::monte_carlo_runs,
                       "Number of random removal orders of SelectionStrategy.MONTE_CARLO; run r uses seed + r.\n\n"
                       "Default 20.")
        .def_readwrite("betweenness_samples", &LocationFragilityConfig::betweenness_samples,
                       "Number of sampled sources of the edge betweenness that orders "
                       "SelectionStrategy.GREEDY_BETWEENNESS.\n\n"
                       "Default 100.")
        .def_readwrite("seed", &LocationFragilityConfig::seed,
                       "Seed of every random choice of the analysis (destination samples, Monte Carlo orders, "
                       "betweenness sources); equal seeds give equal results.\n\n"
                       "Default 42.");

    // The percentiles pick an element of the sorted runs and do not interpolate. With 20 runs, p50
    // is index 20 / 2 = 10 and p90 is index min(180 / 10, 19) = 18; with a single run both are
    // index 0. Under the greedy strategies std_isolation_risk, p50 and p90 stay unfilled, so a 0
    // there says nothing about the spread.
    result_class<LocationKLevel>(m, "LocationKLevel",
        "One point of the isolation curve of a LocationFragilityResult: the isolation risk with k edges removed.")
        .def_readonly("k", &LocationKLevel::k,
                      "Number of edges removed at this point.")
        .def_readonly("mean_isolation_risk", &LocationKLevel::mean_isolation_risk,
                      "Mean of run_values (the single value for the greedy strategies), in [0, 1].")
        .def_readonly("std_isolation_risk", &LocationKLevel::std_isolation_risk,
                      "Sample standard deviation of run_values (n - 1 in the denominator; 0.0 with fewer than 2 "
                      "runs). Filled by MONTE_CARLO only.")
        .def_readonly("p50", &LocationKLevel::p50,
                      "Median of the runs: the sorted run values at index n / 2. Filled by MONTE_CARLO only.")
        .def_readonly("p90", &LocationKLevel::p90,
                      "90th percentile of the runs: the sorted run values at index min(9n / 10, n - 1). Filled by "
                      "MONTE_CARLO only.")
        .def_readonly("mean_disconnected_frac", &LocationKLevel::mean_disconnected_frac,
                      "Reserved; no strategy fills it (always 0.0).")
        .def_readonly("mean_distance_inflation", &LocationKLevel::mean_distance_inflation,
                      "Reserved; no strategy fills it (always 0.0).")
        .def_readonly("run_values", &LocationKLevel::run_values,
                      "The isolation risk of each run, in run order (one value for the greedy strategies).");

    // Levels must be matched by their k and not by position: with K = 3 the curve reads 3, 2, 1, 0
    // for MONTE_CARLO and GREEDY_BETWEENNESS but 0, 1, 2, 3 for GREEDY_FRAGILITY. As an example of
    // the risk formula, inflation 0.4, disconnected 0.2 and empty sectors 0.25 give 0.12 + 0.10 +
    // 0.05 = 0.27. For directional_asymmetry, sector values 3, 1, 0, 0 give 9/16 + 1/16 = 0.625,
    // whereas four equal sectors give 0.25 and a single affected sector gives 1.0.
    result_class<LocationFragilityResult>(m, "LocationFragilityResult",
        "Result of location_fragility: how easily a place is cut off from its surroundings.\n\n"
        "The isolation risk after removing edges is clamp(0.3 x inflation + 0.5 x disconnected + 0.2 x empty "
        "sectors, 0, 1), over the sampled destinations the place reaches with nothing removed.")
        .def_readonly("isolation_risk", &LocationFragilityResult::isolation_risk,
                      "Mean isolation risk with all K edges removed, in [0, 1].")
        .def_readonly("curve", &LocationFragilityResult::curve,
                      "The isolation curve as LocationKLevel points, K + 1 of them: k = K down to 0 for MONTE_CARLO "
                      "and GREEDY_BETWEENNESS, k = 0 up to K for GREEDY_FRAGILITY.")
        .def_readonly("auc_normalized", &LocationFragilityResult::auc_normalized,
                      "Area under the isolation curve: the mean of mean_isolation_risk over the levels, in [0, 1].")
        .def_readonly("baseline_isolation_risk", &LocationFragilityResult::baseline_isolation_risk,
                      "Mean isolation risk with no edge removed (0.0 for GREEDY_FRAGILITY, which does not evaluate "
                      "it).")
        .def_readonly("directional_coverage", &LocationFragilityResult::directional_coverage,
                      "1 minus the share of compass sectors left with no reached destination once the K edges are "
                      "removed, in [0, 1].")
        .def_readonly("directional_fragility", &LocationFragilityResult::directional_fragility,
                      "Per compass sector, the mean capped distance ratio minus 1 with the K edges removed.")
        .def_readonly("directional_asymmetry", &LocationFragilityResult::directional_asymmetry,
                      "How unevenly the fragility falls on the sectors: the sum of (x_i / sum x)^2 over "
                      "directional_fragility when sum x > 0, else 0.0.")
        .def_readonly("removal_sequence", &LocationFragilityResult::removal_sequence,
                      "The removed edges as (tail, head) node ids of the input graph, in removal order; empty for "
                      "MONTE_CARLO.")
        .def_readonly("strategy_used", &LocationFragilityResult::strategy_used,
                      "The SelectionStrategy of the config.")
        .def_readonly("reachable_nodes", &LocationFragilityResult::reachable_nodes,
                      "Number of nodes of the working area that the place's node reaches in the intact network.")
        .def_readonly("sp_edges_total", &LocationFragilityResult::sp_edges_total,
                      "Number E of edges on shortest paths from the place to the sampled destinations (the removal "
                      "candidates).")
        .def_readonly("sp_edges_removed", &LocationFragilityResult::sp_edges_removed,
                      "Number K of edges removed: min(E, ceil(E x removal_fraction)), at least 1.")
        .def_readonly("subgraph_nodes", &LocationFragilityResult::subgraph_nodes,
                      "Number of nodes of the working graph cut out around the place.")
        .def_readonly("subgraph_edges", &LocationFragilityResult::subgraph_edges,
                      "Number of edges of the working graph cut out around the place.")
        .def("__repr__", [](const LocationFragilityResult& r) {
            // The labels are shortened: reachable stands for reachable_nodes and sp_edges for
            // sp_edges_total, the candidate count E and not the removed count K. The text is meant
            // for reading and cannot be evaluated back into a result, as the class binds no
            // constructor here.
            return "LocationFragilityResult(isolation_risk=" + repr_double(r.isolation_risk) +
                   ", reachable=" + std::to_string(r.reachable_nodes) + ", sp_edges=" +
                   std::to_string(r.sp_edges_total) + ")";
        })
        .graph_fingerprint_field(&LocationFragilityResult::graph_fingerprint);

    // A lambda is bound instead of the C++ function itself because the call needs steps on both
    // sides of the native run: snapshot and coordinate check before it, the empty-area warning
    // after it. The kw_only marker makes progress a keyword argument, so a fourth positional
    // argument is refused.
    m.def(
        "location_fragility",
        [](const ArrayGraph& graph, const ContractionResult& ch, const LocationFragilityConfig& config,
           const ProgressIn& progress) {
            // The same snapshot serves the check, the run and the warning, so all three speak
            // about one center and one radius even if another thread edits the Python object
            // halfway.
            const LocationFragilityConfig copy = config;  // Python may change the object while the lock is released
            // Checks the snapshot and not the caller's object, so the value that passed is the
            // value analysed. It runs before the progress helper starts and while the lock is
            // still held, which lets a bad center fail before any native work. The text
            // "config.center" names the argument as the Python caller wrote it.
            check_coord("location_fragility", "config.center", copy.center);
            // The nesting order matters: the progress helper receives a Python argument and is
            // therefore entered with the interpreter lock held, and the lock is dropped only
            // inside it, around the native call.
            LocationFragilityResult result = with_progress(progress, "location_fragility", [&] {
                // Nothing inside the inner callable may touch a Python object, since the lock is
                // not held there. It reads the graph, the hierarchy and the snapshot by reference;
                // all three outlive the call, because pybind11 keeps the arguments alive and the
                // snapshot sits in the enclosing lambda.
                return without_gil([&] { return location_fragility(graph, ch, copy); });
            });
            // A working graph of zero nodes is the cue that the area around the center was empty,
            // so the helper is not called for ordinary results. This stands after the native run,
            // with the lock held again, because issuing a Python warning needs the interpreter.
            if (result.subgraph_nodes == 0)
                warn_if_no_node_near("location_fragility", "config.center", graph, copy.center, copy.radius_meters);
            // The result is a local value, so pybind11 moves it into a new Python object that owns
            // its curve and sequences; it does not refer back to the config snapshot, which ends
            // here.
            return result;
        },
        py::arg("graph"), py::arg("ch"), py::arg("config"), py::kw_only(), py::arg("progress") = py::none(),
        "Compute isolation risk for a location using Dijkstra + incremental SSSP"
        "\n\nNode ids here are node numbers (0 to node_count - 1): the low-level API. "
        "nubrix.Network.location_fragility takes the place as (lat, lon) and the radius in metres, builds the "
        "hierarchy, and its result remembers the network."
        "\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network, with node coordinates.\n"
        "ch : CH\n"
        "    The contraction hierarchy built from this graph.\n"
        "config : LocationFragilityConfig\n"
        "    The place, the area and the removal strategy.\n\n"
        "Returns\n"
        "-------\n"
        "LocationFragilityResult\n"
        "    The isolation risk, its curve and the per-sector measures. Equal configs give equal results, whatever "
        "the thread count.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    If angular_bins is 0, radius_meters is NaN or negative, the sectors or Monte Carlo runs are more than "
        "can be held, or ch was built from another graph.");
}

// Binds the grid version. TileConfig and TileResult expose LocationFragilityConfig and
// LocationFragilityResult as fields, so register_location_api should run first: without those
// types registered, reading the fields from Python fails with a type error, and signatures written
// here would show C++ names.
void register_tiled_fragility_api(py::module_& m) {
    // The box defaults to a single point, with all four edges at 0.0, which satisfies the min <=
    // max rules, so a forgotten box is not caught by them. The center inside location_config has
    // no effect here, while its radius, strategy and seed apply to each tile. The radius is
    // independent of tile_size_meters: a large radius with small tiles makes neighbouring analyses
    // overlap and repeats work on the same edges.
    config_class<TileConfig>(m, "TileConfig",
        "Settings of tiled_fragility_analysis: a latitude/longitude box cut into square tiles and the location "
        "analysis run at each tile's centre.")
        .def(py::init<>())
        .def_readwrite("min_lat", &TileConfig::min_lat,
                       "Southern edge of the box, in degrees. Default 0.0. Must be finite and <= max_lat.")
        .def_readwrite("max_lat", &TileConfig::max_lat,
                       "Northern edge of the box, in degrees. Default 0.0. Must be finite and >= min_lat.")
        .def_readwrite("min_lon", &TileConfig::min_lon,
                       "Western edge of the box, in degrees. Default 0.0. Must be finite and <= max_lon.")
        .def_readwrite("max_lon", &TileConfig::max_lon,
                       "Eastern edge of the box, in degrees. Default 0.0. Must be finite and >= min_lon.")
        .def_readwrite("tile_size_meters", &TileConfig::tile_size_meters,
                       "Side of each square tile, in meters. Default 16000.0. Must be a finite number > 0.")
        .def_readwrite("location_config", &TileConfig::location_config,
                       "The LocationFragilityConfig run at every tile; its center is replaced by each tile's centre "
                       "(the same seed everywhere).");

    // The nested fragility record has the same fields as a single-place result, so code written
    // for location_fragility can read a tile. A risk of 0.0 can mean a robust place or an empty
    // one; fragility.subgraph_nodes tells them apart, being 0 for the empty tile.
    result_class<TileResult>(m, "TileResult",
        "The location analysis of one tile of a TiledFragilityResult.")
        .def_readonly("center", &TileResult::center,
                      "Centre of the tile (latitude, longitude in degrees), where the analysis ran.")
        .def_readonly("fragility", &TileResult::fragility,
                      "The LocationFragilityResult at the tile's centre (risk 0.0 when no network is around it).");

    // For the row-major order, with cols = 4 the tile in row 2, column 1 sits at index 2 x 4 + 1 =
    // 9, and a step north adds 4. Tiles without any network count with risk 0.0, so they pull
    // mean_isolation_risk down and can set min_isolation_risk: risks 0.6, 0.0 and 0.0 average to
    // 0.2. A max_risk_location of Coord(0, 0) has to be read together with max_isolation_risk,
    // which is 0.0 when no tile stood out.
    result_class<TiledFragilityResult>(m, "TiledFragilityResult",
        "Result of tiled_fragility_analysis: a location analysis per tile and the summary over the tiles.")
        .def_readonly("tiles", &TiledFragilityResult::tiles,
                      "The TileResult of every tile, rows x cols of them, row-major from the south-west corner: "
                      "tile (i, j) at index i x cols + j.")
        .def_readonly("rows", &TiledFragilityResult::rows,
                      "Number of tile rows, south to north (at least 1).")
        .def_readonly("cols", &TiledFragilityResult::cols,
                      "Number of tile columns, west to east (at least 1).")
        .def_readonly("mean_isolation_risk", &TiledFragilityResult::mean_isolation_risk,
                      "Mean of the tiles' isolation_risk; 0.0 without tiles.")
        .def_readonly("max_isolation_risk", &TiledFragilityResult::max_isolation_risk,
                      "Largest isolation_risk of any tile (starting from 0.0).")
        .def_readonly("min_isolation_risk", &TiledFragilityResult::min_isolation_risk,
                      "Smallest isolation_risk of any tile (starting from 1.0).")
        .def_readonly("max_risk_location", &TiledFragilityResult::max_risk_location,
                      "Centre of the first tile with the largest isolation risk; Coord(0, 0) when no tile is above "
                      "0.")
        .graph_fingerprint_field(&TiledFragilityResult::graph_fingerprint);

    // The tiles run in parallel for a long time; other Python threads go on meanwhile.
    m.def(
        "tiled_fragility_analysis",
        [](const ArrayGraph& graph, const ContractionResult& ch, const TileConfig& config, const ProgressIn& progress) {
            // Taking the whole TileConfig also takes its nested location_config, so an edit such
            // as changing config.location_config.radius_meters during the run cannot give some
            // tiles other settings than the rest.
            const TileConfig copy = config;
            // Unlike the single-place wrapper, no coordinate check comes first: the nested center
            // is replaced by each tile's centre, so its value is irrelevant. The progress helper
            // again encloses the release of the lock.
            TiledFragilityResult result = with_progress(progress, "tiled_fragility_analysis", [&] {
                return without_gil([&] { return tiled_fragility_analysis(graph, ch, copy); });
            });
            // Once for the whole box, when no tile found a node: empty tiles are normal.
            const bool none_found = std::all_of(result.tiles.begin(), result.tiles.end(),
                                                [](const TileResult& t) { return t.fragility.subgraph_nodes == 0; });
            // The emptiness test is needed because std::all_of returns true for an empty range;
            // without it a result with no tiles would count as "no tile found a node". One tile
            // with a non-empty working graph is enough to skip the warning, so a box that is
            // mostly sea passes quietly.
            if (!result.tiles.empty() && none_found)
                warn_if_no_node_in_box("tiled_fragility_analysis", "the box of config", graph, copy.min_lat,
                                       copy.max_lat, copy.min_lon, copy.max_lon);
            // Empty tiles stay in the result, which keeps the row and column arithmetic on tiles
            // valid.
            return result;
        },
        py::arg("graph"), py::arg("ch"), py::arg("config"), py::kw_only(), py::arg("progress") = py::none(),
        "Run location_fragility across a spatial grid for fragility field mapping"
        "\n\nNode ids here are node numbers (0 to node_count - 1): the low-level API. "
        "nubrix.Network.tiled_fragility takes the box as (min_lat, min_lon, max_lat, max_lon) (by default the "
        "network's) and builds the hierarchy."
        "\n\n"
        "Parameters\n"
        "----------\n"
        "graph : Graph\n"
        "    The network, with node coordinates.\n"
        "ch : CH\n"
        "    The contraction hierarchy built from this graph.\n"
        "config : TileConfig\n"
        "    The box, the tile size and the location analysis to run per tile.\n\n"
        "Returns\n"
        "-------\n"
        "TiledFragilityResult\n"
        "    One result per tile and their mean, largest and smallest risk; independent of the thread count.\n\n"
        "Raises\n"
        "------\n"
        "ValueError\n"
        "    For a box edge that is not finite, min_lat > max_lat or min_lon > max_lon, a tile size that is not a "
        "finite number > 0, a grid with more tiles than can be held, angular_bins 0, a radius_meters that is NaN "
        "or negative, or a hierarchy of another graph.");
}

}  // namespace nubrix::python
