// Exposure of lines to a raster: for every line (a road edge, say) and every band
// (a flood depth per return period, say), the statistics of the cell values along
// the line, each cell weighted by the exact length of line inside it.
//
// Each segment of a line is walked cell by cell (geo/cell_walk.h: every cell it
// passes through with positive length, no sampling step), all bands at once. A
// piece of segment [t0, t1] is (t1 - t0) times the segment's length long, the
// segment's length in metres being
//   * for a geographic raster (x longitude, y latitude, degrees): its length on the
//     CRS's ellipsoid by the length element at its mid-latitude,
//       sqrt((M dphi)^2 + (N cos(phi_m) dlambda)^2),
//     M and N the meridional and prime-vertical radii of curvature at phi_m. For the
//     segments of roads this is the geodesic: within 1e-8 of it under 1 km and
//     1e-6 under 10 km (a sphere would be off by up to 0.5%, which is the gap
//     between a raster in degrees and the same raster projected);
//     Longitudes lie on a circle of full_turn units (360 degrees, 400 grads): a
//     segment always runs the short way round (179.9 E to 179.9 W crosses the date
//     line, 0.2 degrees long), and where the grid's columns cover less than a full
//     turn it is walked through the cells of its copies a full turn east and west
//     as well (a raster from 0 to 360 degrees meets roads given from -180 to 180);
//   * otherwise the plane distance in the CRS's unit times metres_per_unit;
//   * or, for either, the lengths the caller gives per segment (segment_m): the
//     geodesic lengths of the segments of a projected raster whose scale is not 1
//     (Web Mercator's 1 / cos(latitude)).
// A line's pieces in cells whose value is missing (nodata) and its parts outside
// the grid count in its length only.
//
// Per line and band: max, min (over the cells with a valid value that the line
// passes through), mean (their values weighted by length: sum(v * l) / covered_m),
// cell_mean (the plain mean of the distinct valid cells crossed, each counted once
// however often the line returns to it), covered_m (length over valid cells), wet_m
// (length over valid values > 0), wet_fraction (wet_m / length_m: missing values
// count as dry) and, per threshold t, over_m (length over valid values > t).
// A line in the grid that meets no valid cell has NaN max, min, mean and cell_mean,
// and 0 for covered_m, wet_m, wet_fraction and over_m (missing values are dry); a
// line wholly outside the grid has NaN for all of these but covered_m (0).
// A line with no piece in the grid but its first point there (a line of no length,
// one point or points all alike, or one too short for a piece of more than 1e-7 of a
// cell) takes the value of the cell holding that point: max = min = mean = cell_mean
// = that value, covered_m, wet_m and over_m 0, wet_fraction 1 when the value is > 0,
// else 0 (and 0 on a missing value).
//
// Lines are walked in parallel (core/parallel.h), each by one thread into its own
// slots, so results do not depend on the thread count; the call stops soon after an
// interrupt (core/interrupt.h).
#pragma once

#include <cstdint>
#include <vector>

#include "geo/raster_grid.h"

namespace nubrix {

// Lines in the raster's CRS as flat arrays: line i consists of parts
// line_offsets[i] .. line_offsets[i + 1] - 1 (a MultiLineString has several, a
// LineString one), part j of the points part_offsets[j] .. part_offsets[j + 1] - 1,
// point k at (x[k], y[k]). Segments join consecutive points of a part, never the
// last point of one part to the first of the next.
struct LineSet {
    std::vector<double> x;
    std::vector<double> y;
    std::vector<int64_t> part_offsets{0};
    std::vector<int64_t> line_offsets{0};
    // Empty, or one entry per point: the length in metres of the segment from point k
    // to point k + 1 of its part (the entry of a part's last point is not read).
    std::vector<double> segment_m;
};

struct LineExposureConfig {
    std::vector<double> thresholds;  // lengths over each are reported (over_m)
    bool geographic = false;         // x and y are longitude and latitude
    double full_turn = 360.0;        // of a geographic CRS: a full circle in its unit (400 for grads)
    // The ellipsoid of a geographic CRS: semi-major axis in metres and the first
    // eccentricity squared (WGS 84: 6378137 and 0.0066943799901413165).
    double semi_major_m = 6378137.0;
    double eccentricity_squared = 0.0066943799901413165;
    double metres_per_unit = 1.0;    // of a projected CRS's unit (0.3048006096... for US survey feet)
};

// Line-major arrays: entry [i * bands + b] of line i and band b; over_m has entry
// [(i * bands + b) * thresholds + t].
struct LineExposure {
    int64_t lines = 0;
    int64_t bands = 0;
    int64_t thresholds = 0;
    std::vector<double> length_m;  // per line
    std::vector<uint8_t> inside;   // per line: 1 when some piece (or its only point) lies in the grid
    std::vector<double> max;
    std::vector<double> min;
    std::vector<double> mean;
    std::vector<double> cell_mean;
    std::vector<double> covered_m;
    std::vector<double> wet_m;
    std::vector<double> wet_fraction;
    std::vector<double> over_m;
};

// Throws std::invalid_argument, naming `operation`, before any work: a grid that
// require_raster_grid refuses; offsets that do not rise from 0 to the number of
// parts and points; x and y of different lengths; a point that is not finite (named
// by line and point), or whose grid coordinates are not (an absurd transform); with
// `geographic`, a latitude outside a quarter turn either side of 0 ([-90, 90] degrees); a threshold that is not finite;
// metres_per_unit, semi_major_m or full_turn not finite and > 0, eccentricity_squared
// not in [0, 1); segment_m neither empty nor one finite length >= 0 per point; output
// sizes that could never be held.
// Rethrows Interrupted when interrupted. O(points + cells crossed x bands x
// (1 + thresholds) + crossings log crossings) work, O(threads x cells of one line)
// extra memory.
LineExposure line_exposure(const RasterGrid& grid, const LineSet& lines, const LineExposureConfig& config,
                           const char* operation);

}  // namespace nubrix
