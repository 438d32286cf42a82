// Tiled fragility: location fragility (analysis/location/location_fragility.h)
// mapped over a latitude/longitude box, at the centre of every tile of a grid of
// square tiles, with the mean, largest and smallest of the tiles' isolation risks.
//
// Tile steps: dlat = tile_size_meters / 111320 degrees and dlon = tile_size_meters
// / (cos(mid) x 111320) degrees, mid being the box's middle latitude in radians;
// rows = ceil((max_lat - min_lat) / dlat) and cols = ceil((max_lon - min_lon) /
// dlon), each at least 1 (a zero-size box gives one tile). Tile (i, j) is centred
// at (min_lat + (i + 0.5) x dlat, min_lon + (j + 0.5) x dlon) and stored at index
// i x cols + j (rows from the south, columns from the west). Every tile runs
// location_fragility with a copy of location_config whose center is the tile
// centre (the same seed everywhere); a tile with no network around its centre gets
// the partly filled result of that analysis (risk 0.0).
//
// Thread safety: only reads the graph, the hierarchy and the config. The tiles
// run in order on the calling thread until those done predict enough work for
// the rest (core/parallel.h, measured_parallel_for); the rest then run in one
// parallel loop (dynamic schedule, chunk 1, up to max_threads()), each iteration
// writing its own slot, each tile's own loops on its thread; the summary follows
// on the calling thread, so the result does not depend on the thread count.
//
// Throws std::invalid_argument, before any work, for a box with a non-finite edge,
// an edge outside the latitude or longitude range (core/coord_check.h), or
// min_lat > max_lat or min_lon > max_lon, for a tile size that is not a finite
// positive number, for a grid of more than 2^32 - 1 tiles or of more tiles than
// could ever be held (core/memory_budget.h), for angular_bins 0 or more sectors
// than could be held, and for a hierarchy of another graph; a tile's own
// location_fragility refusal (its Monte Carlo runs) ends the call with it;
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis/location/location_fragility.h"
#include "core/ch/contraction_hierarchy.h"
#include "core/coord.h"
#include "core/graph.h"
#include "core/graph_fingerprint.h"

namespace nubrix {

struct TileConfig {
    double min_lat = 0.0;  // southern edge, degrees
    double max_lat = 0.0;  // northern edge
    double min_lon = 0.0;  // western edge
    double max_lon = 0.0;  // eastern edge
    double tile_size_meters = 16000.0;
    LocationFragilityConfig location_config;  // its center is replaced per tile
};

struct TileResult {
    Coord center;
    LocationFragilityResult fragility;
};

struct TiledFragilityResult {
    std::vector<TileResult> tiles;     // rows x cols, row-major from the south-west corner
    uint32_t rows = 0;
    uint32_t cols = 0;
    double mean_isolation_risk = 0.0;  // mean of the tiles' isolation_risk; 0.0 without tiles
    double max_isolation_risk = 0.0;   // largest tile risk, starting from 0.0
    double min_isolation_risk = 1.0;   // smallest tile risk, starting from 1.0
    Coord max_risk_location;           // centre of the first tile with the largest risk; (0, 0) when none is above 0
    uint64_t graph_fingerprint = kUnknownFingerprint;  // of the graph it was computed on
};

TiledFragilityResult tiled_fragility_analysis(const ArrayGraph& graph, const ContractionResult& ch,
                                              const TileConfig& config);

}  // namespace nubrix
