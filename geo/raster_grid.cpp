/*
 * Refuses a raster record that the line kernels could not read, by testing its shape, values
 * pointer, transform and nodata list and throwing on the first failure. The checks run in a fixed
 * order because some lean on earlier ones, and only the record's fields are looked at, no cell.
 */
#include "geo/raster_grid.h"

#include <stdexcept>
#include <string>

#include "core/number_parse.h"

namespace nubrix {

namespace {

[[noreturn]] void refuse(const char* operation, const std::string& what) {
    throw std::invalid_argument(std::string(operation) + ": " + what);
}

std::string number(double v) { return format_shortest(v); }

}  // namespace

void require_raster_grid(const char* operation, const RasterGrid& grid) {
    if (grid.bands < 1) refuse(operation, "the raster must have at least one band, got " + std::to_string(grid.bands));
    if (grid.rows < 0 || grid.cols < 0)
        refuse(operation, "the raster's shape must not be negative, got " + std::to_string(grid.rows) + " x " +
                              std::to_string(grid.cols));
    // Cell numbers (row * cols + col) and the per-line cell lists use 64 bits; a
    // grid this large could not be held in memory anyway.
    constexpr int64_t kMaxCells = int64_t{1} << 62;
    // Dividing the limit avoids overflow in the test itself: with 4 rows, up to 2^60 columns pass.
    // The rows > 0 guard keeps the divisor from being 0.
    if (grid.rows > 0 && grid.cols > kMaxCells / grid.rows)
        refuse(operation, "the raster has too many cells (" + std::to_string(grid.rows) + " x " +
                              std::to_string(grid.cols) + ")");
    if (grid.rows > 0 && grid.cols > 0 && grid.values == nullptr) refuse(operation, "the raster has no values");
    const auto& t = grid.transform;
    // Runs before the comparisons below, since a NaN in a or e would pass an equality test with 0.
    // Index 4 is reported as 'e'.
    for (std::size_t i = 0; i < t.size(); ++i)
        if (!std::isfinite(t[i]))
            refuse(operation, "the transform must be finite, got " + std::string(1, static_cast<char>('a' + i)) + "=" +
                                  number(t[i]));
    if (t[1] != 0.0 || t[3] != 0.0)
        refuse(operation, "the transform must not rotate or shear the grid: b and d must be 0, got b=" + number(t[1]) +
                              ", d=" + number(t[3]) + " (resample the raster to a north-up grid first)");
    // col_of and row_of divide by a and e.
    if (t[0] == 0.0 || t[4] == 0.0)
        refuse(operation, "the transform's cell size must not be 0, got a=" + number(t[0]) + ", e=" + number(t[4]));
    // RasterGrid::valid indexes nodata by band without a bounds check.
    if (grid.nodata.size() != static_cast<std::size_t>(grid.bands))
        refuse(operation, "nodata must have one value per band (" + std::to_string(grid.bands) + "), got " +
                              std::to_string(grid.nodata.size()));
}

}  // namespace nubrix
