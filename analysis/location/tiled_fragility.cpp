#include "analysis/location/tiled_fragility.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/ch/hierarchy_inputs.h"
#include "core/coord_check.h"
#include "core/memory_budget.h"
#include "core/number_parse.h"
#include "core/parallel.h"
#include "core/progress.h"

namespace nubrix {

namespace {

constexpr double kPi = 3.141592653589793;

// ceil(span / step) as a tile count, at least 1; a quotient that is not finite (a
// zero span over an infinite step, say) also gives 1. Counts beyond 32 bits are
// returned as such for the caller to refuse.
uint64_t tile_count(double span, double step) {
    const double q = std::ceil(span / step);
    if (!(q >= 1.0)) return 1;  // 0, negative zero, NaN
    if (q >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(q);
}

}  // namespace

TiledFragilityResult tiled_fragility_analysis(const ArrayGraph& graph, const ContractionResult& ch,
                                              const TileConfig& config) {
    static constexpr const char* op = "tiled_fragility_analysis";
    for (const double edge : {config.min_lat, config.max_lat, config.min_lon, config.max_lon})
        if (!std::isfinite(edge))
            throw std::invalid_argument(std::string(op) + ": the box edges must be finite (min_lat " +
                                        format_shortest(config.min_lat) + ", max_lat " +
                                        format_shortest(config.max_lat) + ", min_lon " +
                                        format_shortest(config.min_lon) + ", max_lon " +
                                        format_shortest(config.max_lon) + ")");
    require_latitude(op, "min_lat", config.min_lat);
    require_latitude(op, "max_lat", config.max_lat);
    require_longitude(op, "min_lon", config.min_lon);
    require_longitude(op, "max_lon", config.max_lon);
    if (config.min_lat > config.max_lat)
        throw std::invalid_argument(std::string(op) + ": min_lat must be <= max_lat (got " +
                                    format_shortest(config.min_lat) + " > " + format_shortest(config.max_lat) + ")");
    if (config.min_lon > config.max_lon)
        throw std::invalid_argument(std::string(op) + ": min_lon must be <= max_lon (got " +
                                    format_shortest(config.min_lon) + " > " + format_shortest(config.max_lon) + ")");
    if (!(config.tile_size_meters > 0.0) || !std::isfinite(config.tile_size_meters))
        throw std::invalid_argument(std::string(op) + ": tile_size_meters must be a finite number > 0 (got " +
                                    format_shortest(config.tile_size_meters) + ")");
    if (config.location_config.angular_bins == 0)
        throw std::invalid_argument(std::string(op) + ": location_config.angular_bins must be >= 1");
    require_location_radius(op, "location_config.radius_meters", config.location_config.radius_meters);
    require_sector_results_fit(op, "location_config.angular_bins", config.location_config.angular_bins);
    require_matching_hierarchy(op, ch, graph);

    const double dlat = config.tile_size_meters / kMetresPerDegree;
    const double mid = ((config.max_lat + config.min_lat) * 0.5 * kPi) / 180.0;
    const double dlon = config.tile_size_meters / (std::cos(mid) * kMetresPerDegree);
    const uint64_t rows = tile_count(config.max_lat - config.min_lat, dlat);
    const uint64_t cols = tile_count(config.max_lon - config.min_lon, dlon);
    // Both factors are at least 1, so the product overflows 64 bits only when it
    // is far beyond the limit anyway.
    if (rows > UINT32_MAX || cols > UINT32_MAX || rows * cols > UINT32_MAX)
        throw std::invalid_argument(std::string(op) + ": the grid of " + std::to_string(rows) + " x " +
                                    std::to_string(cols) +
                                    " tiles must have at most 4294967295 tiles (raise tile_size_meters)");

    require_count_fits(op, "the tile count (rows x cols from tile_size_meters)", rows * cols, rows * cols,
                       sizeof(TileResult), "one result per tile");

    TiledFragilityResult out;
    out.graph_fingerprint = graph.fingerprint();
    out.rows = static_cast<uint32_t>(rows);
    out.cols = static_cast<uint32_t>(cols);
    const std::size_t count = static_cast<std::size_t>(rows * cols);
    out.tiles.resize(count);
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < cols; ++j) {
            Coord& c = out.tiles[static_cast<std::size_t>(i * cols + j)].center;
            c.lat = (static_cast<double>(i) + 0.5) * dlat + config.min_lat;
            c.lon = (static_cast<double>(j) + 0.5) * dlon + config.min_lon;
        }

    // The tiles share a team once the ones done predict enough work for the rest
    // (core/parallel.h): a tile costs a pass over the graph's coordinates (its
    // nearest node) and about two searches of its working graph per run.
    const double runs = std::max<double>(1.0, config.location_config.monte_carlo_runs);
    const double graph_nodes = static_cast<double>(graph.node_count());
    ParallelErrors errors;
    const ProgressWork progress(count);
    measured_parallel_for(
        static_cast<int64_t>(count), kSearchWorkFork, errors, [] { return 0; },
        [&](int, int64_t t) {
            progress.advance();
            TileResult& tile = out.tiles[static_cast<std::size_t>(t)];
            LocationFragilityConfig local = config.location_config;
            local.center = tile.center;
            tile.fragility = location_fragility(graph, ch, local);
            const double disc = static_cast<double>(tile.fragility.subgraph_nodes) + tile.fragility.subgraph_edges;
            return static_cast<uint64_t>(graph_nodes + 2.0 * disc * (runs + 1.0));
        });
    errors.rethrow();

    double sum = 0.0;
    for (const TileResult& tile : out.tiles) {
        const double r = tile.fragility.isolation_risk;
        if (r > out.max_isolation_risk) {
            out.max_isolation_risk = r;
            out.max_risk_location = tile.center;
        }
        if (r < out.min_isolation_risk) out.min_isolation_risk = r;
        sum += r;
    }
    out.mean_isolation_risk = count > 0 ? sum / static_cast<double>(count) : 0.0;
    return out;
}

}  // namespace nubrix
